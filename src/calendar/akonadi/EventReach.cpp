/*
 * Estimates where an item's events can lie from its unfolded content lines, without a full parse.
 * eventReachOf tracks BEGIN and END in a stack and gives anywhere for whatever it cannot bound.
 * Otherwise it widens the span from DTSTART to DTEND by two days on each side. Dates are read as
 * UTC wall times by days-from-civil arithmetic, and the margin covers the offset of any zone whose
 * offsets plainOffset accepts.
 */
#include "calendar/akonadi/EventReach.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tarvio::akonadi {

namespace {

// Further than any zone's offset from UTC (offsets of a day or more make the
// text reach anywhere), or a missing end's default length.
constexpr ical::Seconds margin = 2 * 86400;

// iCalendar names are ASCII; case does not count.
char upperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), upperAscii);
    return result;
}

bool digits(std::string_view text, size_t at, size_t count, int& value)
{
    // False when the field runs past the text or holds a non-digit; value may then hold a partial
    // number.
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
long daysFromCivil(int year, int month, int day)
{
    // Years start in March so that a leap day ends one. For example, 1970-01-01 becomes day 306 of
    // year 1969, in era 4, which is day 135080 of the era, and 4 × 146097 + 135080 − 719468 = 0.
    year -= month <= 2;
    long era = (year >= 0 ? year : year - 399) / 400;
    long yearOfEra = year - era * 400;
    long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// A DATE or DATE-TIME value's fields read as UTC; none when it is neither.
std::optional<ical::Seconds> wallSeconds(std::string_view value)
{
    int year, month, day, hour = 0, minute = 0, second = 0;
    // Lengths 8, 15 and 16 are a DATE, a DATE-TIME without Z and one with Z; 19700102T010000 gives
    // 86400 + 3600 = 90000 whatever its zone.
    if (value.size() != 8 && value.size() != 15 && value.size() != 16)
        return std::nullopt;
    if (!digits(value, 0, 4, year) || !digits(value, 4, 2, month) || !digits(value, 6, 2, day))
        return std::nullopt;
    if (value.size() > 8
        && (value[8] != 'T' || !digits(value, 9, 2, hour) || !digits(value, 11, 2, minute) || !digits(value, 13, 2, second)
            || (value.size() == 16 && value[15] != 'Z')))
        return std::nullopt;
    // Hour 24 and second 60 pass, and day 31 of a shorter month counts on into the next month.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return std::nullopt;
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Whether a UTC offset value (+HHMM or +HHMMSS) stays under a day.
bool plainOffset(std::string_view value)
{
    int hours;
    // Only the hours are read: +2400 and beyond fail, and minutes and seconds are not checked.
    return (value.size() == 5 || value.size() == 7) && (value[0] == '+' || value[0] == '-') && digits(value, 1, 2, hours)
        && hours < 24;
}

// The unfolded lines of `text`, each as its name (upper case) and value.
class Lines {
public:
    explicit Lines(std::string_view text) : text(text) { }

    bool next(std::string& name, std::string& value)
    {
        while (at < text.size()) {
            at = readUnfoldedLine(text, at, line);
            if (line.empty())
                continue;
            // DTSTART;TZID="A:B":20240101T000000 gives name DTSTART and value 20240101T000000,
            // because the quoted colon is passed over.
            size_t nameEnd = line.find_first_of(";:");
            if (nameEnd == std::string::npos)
                nameEnd = line.size();
            // The value follows the first colon outside a quoted parameter.
            bool quoted = false;
            size_t colon = nameEnd;
            for (; colon < line.size(); colon++) {
                if (line[colon] == '"')
                    quoted = !quoted;
                else if (line[colon] == ':' && !quoted)
                    break;
            }
            name.assign(line, 0, nameEnd);
            std::transform(name.begin(), name.end(), name.begin(), upperAscii);
            if (colon < line.size())
                value.assign(line, colon + 1);
            else
                value.clear();
            return true;
        }
        return false;
    }

private:
    std::string_view text;
    size_t at = 0;
    std::string line; // its room kept from line to line
};

}

// Each following line that starts with a space or tab is joined on without that character, and
// each part's CR is dropped. The result may be one past the text's end when the last line has no
// line break.
size_t readUnfoldedLine(std::string_view text, size_t at, std::string& line)
{
    line.clear();
    for (;;) {
        size_t stop = text.find('\n', at);
        if (stop == std::string_view::npos)
            stop = text.size();
        line.append(text.substr(at, stop - at));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = stop + 1;
        if (at >= text.size() || (text[at] != ' ' && text[at] != '\t'))
            return at;
        at++;
    }
}

EventReach eventReachOf(std::string_view text)
{
    const EventReach anywhere;
    std::vector<std::string> open;
    int events = 0;
    std::optional<ical::Seconds> start, end;
    Lines lines(text);
    for (std::string name, value; lines.next(name, value);) {
        if (name == "BEGIN") {
            std::string component = upper(value);
            // A second VEVENT, or one inside anything but a VCALENDAR, is more than this reading
            // can bound.
            if (component == "VEVENT" && (++events > 1 || (!open.empty() && open.back() != "VCALENDAR")))
                return anywhere;
            open.push_back(component);
            continue;
        }
        if (name == "END") {
            if (open.empty() || upper(value) != open.back())
                return anywhere;
            open.pop_back();
            continue;
        }
        // A property outside every component means the text is not a plain VCALENDAR.
        if (open.empty())
            return anywhere;
        const std::string& inside = open.back();
        if ((inside == "STANDARD" || inside == "DAYLIGHT") && (name == "TZOFFSETFROM" || name == "TZOFFSETTO")) {
            if (!plainOffset(value))
                return anywhere;
            continue;
        }
        if (inside != "VEVENT")
            continue;
        // Recurrence or a DURATION makes the span unknowable from the start and end lines alone.
        if (name == "RRULE" || name == "RDATE" || name == "EXRULE" || name == "RECURRENCE-ID" || name == "DURATION")
            return anywhere;
        if (name == "DTSTART" || name == "DTEND") {
            auto& kept = name == "DTSTART" ? start : end;
            auto seconds = wallSeconds(value);
            // Two of one kind: which one the parse takes is its business.
            if (!seconds || kept)
                return anywhere;
            kept = seconds;
        }
    }
    if (!open.empty())
        return anywhere;
    // A text without a VEVENT, such as a to-do or zones alone, reaches no range.
    if (!events)
        return EventReach::nowhere();
    if (!start)
        return anywhere;
    // A missing DTEND counts as the start, and an end before the start is swapped with it; DTSTART
    // 1000 alone gives 1000 − 172800 to 1000 + 172800.
    ical::Seconds last = end.value_or(*start);
    return {std::min(*start, last) - margin, std::max(*start, last) + margin};
}

}

// Occurrences of the iCalendar core against what RFC 5545 defines, one small
// fixture per pattern that other calendar programs write.

#include "calendar/ical/Forms.h"
#include "calendar/ical/Items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

using namespace tarvio;
using namespace tarvio::ical;

namespace {

// Formats seconds since the epoch as UTC text in the fixed form the expected values use. For
// example, 0 gives 1970-01-01T00:00:00Z. gmtime_r ignores the TZ the fixture sets, so the text
// never depends on the process zone.
std::string utcText(Seconds seconds)
{
    std::time_t value = static_cast<std::time_t>(seconds);
    std::tm fields {};
    ::gmtime_r(&value, &fields);
    // A four-digit year gives twenty characters plus the terminator, so 32 leaves room.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

// Inverse of utcText. strptime fills the broken-down fields and timegm reads them as UTC, so this
// too is independent of TZ. Text that does not match leaves the fields at their zeroed values.
Seconds utcSeconds(const std::string& text)
{
    std::tm fields {};
    ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
    return static_cast<Seconds>(::timegm(&fields));
}

// One expanded occurrence as text, so a failed comparison prints readable times. The defaulted
// equality compares title, start and end.
struct Occurrence {
    std::string title;
    std::string start;
    std::string end;
    bool operator==(const Occurrence&) const = default;
};

// Lets gtest print occurrences in EXPECT_EQ failure messages, as "title start/end".
std::ostream& operator<<(std::ostream& out, const Occurrence& occurrence)
{
    return out << occurrence.title << " " << occurrence.start << "/" << occurrence.end;
}

// Reads the calendar the way a store does (the components are gone before
// anything is expanded) and lists what overlaps [from, to), by start.
std::vector<Occurrence> occurrences(const std::string& body, const std::string& from, const std::string& to)
{
    // The fixture bodies hold only components, so each is wrapped in a calendar with CRLF line
    // ends.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
    Component root(icalparser_parse_string(text.c_str()));
    // A failed parse is reported, but the test goes on, and the case then lists nothing.
    EXPECT_TRUE(root);
    ZoneResolver zones(root.get());
    Items items = readItems(root.get(), zones);
    // Dropping the parsed tree here makes any dependence of expansion on the components show up.
    // The tree is kept only when the resolver reports that a zone defined in the calendar itself
    // was used, as in the last case.
    if (!zones.usedCalendarZone())
        root.reset();
    std::vector<Occurrence> result;
    for (const auto& event : items.events) {
        // expandEvent calls back once per occurrence that overlaps [from, to), giving its start
        // and end in seconds.
        expandEvent(event, utcSeconds(from), utcSeconds(to), [&](Seconds start, Seconds end) {
            result.push_back({event.title, utcText(start), utcText(end)});
        });
    }
    // Fixed-width UTC text sorts in time order, so comparing strings orders by start. The sort is
    // stable, so equal starts keep the order their events were read: A comes before B at
    // 2026-11-02T10:00:00Z in the COUNT with UNTIL case.
    std::stable_sort(result.begin(), result.end(), [](auto& left, auto& right) { return left.start < right.start; });
    return result;
}

// Every test of this fixture starts with the process zone set, so all-day dates are read as local
// midnights, 03:00Z in every expected value.
class Occurrences : public ::testing::Test {
protected:
    // West of UTC, without daylight saving time.
    Occurrences()
    {
        ::setenv("TZ", "America/Sao_Paulo", 1);
        ::tzset();
    }
};

}

// One fixture. pattern labels the failure message, body holds the components to wrap, and from and
// to bound the UTC range that is listed.
struct OccurrenceCase {
    const char* pattern;
    std::string body;
    std::string from;
    std::string to;
    std::vector<Occurrence> expected;
};

// Worked cases: Berlin in November is UTC+1, so 09:00 there is 08:00Z, and an UNTIL of
// 2026-11-04T08:00:00Z equals the third start and keeps it. New York at 09:00 after its switch
// back is 14:00Z, which is past an UNTIL of 12:00Z, so the third day is dropped. An all-day UNTIL
// of 02:59:59Z falls one second before the local midnight of 3 November, so one day is left.
TEST_F(Occurrences, FollowWhatOtherProgramsWrite)
{
    // A 29 February start with SKIP=FORWARD lands on 1 March in 2026 and 2027 and stays on 29
    // February in 2028. Among the three masters, SEQUENCE 2 beats SEQUENCE 1 despite its older
    // DTSTAMP, and between the two SEQUENCE 2 copies the later DTSTAMP wins. So only "New" is
    // listed, minus its EXDATE. A date start with a date-time end of 12:00 on 3 November is
    // widened to whole days through the 4th.
    const std::vector<OccurrenceCase> cases {
        {"zoned start, UTC UNTIL, east of UTC (the last one stays)",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20261102T090000\r\n"
            "DTEND;TZID=Europe/Berlin:20261102T100000\r\nRRULE:FREQ=DAILY;UNTIL=20261104T080000Z\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T08:00:00Z", "2026-11-02T09:00:00Z"}, {"A", "2026-11-03T08:00:00Z", "2026-11-03T09:00:00Z"},
                {"A", "2026-11-04T08:00:00Z", "2026-11-04T09:00:00Z"}}},
        {"zoned start, UTC UNTIL, west of UTC (none is added)",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=America/New_York:20261102T090000\r\n"
            "DURATION:PT1H\r\nRRULE:FREQ=DAILY;UNTIL=20261104T120000Z\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T14:00:00Z", "2026-11-02T15:00:00Z"}, {"A", "2026-11-03T14:00:00Z", "2026-11-03T15:00:00Z"}}},
        {"all-day series with a UTC UNTIL",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;VALUE=DATE:20261102\r\nDTEND;VALUE=DATE:20261103\r\n"
            "RRULE:FREQ=DAILY;UNTIL=20261103T025959Z\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T03:00:00Z", "2026-11-03T03:00:00Z"}}},
        {"RSCALE rule",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20240229T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=FORWARD\r\nEND:VEVENT\r\n",
            "2026-01-01T00:00:00Z", "2029-01-01T00:00:00Z",
            {{"A", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"}, {"A", "2027-03-01T10:00:00Z", "2027-03-01T11:00:00Z"},
                {"A", "2028-02-29T10:00:00Z", "2028-02-29T11:00:00Z"}}},
        {"several masters of one UID: the newest wins",
            "BEGIN:VEVENT\r\nUID:a\r\nSEQUENCE:2\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:New\r\nDTSTART:20261102T100000Z\r\n"
            "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:20261103T100000Z\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:a\r\nSEQUENCE:1\r\nDTSTAMP:20260301T000000Z\r\nSUMMARY:Old\r\nDTSTART:20261102T100000Z\r\n"
            "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:a\r\nSEQUENCE:2\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Stale copy\r\nDTSTART:20261102T100000Z\r\n"
            "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"New", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"}, {"New", "2026-11-04T10:00:00Z", "2026-11-04T11:00:00Z"}}},
        {"RDATE periods keep their own ends",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261102T100000Z\r\nDURATION:PT1H\r\n"
            "RDATE;VALUE=PERIOD:20261103T150000Z/20261103T170000Z,20261104T150000Z/PT30M\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"}, {"A", "2026-11-03T15:00:00Z", "2026-11-03T17:00:00Z"},
                {"A", "2026-11-04T15:00:00Z", "2026-11-04T15:30:00Z"}}},
        {"RANGE=THISANDFUTURE moves that occurrence and every later one",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261102T100000Z\r\nDTEND:20261102T110000Z\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:B\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20261116T100000Z\r\n"
            "DTSTART:20261116T140000Z\r\nDTEND:20261116T143000Z\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z",
            {{"A", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"}, {"A", "2026-11-09T10:00:00Z", "2026-11-09T11:00:00Z"},
                {"B", "2026-11-16T14:00:00Z", "2026-11-16T14:30:00Z"}, {"B", "2026-11-23T14:00:00Z", "2026-11-23T14:30:00Z"}}},
        {"all-day series whose override names its day in UTC",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;VALUE=DATE:20261102\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20261103T000000Z\r\nDTSTART;VALUE=DATE:20261106\r\n"
            "END:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T03:00:00Z", "2026-11-03T03:00:00Z"}, {"A", "2026-11-04T03:00:00Z", "2026-11-05T03:00:00Z"},
                {"Moved", "2026-11-06T03:00:00Z", "2026-11-07T03:00:00Z"}}},
        {"date start with a date-time end keeps its days",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;VALUE=DATE:20261102\r\nDTEND:20261104T000000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:B\r\nDTSTART;VALUE=DATE:20261102\r\nDTEND:20261103T120000\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T03:00:00Z", "2026-11-04T03:00:00Z"}, {"B", "2026-11-02T03:00:00Z", "2026-11-04T03:00:00Z"}}},
        {"a second RRULE",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261102T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=2\r\nRRULE:FREQ=WEEKLY;BYDAY=WE;COUNT=2\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z",
            {{"A", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"}, {"A", "2026-11-04T10:00:00Z", "2026-11-04T11:00:00Z"},
                {"A", "2026-11-09T10:00:00Z", "2026-11-09T11:00:00Z"}, {"A", "2026-11-11T10:00:00Z", "2026-11-11T11:00:00Z"}}},
        {"EXDATE;VALUE=DATE removes the timed occurrence of that day",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20261102T233000\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE;VALUE=DATE:20261103\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T22:30:00Z", "2026-11-02T23:30:00Z"}, {"A", "2026-11-04T22:30:00Z", "2026-11-04T23:30:00Z"}}},
        {"COUNT with UNTIL: whichever ends first",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261102T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=DAILY;COUNT=5;UNTIL=20261104T235959Z\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:B\r\nDTSTART:20261102T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=DAILY;COUNT=2;UNTIL=20261130T000000Z\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"}, {"B", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"},
                {"A", "2026-11-03T10:00:00Z", "2026-11-03T11:00:00Z"}, {"B", "2026-11-03T10:00:00Z", "2026-11-03T11:00:00Z"},
                {"A", "2026-11-04T10:00:00Z", "2026-11-04T11:00:00Z"}}},
        {"Windows zone names",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Pacific Standard Time:20261102T090000\r\n"
            "DTEND;TZID=Pacific Standard Time:20261102T100000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:B\r\nDTSTART;TZID=\"E. South America Standard Time\":20261103T090000\r\n"
            "DURATION:PT1H\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T17:00:00Z", "2026-11-02T18:00:00Z"}, {"B", "2026-11-03T12:00:00Z", "2026-11-03T13:00:00Z"}}},
        {"hourly since 2000, listed today",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20000101T000000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=HOURLY;INTERVAL=5\r\nEND:VEVENT\r\n",
            "2026-11-02T00:00:00Z", "2026-11-02T12:00:00Z",
            {{"A", "2026-11-02T02:00:00Z", "2026-11-02T03:00:00Z"}, {"A", "2026-11-02T07:00:00Z", "2026-11-02T08:00:00Z"}}},
        {"minutely since 2000 in a zone with daylight saving",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20000101T000700\r\nDURATION:PT1M\r\n"
            "RRULE:FREQ=MINUTELY;INTERVAL=20\r\nEND:VEVENT\r\n",
            "2026-07-01T10:00:00Z", "2026-07-01T11:00:00Z",
            {{"A", "2026-07-01T10:07:00Z", "2026-07-01T10:08:00Z"}, {"A", "2026-07-01T10:27:00Z", "2026-07-01T10:28:00Z"},
                {"A", "2026-07-01T10:47:00Z", "2026-07-01T10:48:00Z"}}},
        {"DTSTART is the first occurrence even where BYDAY misses it, and COUNT counts it",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261103T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z",
            {{"A", "2026-11-03T10:00:00Z", "2026-11-03T11:00:00Z"}, {"A", "2026-11-09T10:00:00Z", "2026-11-09T11:00:00Z"},
                {"A", "2026-11-16T10:00:00Z", "2026-11-16T11:00:00Z"}}},
        {"COUNT=1 where the rule misses DTSTART: DTSTART alone",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261103T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=1\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z",
            {{"A", "2026-11-03T10:00:00Z", "2026-11-03T11:00:00Z"}}},
        {"DTSTART after UNTIL, a range that starts after it, an EXDATE that removes it",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20261103T090000\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=DAILY;UNTIL=20261101T000000Z\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:B\r\nDTSTART:20261002T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=MONTHLY;BYMONTHDAY=5\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:C\r\nDTSTART:20261104T100000Z\r\nDURATION:PT1H\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=FR;COUNT=2\r\nEXDATE:20261104T100000Z\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-03T08:00:00Z", "2026-11-03T09:00:00Z"}, {"B", "2026-11-05T10:00:00Z", "2026-11-05T11:00:00Z"},
                {"C", "2026-11-06T10:00:00Z", "2026-11-06T11:00:00Z"}}},
        {"an RDATE before DTSTART",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20261105T100000Z\r\nDURATION:PT1H\r\n"
            "RDATE:20261102T100000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T10:00:00Z", "2026-11-02T11:00:00Z"}, {"A", "2026-11-05T10:00:00Z", "2026-11-05T11:00:00Z"},
                {"A", "2026-11-06T10:00:00Z", "2026-11-06T11:00:00Z"}}},
        {"São Paulo in 2014 as the system's zone database has it",
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=America/Sao_Paulo:20140409T093000\r\n"
            "DURATION:PT1H\r\nEND:VEVENT\r\n",
            "2014-04-01T00:00:00Z", "2014-05-01T00:00:00Z",
            {{"A", "2014-04-09T12:30:00Z", "2014-04-09T13:30:00Z"}}},
        {"a zone the file defines under a name that is no Olson name",
            "BEGIN:VTIMEZONE\r\nTZID:Escritório\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
            "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Escritório:20261102T090000\r\n"
            "DURATION:PT1H\r\nEND:VEVENT\r\n",
            "2026-11-01T00:00:00Z", "2026-11-10T00:00:00Z",
            {{"A", "2026-11-02T03:30:00Z", "2026-11-02T04:30:00Z"}}},
    };
    // Every case runs even after one fails, and the pattern text names the one that failed.
    for (const auto& test : cases)
        EXPECT_EQ(occurrences(test.body, test.from, test.to), test.expected) << test.pattern;
}

// Named zones give what the C library reads from the same database, in the
// zones and years where libical's own copy differs.
TEST_F(Occurrences, NamedZonesFollowTheSystemDatabase)
{
    // For each zone the process TZ is switched to it, so localtime_r reads the system database.
    // After the loop, TZ goes back to the fixture's zone.
    for (const char* name : {"America/Sao_Paulo", "Africa/Cairo", "America/Santiago", "Asia/Tehran", "Asia/Jerusalem",
             "America/Asuncion", "Europe/Moscow", "Europe/London", "Europe/Berlin", "America/New_York"}) {
        const icaltimezone* zone = builtinZone(name);
        // Without the built-in zone nothing below can be compared, so ASSERT ends the test here.
        ASSERT_NE(zone, nullptr) << name;
        ::setenv("TZ", name, 1);
        ::tzset();
        // Counts mismatches per zone, so a broken zone reports at most three failures rather than
        // one for every step.
        int wrong = 0;
        // Every 4 days and 7 hours from 1995 to 2037.
        for (Seconds instant = 788918400; instant < 2114380800 && wrong < 3; instant += 4 * 86400 + 7 * 3600) {
            std::time_t value = static_cast<std::time_t>(instant);
            std::tm local {};
            ::localtime_r(&value, &local);
            // The wall-clock fields libical gives for the instant in the named zone. Only the
            // date, hour and minute are compared with the C library's reading.
            icaltimetype wall = fromSeconds(instant, false, zone, false);
            bool same = wall.year == local.tm_year + 1900 && wall.month == local.tm_mon + 1 && wall.day == local.tm_mday
                && wall.hour == local.tm_hour && wall.minute == local.tm_min;
            EXPECT_TRUE(same) << name << " at " << utcText(instant);
            wrong += !same;
            // Clearing the zone leaves a bare wall-clock time, so toSeconds must take the offset
            // from its zone argument alone.
            wall.zone = nullptr;
            // The round trip is checked only where the first comparison held and the C library
            // reports standard time for the instant.
            if (same && local.tm_isdst == 0) {
                EXPECT_EQ(toSeconds(wall, zone), instant) << name << " at " << utcText(instant);
            }
        }
    }
    ::setenv("TZ", "America/Sao_Paulo", 1);
    ::tzset();
}

TEST_F(Occurrences, AToDoWithStartAndDurationIsDueAtTheirSum)
{
    const char* text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fixture//EN\r\n"
                       "BEGIN:VTODO\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20261102T090000\r\n"
                       "DURATION:PT2H30M\r\nEND:VTODO\r\n"
                       "BEGIN:VTODO\r\nUID:b\r\nSUMMARY:B\r\nDTSTART;VALUE=DATE:20261130\r\nDURATION:P2D\r\nEND:VTODO\r\n"
                       "BEGIN:VTODO\r\nUID:c\r\nSUMMARY:C\r\nDTSTART:20261102T090000Z\r\nDURATION:PT1H\r\n"
                       "DUE:20261105T120000Z\r\nEND:VTODO\r\n"
                       "BEGIN:VTODO\r\nUID:d\r\nSUMMARY:D\r\nDTSTART:20261102T090000Z\r\nEND:VTODO\r\n"
                       "END:VCALENDAR\r\n";
    Component root(icalparser_parse_string(text));
    ZoneResolver zones(root.get());
    Items items = readItems(root.get(), zones);
    ASSERT_EQ(items.todos.size(), 4u);
    // Flattens a due date for comparison. -1 marks an absent UTC offset, as a date-only or
    // floating due has, and a missing due gives an empty vector.
    auto fields = [](const std::optional<DateComponents>& due) {
        return due ? std::vector<int> {due->year, due->month, due->day, due->hour, due->minute, due->utcOffsetSeconds.value_or(-1)}
                   : std::vector<int> {};
    };
    // Berlin 09:00 plus PT2H30M is 11:30, carrying Berlin's winter offset of 3600 seconds.
    EXPECT_EQ(fields(items.todos[0].due), (std::vector<int> {2026, 11, 2, 11, 30, 3600}));
    // A date start plus P2D stays a date: 30 November plus two days is 2 December, with no time
    // and no offset.
    EXPECT_EQ(fields(items.todos[1].due), (std::vector<int> {2026, 12, 2, 0, 0, -1}));
    // The explicit DUE is kept, not start plus duration, which would have been 10:00 on 2
    // November.
    EXPECT_EQ(fields(items.todos[2].due), (std::vector<int> {2026, 11, 5, 12, 0, 0}));
    // With neither DUE nor DURATION, no due date is derived from the start alone.
    EXPECT_EQ(fields(items.todos[3].due), std::vector<int> {});
}

// A finite series is walked once and then read from its list: later ranges
// over the same reading still get exactly what overlaps them, also for a
// series with more occurrences than a list holds.
TEST_F(Occurrences, LaterRangesOverOneReadingGetExactlyWhatOverlapsThem)
{
    const std::string body =
        "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20261005T090000\r\nDURATION:PT1H\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20261019T090000\r\n"
        "RDATE;VALUE=PERIOD:20261020T120000Z/20261020T150000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A moved\r\nRECURRENCE-ID;TZID=Europe/Berlin:20261102T090000\r\n"
        "DTSTART:20261103T100000Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:B\r\nDTSTART:20260101T060000Z\r\nDURATION:PT30M\r\n"
        "RRULE:FREQ=HOURLY;COUNT=2500\r\nEND:VEVENT\r\n";
    // Same wrapping as occurrences(), but the tree is kept, and every listing below reads the same
    // items.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
    Component root(icalparser_parse_string(text.c_str()));
    ZoneResolver zones(root.get());
    Items items = readItems(root.get(), zones);
    // Unlike occurrences(), this does not sort, so results come in the order expandEvent reports
    // them.
    auto list = [&](const std::string& from, const std::string& to) {
        std::vector<Occurrence> result;
        for (const auto& event : items.events) {
            expandEvent(event, utcSeconds(from), utcSeconds(to), [&](Seconds start, Seconds end) {
                result.push_back({event.title, utcText(start), utcText(end)});
            });
        }
        return result;
    };
    // B gives 2500. A's COUNT=10 loses 19 October to its EXDATE, gains the 20 October RDATE, and
    // keeps the 2 November slot as its override, so A also gives ten.
    EXPECT_EQ(list("2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z").size(), 2500u + 10u);
    // Berlin is on summer time until late October, so 09:00 on 12 October is 07:00Z. The excluded
    // 19 October is absent, and the RDATE period keeps its three hours.
    EXPECT_EQ(list("2026-10-12T00:00:00Z", "2026-10-26T00:00:00Z"),
        (std::vector<Occurrence> {{"A", "2026-10-12T07:00:00Z", "2026-10-12T08:00:00Z"},
            {"A", "2026-10-20T12:00:00Z", "2026-10-20T15:00:00Z"}}));
    // A range wholly inside the RDATE period still returns it, because the test is overlap, not
    // start.
    EXPECT_EQ(list("2026-10-20T13:00:00Z", "2026-10-20T14:00:00Z"),
        (std::vector<Occurrence> {{"A", "2026-10-20T12:00:00Z", "2026-10-20T15:00:00Z"}}));
    // The 2 November slot is replaced by its override on 3 November. The expected order shows the
    // override reported after the series' own occurrences.
    EXPECT_EQ(list("2026-11-02T00:00:00Z", "2026-11-10T00:00:00Z"),
        (std::vector<Occurrence> {{"A", "2026-11-09T08:00:00Z", "2026-11-09T09:00:00Z"},
            {"A moved", "2026-11-03T10:00:00Z", "2026-11-03T11:00:00Z"}}));
    // The 7 December occurrence began before the range start of 08:30Z but ends after it, so it is
    // listed.
    EXPECT_EQ(list("2026-12-07T08:30:00Z", "2027-01-01T00:00:00Z"),
        (std::vector<Occurrence> {{"A", "2026-12-07T08:00:00Z", "2026-12-07T09:00:00Z"}}));
    // B's last start is 2499 hours after 1 January 06:00Z, which is 104 days and 3 hours later, on
    // 15 April at 09:00Z. That day holds hourly starts from 00:00 to 09:00, ten in all, and the
    // last of them is the series' last.
    auto lastDay = list("2026-04-15T00:00:00Z", "2026-04-16T00:00:00Z");
    ASSERT_EQ(lastDay.size(), 10u);
    EXPECT_EQ(lastDay.back(), (Occurrence {"B", "2026-04-15T09:00:00Z", "2026-04-15T09:30:00Z"}));
}

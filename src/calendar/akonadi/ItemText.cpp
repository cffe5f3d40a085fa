#include "calendar/akonadi/ItemText.h"

#include "calendar/akonadi/EventReach.h"

#include "calendar/ical/Completion.h"
#include "calendar/ical/Forms.h"

#include <Akonadi/Item>

#include <regex>

namespace tarvio::akonadi {

// The value of the first line of `text` that starts with `name` and a colon
// or parameters, unfolded; none when there is no such line.
std::optional<std::string> lineValue(const std::string& text, const std::string& name)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, name.size(), name) == 0 && at + name.size() < text.size()
            && (text[at + name.size()] == ':' || text[at + name.size()] == ';')) {
            std::string line;
            readUnfoldedLine(text, at, line);
            size_t colon = line.find(':');
            return colon == std::string::npos ? std::string() : line.substr(colon + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

// KCalendarCore keeps a zone it did not know as a fixed offset named like
// "UTC-02:00" and writes it as a VTIMEZONE without observances, which reads
// as UTC: the text with such zones given the one observance they stand for.
std::string withOffsetZones(std::string text)
{
    if (text.find("TZID:UTC") == std::string::npos)
        return text;
    static const std::regex empty("BEGIN:VTIMEZONE\r?\nTZID:(UTC([+-])([0-9]{2}):([0-9]{2}))\r?\nEND:VTIMEZONE");
    return std::regex_replace(text, empty,
        "BEGIN:VTIMEZONE\r\nTZID:$1\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:$2$3$4\r\n"
        "TZOFFSETTO:$2$3$4\r\nEND:STANDARD\r\nEND:VTIMEZONE");
}

// An item's payload (a VCALENDAR holding one component, as KDE's serializer
// writes it) and its UID.
bool storedOf(const Akonadi::Item& item, CollectionItems::Stored& stored)
{
    stored.revision = item.revision();
    stored.uid = "#" + std::to_string(item.id());
    if (!item.hasPayload<QByteArray>())
        return false;
    std::string raw = item.payload<QByteArray>().toStdString();
    auto uid = lineValue(raw, "UID");
    if (!uid)
        return false;
    stored.uid = *uid;
    stored.occurrence = lineValue(raw, "RECURRENCE-ID").has_value();
    if (raw.rfind("BEGIN:VCALENDAR", 0) == 0)
        stored.text = withOffsetZones(std::move(raw));
    else
        stored.text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + raw + "END:VCALENDAR\r\n";
    stored.reach = eventReachOf(stored.text);
    return true;
}

// The payload Akonadi keeps for one component: a VCALENDAR holding it.
QByteArray payloadOf(icalcomponent* component)
{
    if (icalcomponent_isa(component) == ICAL_VCALENDAR_COMPONENT)
        return QByteArray::fromStdString(ical::serialise(component));
    auto calendar = ical::calendarWrapping(ical::Component(icalcomponent_new_clone(component)));
    return QByteArray::fromStdString(ical::serialise(calendar.get()));
}

// The payload of the stored to-do marked completed; none when it holds none.
std::optional<QByteArray> completedPayload(const std::string& text, Instant now)
{
    ical::Component calendar(icalparser_parse_string(text.c_str()));
    if (!calendar)
        return std::nullopt;
    icalcomponent* todo = icalcomponent_isa(calendar.get()) == ICAL_VTODO_COMPONENT
        ? calendar.get()
        : icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT);
    if (!todo)
        return std::nullopt;
    ical::markCompleted(todo, now);
    return payloadOf(calendar.get());
}

}

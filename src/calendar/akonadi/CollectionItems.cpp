/*
 * Keeps a collection's items by id and by UID, and reads a UID's items into one calendar only when
 * a range asks for it. put and remove mark the touched group stale and the reach index out of
 * date. forEachReaching rebuilds that index, one slot per group in UID order, and visits the
 * groups whose reach meets the range. parsed reads a stale group once, with the series before its
 * moved occurrences, and narrows the group's slot to the events it read. Zones the reader has
 * built in are cut from the text before parsing.
 */
#include "calendar/akonadi/CollectionItems.h"

#include "calendar/ical/Zones.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tarvio::akonadi {

void CollectionItems::put(int64_t id, Stored item)
{
    // Removing first takes the id out of the group of its previous UID, so an item put again under
    // another UID leaves its old group, which disappears when emptied.
    remove(id);
    // A new group has no slot in the index yet.
    indexCurrent = false;
    auto& group = byUid[item.uid];
    group.members.insert(id);
    // The group's read items no longer match its members, so the next parsed call reads the group
    // again.
    group.stale = true;
    items[id] = std::move(item);
}

void CollectionItems::remove(int64_t id)
{
    auto found = items.find(id);
    if (found == items.end())
        return;
    // An erased group would leave a dangling iterator in the index, so the index is marked for
    // rebuilding before any erase.
    indexCurrent = false;
    auto group = byUid.find(found->second.uid);
    if (group != byUid.end()) {
        group->second.members.erase(id);
        group->second.stale = true;
        if (group->second.members.empty())
            byUid.erase(group);
    }
    items.erase(found);
}

void CollectionItems::clear()
{
    items.clear();
    byUid.clear();
    index.clear();
    indexCurrent = false;
}

bool CollectionItems::current(int64_t id, int64_t revision) const
{
    auto found = items.find(id);
    return found != items.end() && found->second.revision == revision;
}

std::vector<int64_t> CollectionItems::ids() const
{
    std::vector<int64_t> result;
    result.reserve(items.size());
    for (const auto& [id, item] : items)
        result.push_back(id);
    return result;
}

const CollectionItems::Stored* CollectionItems::find(int64_t id) const
{
    auto found = items.find(id);
    return found == items.end() ? nullptr : &found->second;
}

EventReach CollectionItems::reachOf(Group& group) const
{
    // A read group's reach runs from its earliest event start to its latest last end; events 100
    // to 500 and 300 to 400 give 100 to 500. A stale group unions its members' estimates from
    // their texts.
    if (!group.stale) {
        auto reach = EventReach::nowhere();
        for (const auto& event : group.read.events)
            reach.add({event.start, event.lastEnd});
        return reach;
    }
    auto reach = EventReach::nowhere();
    for (int64_t id : group.members)
        reach.add(items.at(id).reach);
    return reach;
}

void CollectionItems::forEachReaching(ical::Seconds from, ical::Seconds to,
    const std::function<void(const std::string& uid, Group& group)>& visit)
{
    if (!indexCurrent) {
        index.clear();
        index.reserve(byUid.size());
        for (auto group = byUid.begin(); group != byUid.end(); ++group) {
            group->second.slot = index.size();
            index.push_back({reachOf(group->second), group});
        }
        indexCurrent = true;
    }
    for (const auto& slot : index) {
        if (slot.reach.reaches(from, to))
            visit(slot.group->first, slot.group->second);
    }
}

std::optional<int64_t> CollectionItems::master(const std::string& uid) const
{
    auto group = byUid.find(uid);
    if (group == byUid.end())
        return std::nullopt;
    for (int64_t id : group->second.members) {
        // Members are walked in ascending id, so the lowest id without a RECURRENCE-ID wins; none
        // when every member is a moved occurrence.
        if (!items.at(id).occurrence)
            return id;
    }
    return std::nullopt;
}

namespace {

const char* tzidOf(icalcomponent* zone)
{
    icalproperty* property = icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY);
    return property ? icalproperty_get_tzid(property) : nullptr;
}

// Moves the zones and items of one member's VCALENDAR into `into`; a zone
// that is there already stays as it is.
void moveInto(icalcomponent* into, icalcomponent* from)
{
    // The parts are gathered before any is removed, so removing does not happen during from's own
    // component walk.
    std::vector<icalcomponent*> moved;
    for (icalcomponent* part = icalcomponent_get_first_component(from, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(from, ICAL_ANY_COMPONENT))
        moved.push_back(part);
    for (icalcomponent* part : moved) {
        icalcomponent_remove_component(from, part);
        if (icalcomponent_isa(part) == ICAL_VTIMEZONE_COMPONENT) {
            const char* name = tzidOf(part);
            bool known = false;
            for (icalcomponent* zone = icalcomponent_get_first_component(into, ICAL_VTIMEZONE_COMPONENT); zone && !known;
                 zone = icalcomponent_get_next_component(into, ICAL_VTIMEZONE_COMPONENT)) {
                const char* other = tzidOf(zone);
                known = name && other && std::strcmp(name, other) == 0;
            }
            if (known) {
                // The zone already in into, from an earlier member, is kept, and this copy is
                // freed.
                icalcomponent_free(part);
                continue;
            }
        }
        icalcomponent_add_component(into, part);
    }
}

// The plain TZID of one VTIMEZONE's text; none when folded, quoted or
// escaped (only the parse reads those right).
std::optional<std::string> zoneName(std::string_view block)
{
    size_t at = block.find("\nTZID");
    if (at == std::string_view::npos || at + 6 >= block.size() || (block[at + 6] != ':' && block[at + 6] != ';'))
        return std::nullopt;
    size_t end = block.find('\n', at + 1);
    if (end == std::string_view::npos || end + 1 >= block.size() || block[end + 1] == ' ' || block[end + 1] == '\t')
        return std::nullopt;
    std::string_view line = block.substr(at + 1, end - at - 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The colon is searched from the line's start, so TZID;X=1:Europe/Berlin gives Europe/Berlin.
    size_t colon = line.find(':');
    if (line.find_first_of("\"\\") != std::string_view::npos || colon == std::string_view::npos)
        return std::nullopt;
    return std::string(line.substr(colon + 1));
}

// The text without the VTIMEZONEs of zones that the reader takes from the
// system anyway (a known zone's name comes first): KDE writes a zone's whole
// history into every item that uses it, and reading that is most of an
// item's parse.
std::string withoutKnownZones(const std::string& text)
{
    const std::string_view begin = "BEGIN:VTIMEZONE", end = "END:VTIMEZONE";
    size_t at = text.find(begin);
    if (at == std::string::npos)
        return text;
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    for (; at != std::string::npos; at = text.find(begin, at + 1)) {
        // A match that is not at a line's start lies inside another line's text and is passed
        // over.
        if (at > 0 && text[at - 1] != '\n')
            continue;
        size_t stop = text.find(end, at);
        // An unclosed block ends the scan, and the rest is copied as it is.
        if (stop == std::string::npos)
            break;
        size_t after = text.find('\n', stop);
        after = after == std::string::npos ? text.size() : after + 1;
        auto name = zoneName(std::string_view(text).substr(at, after - at));
        // A zone kept in the text is skipped whole: the next search starts just after its END, not
        // inside it.
        if (!name || !ical::builtinZone(*name)) {
            at = stop;
            continue;
        }
        result.append(text, copied, at - copied);
        copied = after;
        // The block and its line break are dropped; at is set to after - 1 so the next search,
        // from at + 1, starts exactly at after.
        at = after - 1;
    }
    result.append(text, copied, std::string::npos);
    return result;
}

}

const ical::Items& CollectionItems::parsed(Group& group)
{
    if (!group.stale)
        return group.read;
    // Cleared before reading, so a group whose texts all fail to parse is read once and stays
    // empty until it changes. After the read, its slot gets the reach of the read events, but only
    // while the index is current and that slot still holds this group.
    group.stale = false;
    group.zones.reset();
    group.read = {};
    read(group);
    // Read, its reach is exact.
    if (indexCurrent && group.slot < index.size() && &index[group.slot].group->second == &group)
        index[group.slot].reach = reachOf(group);
    return group.read;
}

void CollectionItems::read(Group& group)
{
    std::shared_ptr<icalcomponent> calendar;
    // The series first, its moved occurrences after it.
    std::vector<int64_t> order(group.members.begin(), group.members.end());
    // stable_partition keeps ascending id order on each side; the first text that parses becomes
    // the calendar the others merge into.
    std::stable_partition(order.begin(), order.end(), [&](int64_t id) { return !items.at(id).occurrence; });
    for (int64_t id : order) {
        icalcomponent* part = icalparser_parse_string(withoutKnownZones(items.at(id).text).c_str());
        if (!part)
            continue;
        if (!calendar) {
            calendar.reset(part, icalcomponent_free);
            continue;
        }
        moveInto(calendar.get(), part);
        icalcomponent_free(part);
    }
    if (!calendar)
        return;
    ical::ZoneResolver zones(calendar.get());
    group.read = ical::readItems(calendar.get(), zones);
    // Otherwise the calendar is freed when it leaves scope here.
    if (zones.usedCalendarZone())
        group.zones = std::move(calendar);
}

}

#include "calendar/akonadi/CollectionItems.h"

#include <algorithm>
#include <cstring>

namespace tarvio::akonadi {

void CollectionItems::put(int64_t id, Stored item)
{
    remove(id);
    auto& group = byUid[item.uid];
    group.members.insert(id);
    group.stale = true;
    items[id] = std::move(item);
}

void CollectionItems::remove(int64_t id)
{
    auto found = items.find(id);
    if (found == items.end())
        return;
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

std::optional<int64_t> CollectionItems::master(const std::string& uid) const
{
    auto group = byUid.find(uid);
    if (group == byUid.end())
        return std::nullopt;
    for (int64_t id : group->second.members) {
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
                icalcomponent_free(part);
                continue;
            }
        }
        icalcomponent_add_component(into, part);
    }
}

}

const ical::Items& CollectionItems::parsed(Group& group)
{
    if (!group.stale)
        return group.read;
    group.stale = false;
    group.zones.reset();
    group.read = {};
    std::shared_ptr<icalcomponent> calendar;
    // The series first, its moved occurrences after it.
    std::vector<int64_t> order(group.members.begin(), group.members.end());
    std::stable_partition(order.begin(), order.end(), [&](int64_t id) { return !items.at(id).occurrence; });
    for (int64_t id : order) {
        icalcomponent* read = icalparser_parse_string(items.at(id).text.c_str());
        if (!read)
            continue;
        if (!calendar) {
            calendar.reset(read, icalcomponent_free);
            continue;
        }
        moveInto(calendar.get(), read);
        icalcomponent_free(read);
    }
    if (!calendar)
        return group.read;
    ical::ZoneResolver zones(calendar.get());
    group.read = ical::readItems(calendar.get(), zones);
    if (zones.usedCalendarZone())
        group.zones = std::move(calendar);
    return group.read;
}

}

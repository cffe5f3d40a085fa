#pragma once

#include "calendar/akonadi/EventReach.h"
#include "calendar/ical/Items.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvio::akonadi {

// What one collection holds, as last seen: each Akonadi item's iCalendar
// text by item id, and the items grouped by UID (a series and its moved
// occurrences are separate items with one UID), read together on demand:
// a range reads only the groups whose text may reach into it.
class CollectionItems {
public:
    struct Stored {
        int64_t revision = 0;
        std::string uid;
        bool occurrence = false; // carries a RECURRENCE-ID
        std::string text;        // a VCALENDAR
        EventReach reach;
    };
    struct Group {
        std::set<int64_t> members;
        bool stale = true;
        ical::Items read;
        // The calendar read, kept while its own zones are in use.
        std::shared_ptr<icalcomponent> zones;
        size_t slot = 0; // its place in the index, while that is current
    };

    void put(int64_t id, Stored item);
    void remove(int64_t id);
    void clear();
    // Whether the item is here at that revision.
    bool current(int64_t id, int64_t revision) const;
    size_t size() const { return items.size(); }
    std::vector<int64_t> ids() const;
    const Stored* find(int64_t id) const;

    std::map<std::string, Group>& groups() { return byUid; }
    const ical::Items& parsed(Group& group);
    // Calls `visit` with each group, in UID order, whose events may overlap
    // [from, to), read or not.
    void forEachReaching(ical::Seconds from, ical::Seconds to,
        const std::function<void(const std::string& uid, Group& group)>& visit);
    // The item of the UID that holds the series or lone item itself.
    std::optional<int64_t> master(const std::string& uid) const;

private:
    std::map<int64_t, Stored> items;
    std::map<std::string, Group> byUid;
    // Every group's reach, in UID order, made again after a group came or went.
    struct Slot {
        EventReach reach;
        std::map<std::string, Group>::iterator group;
    };
    std::vector<Slot> index;
    bool indexCurrent = false;

    EventReach reachOf(Group& group) const;
    void read(Group& group);
};

}

#pragma once

#include "calendar/ical/Time.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

namespace tarvio::akonadi {

// Where the events of an item's text can lie, told from a few lines of it
// without a full parse: a lone VEVENT without recurrence reaches from its
// start to its end, give or take any zone's offset; a text without VEVENTs
// reaches nowhere; anything else may reach anywhere (only its parse tells).
struct EventReach {
    ical::Seconds from = std::numeric_limits<ical::Seconds>::min();
    ical::Seconds to = std::numeric_limits<ical::Seconds>::max();

    static EventReach nowhere() { return {std::numeric_limits<ical::Seconds>::max(), std::numeric_limits<ical::Seconds>::min()}; }
    bool empty() const { return from > to; }
    // Whether an event within it can overlap [start, end) (start < end and last end >= start).
    bool reaches(ical::Seconds start, ical::Seconds end) const { return from < end && to >= start; }
    void add(const EventReach& other)
    {
        from = std::min(from, other.from);
        to = std::max(to, other.to);
    }
};

// Reads the content line of `text` that starts at `at` into `line`, unfolded,
// without its line break; returns where the next line starts.
size_t readUnfoldedLine(std::string_view text, size_t at, std::string& line);

// The reach of a VCALENDAR text (or one lone component).
EventReach eventReachOf(std::string_view text);

}

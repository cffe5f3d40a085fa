#pragma once

#include "calendar/ical/Time.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tarvio::ical {

// Which of many stored spans reach into a range, without looking at every
// one: spans are kept by start in groups of like length (below 2^g seconds),
// so that a group's candidates lie between two binary searches and one
// endless series does not make every range a full scan.
class SpanIndex {
public:
    struct Span {
        Seconds start = 0;
        Seconds lastEnd = 0;
    };

    SpanIndex() = default;
    explicit SpanIndex(const std::vector<Span>& spans);

    // The positions in `spans`, ascending, of those with start < to and
    // lastEnd >= from.
    std::vector<uint32_t> overlapping(Seconds from, Seconds to) const;

private:
    struct Entry {
        Seconds start;
        Seconds lastEnd;
        uint32_t position;
    };
    std::array<std::vector<Entry>, 65> groups;
};

}

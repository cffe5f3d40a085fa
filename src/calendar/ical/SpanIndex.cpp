/*
 * Each span is filed by the bit width of its length, so every group holds spans of similar length,
 * and each group is sorted by start. A query then binary-searches each group for the earliest
 * start that could still reach `from`, scans forward until starts pass `to`, and sorts the
 * collected positions.
 */
#include "calendar/ical/SpanIndex.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace tarvio::ical {

SpanIndex::SpanIndex(const std::vector<Span>& spans)
{
    for (uint32_t position = 0; position < spans.size(); ++position) {
        const auto& span = spans[position];
        // Exact in unsigned arithmetic, whatever the two values are.
        uint64_t length = span.lastEnd > span.start ? static_cast<uint64_t>(span.lastEnd) - static_cast<uint64_t>(span.start) : 0;
        // A span of 3600 seconds has bit width 12, so it goes to group 12, whose lengths are all
        // below 4096; an empty or inverted span has width 0.
        groups[std::bit_width(length)].push_back({span.start, span.lastEnd, position});
    }
    for (auto& group : groups)
        std::sort(group.begin(), group.end(), [](const Entry& left, const Entry& right) { return left.start < right.start; });
}

std::vector<uint32_t> SpanIndex::overlapping(Seconds from, Seconds to) const
{
    std::vector<uint32_t> found;
    for (size_t width = 0; width < groups.size(); ++width) {
        const auto& group = groups[width];
        if (group.empty())
            continue;
        // A span of this group that reaches `from` starts at most its
        // longest length before it.
        __int128 earliest = static_cast<__int128>(from) - ((static_cast<__int128>(1) << width) - 1);
        // Clamped because subtracting up to 2^64 − 1 for the widest group can fall below the
        // smallest Seconds.
        Seconds lowest = earliest < std::numeric_limits<Seconds>::min() ? std::numeric_limits<Seconds>::min() : static_cast<Seconds>(earliest);
        auto at = std::lower_bound(group.begin(), group.end(), lowest, [](const Entry& entry, Seconds value) { return entry.start < value; });
        for (; at != group.end() && at->start < to; ++at) {
            if (at->lastEnd >= from)
                found.push_back(at->position);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}

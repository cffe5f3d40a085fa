// The span index against the plain scan it stands in for.

#include "calendar/ical/SpanIndex.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace tarvio::ical;

namespace {

constexpr Seconds lowest = std::numeric_limits<Seconds>::min();
constexpr Seconds highest = std::numeric_limits<Seconds>::max();
constexpr Seconds day = 86400;
constexpr Seconds year = day * 365;

std::vector<uint32_t> scanned(const std::vector<SpanIndex::Span>& spans, Seconds from, Seconds to)
{
    std::vector<uint32_t> found;
    for (uint32_t position = 0; position < spans.size(); ++position) {
        if (spans[position].start < to && spans[position].lastEnd >= from)
            found.push_back(position);
    }
    return found;
}

}

TEST(SpanIndex, FindsWhatAScanFinds)
{
    // Edges: instants, spans ending before they start, endless series, the
    // far past, and spans that end exactly where a range begins.
    const std::vector<SpanIndex::Span> spans {
        {0, 0},
        {3600, 7200},
        {7200, 3600},
        {-year * 100, -year * 99},
        {day, highest},
        {lowest, 0},
        {lowest, highest},
        {1000, 1000 + day * 7},
        {highest - 10, highest},
        {500, 499},
    };
    const std::vector<std::pair<Seconds, Seconds>> ranges {
        {0, 1}, {7200, 7201}, {3599, 3600}, {-year * 100, 0}, {lowest, highest}, {highest - 1, highest},
        {1000 + day * 7, 1000 + day * 7 + 1}, {year * 200, year * 201}, {499, 500},
    };
    SpanIndex index(spans);
    for (auto [from, to] : ranges)
        EXPECT_EQ(index.overlapping(from, to), scanned(spans, from, to)) << from << " " << to;

    // Many spans of every length, as a calendar of years holds them.
    std::mt19937_64 random(7);
    std::vector<SpanIndex::Span> many;
    for (int i = 0; i < 5000; ++i) {
        Seconds start = static_cast<Seconds>(random() % (year * 40)) - year * 10;
        Seconds length = static_cast<Seconds>(random() % (1ull << (random() % 34)));
        many.push_back({start, i % 97 ? start + length : highest});
    }
    SpanIndex large(many);
    for (int i = 0; i < 200; ++i) {
        Seconds from = static_cast<Seconds>(random() % (year * 40)) - year * 10;
        Seconds to = from + 1 + static_cast<Seconds>(random() % (day * 400));
        ASSERT_EQ(large.overlapping(from, to), scanned(many, from, to)) << from << " " << to;
    }
}

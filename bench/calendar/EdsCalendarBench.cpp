// Times "calendar.events" through the helper on Evolution Data Server: 10,000
// events (some weekly series, some all-day) in an EDS local calendar on a
// private session bus, for a week and a year, first request (connection
// included) and repeated, beside a python3-gi EDS client doing the same query
// in the same run, and reports the helper's resident size.
//
//   calendar_eds_bench [events]

#include "BenchEvents.h"
#include "calendar/eds/EdsSession.h"
#include "channel/Dates.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>
#include <string>
#include <vector>

using namespace tarvio;
using tarvio::testing::EdsSession;
using namespace tarvio::bench;

namespace {

// The same ranges in epoch seconds, for the python client.
const char* const weekSeconds = "1780272000 1780876800";
// Like weekSeconds, these epoch seconds must name the same instants as the `year` range the helper
// is asked for; otherwise the occurrence comparison at the end reports differences that come only
// from the ranges.
const char* const yearSeconds = "1767225600 1798761600";

using Occurrence = std::tuple<std::string, std::string, std::string>;

// One side's result for one range, in milliseconds. The occurrences are kept as (title, start,
// end) tuples in a multiset. That makes both sides' answers sorted the same way for
// set_difference, and an occurrence listed twice is kept twice.
struct Timing {
    double cold = 0;
    double warm = 0;
    size_t events = 0;
    bool coldFailed = false;
    int failedAnswers = 0;
    std::multiset<Occurrence> occurrences;
};

// Each call starts a fresh helper through timeEvents, so both the week and the year pay a cold
// start. The resident size goes out through residentKilobytes because Timing has no field for it.
Timing timeHelper(const EdsSession& eds, const Json& range, long& residentKilobytes)
{
    auto measured = timeEvents(eds.environment, range);
    residentKilobytes = measured.residentKilobytes;
    Timing timing;
    timing.cold = measured.cold;
    timing.warm = measured.warm;
    timing.coldFailed = measured.coldFailed;
    timing.failedAnswers = measured.failedAnswers;
    // With no first answer at all, the occurrences stay empty and events is zero.
    if (measured.firstAnswer) {
        Json answer = Json::parse(*measured.firstAnswer);
        for (const auto& event : answer["result"])
            timing.occurrences.emplace(event["title"], event["start"], event["end"]);
    }
    // The count is the multiset's size, so duplicate occurrences are counted too.
    timing.events = timing.occurrences.size();
    return timing;
}

// The python client's own timing of generate_instances_sync: the first call
// and the median of the repeats, on one connection.
Timing timePython(const EdsSession& eds, const std::string& range)
{
    // The client answers one JSON object with its per-call durations in seconds and the instances
    // it found, each with start and end in epoch seconds.
    auto answer = Json::parse(eds.client("instances " + range + " 6"));
    std::vector<double> seconds = answer["seconds"];
    Timing timing;
    // The first duration is the cold call and the rest feed the median. Both are scaled to
    // milliseconds to match the helper's figures.
    timing.cold = seconds.front() * 1000;
    timing.warm = median(std::vector<double>(seconds.begin() + 1, seconds.end())) * 1000;
    for (const auto& instance : answer["instances"]) {
        // Epoch seconds are formatted with the same formatDate text as dates elsewhere, so that
        // matching occurrences give equal tuples on both sides.
        auto iso = [](const Json& seconds) { return formatDate(Instant(std::chrono::seconds(seconds.get<long>()))); };
        timing.occurrences.emplace(instance["title"], iso(instance["start"]), iso(instance["end"]));
    }
    timing.events = timing.occurrences.size();
    return timing;
}

}

int main(int argc, char** argv)
{
    // A non-numeric argument makes atoi return 0, which stores an empty calendar.
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    EdsSession eds;
    std::string file = eds.path("bench.ics");
    std::string events;
    for (const auto& event : benchEvents(count, false))
        events += event;
    // The file is written into the session's own folder, where the client's receive command reads
    // it.
    std::ofstream(file, std::ios::binary) << calendarText(events);
    auto start = Clock::now();
    // add-source prints the new source's id, which receive needs in order to import the file into
    // that source. The timing covers both creating and filling it.
    std::string source = eds.client("add-source events Bench '#336699'");
    eds.client("receive " + source + " events " + file);
    std::printf("stored %d events in EDS in %.0f ms\n", count, milliseconds(Clock::now() - start));

    long weekResident = 0, yearResident = 0;
    // The year run's resident size is the one reported below, since by then every event has been
    // read.
    Timing helperWeek = timeHelper(eds, week, weekResident);
    Timing helperYear = timeHelper(eds, year, yearResident);
    Timing pythonWeek = timePython(eds, weekSeconds);
    Timing pythonYear = timePython(eds, yearSeconds);

    std::printf("\n%-26s %10s %10s %10s\n", "calendar.events on EDS", "first ms", "warm ms", "events");
    std::printf("%-26s %10.1f %10.2f %10zu\n", "helper, one week", helperWeek.cold, helperWeek.warm, helperWeek.events);
    std::printf("%-26s %10.1f %10.2f %10zu\n", "helper, one year", helperYear.cold, helperYear.warm, helperYear.events);
    std::printf("%-26s %10.1f %10.2f %10zu\n", "python3-gi client, week", pythonWeek.cold, pythonWeek.warm, pythonWeek.events);
    std::printf("%-26s %10.1f %10.2f %10zu\n", "python3-gi client, year", pythonYear.cold, pythonYear.warm, pythonYear.events);
    // coldFailed stays set even when a later retry inside timeEvents got a list, so this line can
    // print while the event counts look normal.
    if (helperWeek.coldFailed || helperYear.coldFailed)
        std::printf("the first request ran out of its wait while EDS handed the items over: answered with an error\n");
    if (helperWeek.failedAnswers || helperYear.failedAnswers)
        std::printf("WARM NOT MEASURED: %d repeated answers were errors\n", helperWeek.failedAnswers + helperYear.failedAnswers);
    std::printf("\nresident size with all events loaded: %.1f MB (goal < 90)\n", yearResident / 1024.0);
    // Only the worse of the two cold starts is held to the goal.
    std::printf("first request %.0f ms (goal < 1000); warm week %.2f ms (goal < 10), warm year %.1f ms (goal < 150)\n",
        std::max(helperWeek.cold, helperYear.cold), helperWeek.warm, helperYear.warm);
    // These are ratios of warm medians: for example, 120 ms for the client against 6 ms for the
    // helper prints 20x.
    std::printf("faster than the python client warm: week %.0fx, year %.0fx (goal >= 10x)\n", pythonWeek.warm / helperWeek.warm,
        pythonYear.warm / helperYear.warm);
    // EDS also lists the all-day events of the date (in UTC) that the range ends on.
    for (auto [name, helper, python] : {std::tuple {"week", &helperWeek, &pythonWeek}, std::tuple {"year", &helperYear, &pythonYear}}) {
        // set_difference needs sorted input, which the multisets provide. An occurrence present
        // twice on one side and once on the other leaves one copy in the difference.
        std::vector<Occurrence> onlyHelper, onlyPython;
        std::set_difference(helper->occurrences.begin(), helper->occurrences.end(), python->occurrences.begin(),
            python->occurrences.end(), std::back_inserter(onlyHelper));
        std::set_difference(python->occurrences.begin(), python->occurrences.end(), helper->occurrences.begin(),
            helper->occurrences.end(), std::back_inserter(onlyPython));
        std::printf("%s: %zu occurrences only in the helper's answer, %zu only in the client's", name, onlyHelper.size(),
            onlyPython.size());
        // At most five client-only occurrences are named, each by title and start.
        for (size_t i = 0; i < std::min<size_t>(onlyPython.size(), 5); ++i)
            std::printf("; %s %s", std::get<0>(onlyPython[i]).c_str(), std::get<1>(onlyPython[i]).c_str());
        std::printf("\n");
    }
    return 0;
}

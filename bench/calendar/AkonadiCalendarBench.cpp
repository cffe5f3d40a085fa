// Times "calendar.events" through the helper on Akonadi: 10,000 events in
// one iCal file resource of a private Akonadi, for a week and a year, the
// first request (connection and full read included) and repeated with the
// check for other programs' changes that every request makes (right after
// the first request, while the resource's last writes are still within the
// look-back of that check, and once they are not), beside a
// fresh Akonadi client's full fetch of the same collection in the same run;
// reports the helper's peak and resident size.
//
//   calendar_akonadi_bench [events]

#include "BenchEvents.h"
#include "calendar/akonadi/AkonadiSession.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <thread>

using namespace tarvio;
using tarvio::testing::AkonadiSession;
using tarvio::testing::HelperProcess;
using namespace tarvio::bench;

namespace {

struct Figures {
    double first = 0;
    double firstCpu = 0; // the helper's processor time until the first answer
    double warmWeek = 0;
    double settledWeek = 0;
    double warmYear = 0;
    size_t weekEvents = 0;
    size_t yearEvents = 0;
    long peakKilobytes = 0;
    long residentKilobytes = 0;
};

double timed(HelperProcess& helper, const std::string& request, std::optional<std::string>* answer = nullptr)
{
    auto start = Clock::now();
    helper.send(request);
    auto line = helper.readLine(std::chrono::seconds(60));
    double elapsed = milliseconds(Clock::now() - start);
    if (answer)
        *answer = line;
    return elapsed;
}

long statusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

size_t count(const std::optional<std::string>& answer)
{
    return answer ? Json::parse(*answer)["result"].size() : 0;
}

Figures timeHelper(const AkonadiSession& akonadi)
{
    HelperProcess helper(akonadi.environment);
    helper.call("ping");
    auto request = [](const Json& range) { return Json {{"id", 1}, {"method", "calendar.events"}, {"params", range}}.dump() + "\n"; };
    Figures figures;
    std::optional<std::string> answer;
    figures.first = timed(helper, request(week), &answer);
    {
        std::ifstream stat("/proc/" + std::to_string(helper.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int index = 3; fields >> field; index++) {
            if (index == 14 || index == 15)
                ticks += std::atol(field.c_str());
        }
        figures.firstCpu = 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    figures.weekEvents = count(answer);
    std::vector<double> weeks, settled, years;
    auto firstAnswered = Clock::now();
    for (int i = 0; i < 15; ++i)
        weeks.push_back(timed(helper, request(week)));
    // Items written less than 2 s before a check come back from it again.
    std::this_thread::sleep_until(firstAnswered + std::chrono::seconds(3));
    for (int i = 0; i < 15; ++i)
        settled.push_back(timed(helper, request(week)));
    for (int i = 0; i < 15; ++i)
        years.push_back(timed(helper, request(year), &answer));
    figures.yearEvents = count(answer);
    figures.warmWeek = median(weeks);
    figures.settledWeek = median(settled);
    figures.warmYear = median(years);
    figures.peakKilobytes = statusField(helper.pid(), "VmHWM");
    figures.residentKilobytes = statusField(helper.pid(), "VmRSS");
    helper.finish();
    return figures;
}

}

int main(int argc, char** argv)
{
    int events = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string body;
    for (const auto& event : benchEvents(events, false))
        body += event;
    AkonadiSession akonadi;
    akonadi.addCalendar(0, "Bench", calendarText(body));
    auto start = Clock::now();
    akonadi.start(std::chrono::seconds(300));
    std::printf("Akonadi started with %d events in %.0f ms\n", events, milliseconds(Clock::now() - start));

    auto helper = timeHelper(akonadi);
    auto client = Json::parse(akonadi.client("fetch Bench"));

    std::printf("\n%-34s %10s %10s\n", "calendar.events on Akonadi", "ms", "events");
    std::printf("%-34s %10.1f %10zu\n", "helper, first request (a week)", helper.first, helper.weekEvents);
    std::printf("%-34s %10.2f %10zu\n", "helper, warm week, just after", helper.warmWeek, helper.weekEvents);
    std::printf("%-34s %10.2f %10zu\n", "helper, warm week, settled", helper.settledWeek, helper.weekEvents);
    std::printf("%-34s %10.2f %10zu\n", "helper, warm year", helper.warmYear, helper.yearEvents);
    std::printf("%-34s %10.1f %10d\n", "Akonadi client, fresh full fetch", client["ms"].get<double>(), client["items"].get<int>());
    std::printf("processor time: helper until its first answer %.0f ms, client's fetch %.0f ms\n", helper.firstCpu,
        client["cpuMs"].get<double>());
    std::printf("\nfirst request %.0f ms (goal < 1500); warm week %.2f ms settled, %.2f ms just after (goal < 10), warm "
                "year %.1f ms (goal < 150)\n",
        helper.first, helper.settledWeek, helper.warmWeek, helper.warmYear);
    std::printf("peak memory %.1f MB (goal < 150), resident afterwards %.1f MB\n", helper.peakKilobytes / 1024.0,
        helper.residentKilobytes / 1024.0);
    return 0;
}

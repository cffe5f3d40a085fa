// The EDS store when other programs write, the factory stops and the bus
// ends: each case on a private session bus, checked with EDS's own API.

#include "calendar/eds/EdsSession.h"
#include "channel/Dates.h"
#include "support/HelperProcess.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <tuple>

using namespace tarvio;
using tarvio::testing::EdsSession;
using tarvio::testing::HelperProcess;
using tarvio::testing::writeText;
using Clock = std::chrono::steady_clock;

namespace {

using Occurrence = std::tuple<std::string, std::string, std::string>;

// Wraps VEVENT or VTODO text in a minimal VCALENDAR for eds_client.py. The body must already end
// in a newline, since END:VCALENDAR is appended directly.
std::string calendarOf(const std::string& body)
{
    return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Tarvio tests//fixture//PT\n" + body + "END:VCALENDAR\n";
}

// Each test gets its own EdsSession. A helper started from it inherits the session environment, so
// it talks to the same EDS that the checks query through the client.
class EdsFaults : public ::testing::Test {
protected:
    HelperProcess startHelper() { return HelperProcess(eds.environment); }

    // Puts a calendar's items in with EDS's client: "receive" new ones,
    // "modify ... this|future" changed ones.
    void put(const std::string& command, const std::string& body, const std::string& scope = "")
    {
        std::string file = eds.path("put.ics");
        writeText(file, calendarOf(body));
        eds.client(command + " " + file + scope);
    }

    // SIGSTOP leaves a factory holding its bus name but never replying, so calls to it wait for a
    // timeout instead of failing at once. An ASSERT in this void helper returns from the helper
    // only; the test goes on.
    void pauseFactories(bool paused)
    {
        // /proc names are cut at 15 characters.
        auto factories = eds.services("evolution-calen");
        ASSERT_FALSE(factories.empty());
        for (pid_t pid : factories)
            ::kill(pid, paused ? SIGSTOP : SIGCONT);
    }

    // What EDS itself expands in [from, to), sorted.
    std::vector<Occurrence> edsOccurrences(int64_t from, int64_t to)
    {
        // EDS expands the window given in Unix seconds. Its starts and ends are formatted with the
        // same formatDate the helper uses, so the tuples compare as text.
        auto instances = Json::parse(eds.client("instances " + std::to_string(from) + " " + std::to_string(to)))["instances"];
        std::vector<Occurrence> result;
        for (const auto& instance : instances) {
            result.emplace_back(instance["title"], formatDate(Instant(std::chrono::seconds(instance["start"].get<int64_t>()))),
                formatDate(Instant(std::chrono::seconds(instance["end"].get<int64_t>()))));
        }
        // Sorting both sides makes the comparison independent of the order either side lists
        // occurrences in.
        std::sort(result.begin(), result.end());
        return result;
    }

    // Cuts the helper's event objects down to the (title, start, end) shape edsOccurrences builds,
    // so other fields such as location play no part.
    static std::vector<Occurrence> sorted(const Json& events)
    {
        std::vector<Occurrence> result;
        for (const auto& event : events)
            result.emplace_back(event["title"], event["start"], event["end"]);
        std::sort(result.begin(), result.end());
        return result;
    }

    EdsSession eds;
};

// 2026-01-01 and 2027-01-01.
constexpr int64_t yearStart = 1767225600;
// yearStart and yearEnd bound the same window as the ISO range below, so EDS and the helper are
// asked about identical spans.
constexpr int64_t yearEnd = 1798761600;
const Json year = {{"from", "2026-01-01T00:00:00Z"}, {"to", "2027-01-01T00:00:00Z"}};

}

TEST_F(EdsFaults, EachAnswerHoldsEveryChangeAnotherProgramCompleted)
{
    // A weekly series with an exclusion, and a start its rule does not yield.
    put("receive default events",
        "BEGIN:VEVENT\nUID:series@other\nDTSTAMP:20260101T000000Z\nDTSTART:20260105T130000Z\nDTEND:20260105T140000Z\n"
        "RRULE:FREQ=WEEKLY;COUNT=24\nEXDATE:20260202T130000Z\nSUMMARY:Série\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:off@other\nDTSTAMP:20260101T000000Z\nDTSTART;TZID=America/Sao_Paulo:20260303T093000\n"
        "DURATION:PT30M\nRRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=20260320T000000Z\nSUMMARY:Fora da regra\nEND:VEVENT\n");
    auto helper = startHelper();
    auto listed = helper.call("calendar.events", year)["result"];
    EXPECT_EQ(sorted(listed), edsOccurrences(yearStart, yearEnd));
    // The exclusion removes one of the 24 weekly occurrences, leaving 23. An expansion that
    // ignored EXDATE would list 24.
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& event) { return event["title"] == "Série"; }), 23);

    // New and changed items show in the very next answer.
    put("receive default events",
        "BEGIN:VEVENT\nUID:new@other\nDTSTAMP:20260101T000000Z\nDTSTART:20260610T150000Z\nDURATION:PT1H\n"
        "SUMMARY:Novo\nEND:VEVENT\n");
    // There is no wait between the put and this call, so the helper must read what EDS holds at
    // request time rather than wait for a change notification.
    EXPECT_EQ(sorted(helper.call("calendar.events", year)["result"]), edsOccurrences(yearStart, yearEnd));
    put("modify default events",
        "BEGIN:VEVENT\nUID:new@other\nDTSTAMP:20260102T000000Z\nDTSTART:20260610T160000Z\nDURATION:PT1H\n"
        "SUMMARY:Renomeado\nEND:VEVENT\n", " this");
    EXPECT_EQ(sorted(helper.call("calendar.events", year)["result"]), edsOccurrences(yearStart, yearEnd));

    // This and every later instance moved: EDS's notifications of it are
    // wrong, the answers are not, neither now nor later.
    put("modify default events",
        "BEGIN:VEVENT\nUID:series@other\nDTSTAMP:20260102T000000Z\nRECURRENCE-ID:20260316T130000Z\n"
        "DTSTART:20260316T150000Z\nDTEND:20260316T160000Z\nSUMMARY:Série movida\nEND:VEVENT\n", " future");
    // expected is read from EDS after the "future" change, so it holds the moved instances as EDS
    // itself expands them.
    auto expected = edsOccurrences(yearStart, yearEnd);
    // Guards against a near-empty expected list, against which the equality below would say
    // little.
    EXPECT_GT(expected.size(), 20u);
    EXPECT_EQ(sorted(helper.call("calendar.events", year)["result"]), expected);
    // The pause lets any late notifications arrive. The repeated comparison shows they do not
    // change what the helper lists.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(sorted(helper.call("calendar.events", year)["result"]), expected);
}

// Another program changes title and description while SEQUENCE stays 2. Completing must start from
// EDS's current copy, so the answer and the stored task carry the new fields.
TEST_F(EdsFaults, CompletionStartsFromTheItemAsEdsHoldsIt)
{
    put("receive default tasks",
        "BEGIN:VTODO\nUID:todo@other\nDTSTAMP:20260101T000000Z\nSEQUENCE:2\nSUMMARY:Antigo\n"
        "DTSTART:20261110T120000Z\nDURATION:PT2H\nEND:VTODO\n");
    auto helper = startHelper();
    auto listed = helper.call("reminders.list")["result"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    // The due instant is DTSTART plus DURATION: 12:00Z + 2 h = 14:00Z.
    EXPECT_EQ(listed[0]["due"], "2026-11-10T14:00:00Z");

    put("modify default tasks",
        "BEGIN:VTODO\nUID:todo@other\nDTSTAMP:20260102T000000Z\nSEQUENCE:2\nSUMMARY:Novo título\n"
        "DESCRIPTION:Detalhe\nDTSTART:20261110T120000Z\nDURATION:PT2H\nEND:VTODO\n", " this");
    auto done = helper.call("reminders.complete", {{"id", listed[0]["id"]}})["result"];
    EXPECT_EQ(done["title"], "Novo título") << done;
    EXPECT_EQ(done["notes"], "Detalhe");
    EXPECT_EQ(done["completed"], true);

    auto tasks = Json::parse(eds.client("objects default tasks"));
    ASSERT_EQ(tasks.size(), 1u);
    std::string task = tasks[0];
    // Each piece must appear in the stored iCalendar text. SEQUENCE:3 means the completion raised
    // the sequence once from 2, and DURATION:PT2H that the duration form was kept.
    for (const char* kept : {"SUMMARY:Novo título", "DESCRIPTION:Detalhe", "STATUS:COMPLETED", "SEQUENCE:3", "DURATION:PT2H"})
        EXPECT_NE(task.find(kept), std::string::npos) << kept << "\n" << task;
}

TEST_F(EdsFaults, AWriteAnsweredAsFailedNeverHappens)
{
    put("receive default tasks", "BEGIN:VTODO\nUID:open@other\nDTSTAMP:20260101T000000Z\nSUMMARY:Aberto\nEND:VTODO\n");
    auto helper = startHelper();
    // This call opens the helper's calendar connections while EDS still answers, so the writes
    // below reach a factory and wait on it rather than fail while opening.
    ASSERT_TRUE(helper.call("calendar.events", year)["result"].is_array());
    auto open = helper.call("reminders.list")["result"];
    ASSERT_EQ(open.size(), 1u) << open;

    pauseFactories(true);
    // Each of the three writes is issued while the factories are stopped, so each must end in a
    // timeout answered as "internal".
    Json answers[] = {helper.call("calendar.create", {{"title", "Fantasma"}, {"start", "2026-11-15T10:00:00Z"}}),
        helper.call("reminders.create", {{"title", "Fantasma"}}),
        helper.call("reminders.complete", {{"id", open[0]["id"]}})};
    pauseFactories(false);
    for (const auto& answer : answers)
        EXPECT_EQ(answer["error"]["code"], "internal") << answer;

    // The factory carries out what it was sent; the helper takes it back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto events = helper.call("calendar.events", year)["result"];
    EXPECT_EQ(events, Json::array());
    auto reminders = helper.call("reminders.list")["result"];
    ASSERT_EQ(reminders.size(), 1u) << reminders;
    EXPECT_EQ(reminders[0]["completed"], false);
    // EDS is checked only after the helper has exited, so any undo it issued must be complete by
    // then.
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(Json::parse(eds.client("objects default events")), Json::array());
    auto tasks = Json::parse(eds.client("objects default tasks"));
    ASSERT_EQ(tasks.size(), 1u);
    // The single task must not carry COMPLETED anywhere, neither as STATUS nor as a completion
    // time.
    EXPECT_EQ(std::string(tasks[0]).find("COMPLETED"), std::string::npos) << tasks[0];
}

// The factories stop before the helper starts, so its first reads hit a silent factory. Listing
// calendars must still answer within two seconds, while events and reminders must answer with an
// error naming the calendar rather than an empty list.
TEST_F(EdsFaults, ACalendarThatCouldNotBeReadIsAnErrorNotAnEmptyList)
{
    put("receive default events",
        "BEGIN:VEVENT\nUID:one@other\nDTSTAMP:20260101T000000Z\nDTSTART:20260610T150000Z\nDURATION:PT1H\n"
        "SUMMARY:Um\nEND:VEVENT\n");
    pauseFactories(true);
    auto helper = startHelper();
    auto started = Clock::now();
    auto calendars = helper.call("calendar.calendars")["result"];
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    auto personal = std::find_if(calendars.begin(), calendars.end(), [](auto& each) { return each["title"] == "Personal"; });
    EXPECT_NE(personal, calendars.end()) << calendars;

    auto events = helper.call("calendar.events", year);
    auto reminders = helper.call("reminders.list");
    pauseFactories(false);
    EXPECT_EQ(events["error"]["code"], "internal") << events;
    EXPECT_NE(events["error"]["message"].get<std::string>().find("não pôde ser lida"), std::string::npos) << events;
    EXPECT_NE(reminders["error"]["message"].get<std::string>().find("\"Personal\""), std::string::npos) << reminders;

    // A second after resuming, the same call succeeds, so the earlier failure was not kept as a
    // lasting state.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    events = helper.call("calendar.events", year);
    ASSERT_EQ(events["result"].size(), 1u) << events;
    EXPECT_EQ(events["result"][0]["title"], "Um");
}

// The bus dies under a running helper. It must keep answering ping, turn calendar calls into
// "internal" errors within the limit, keep an ongoing recording, and serve again once a bus
// returns at the same address.
TEST_F(EdsFaults, TheHelperOutlivesItsBus)
{
    auto helper = startHelper();
    ASSERT_TRUE(helper.call("calendar.events", year)["result"].is_array());
    // A recording where the test services run PulseAudio.
    bool recording = std::getenv("PULSE_SERVER") != nullptr;
    if (recording) {
        ASSERT_TRUE(helper.call("recording.start", {{"path", eds.path("rec.wav")}}).contains("result"));
    }

    eds.endBus();
    // The 300 ms pause gives the helper time to notice the closed connection before the calls
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(helper.call("ping").contains("result"));
    auto started = Clock::now();
    for (const char* method : {"calendar.events", "reminders.list", "calendar.calendars"}) {
        // Only calendar.events takes the year range; the other two methods get an empty object.
        auto answer = helper.call(method, method == std::string("calendar.events") ? year : Json::object());
        EXPECT_EQ(answer["error"]["code"], "internal") << method << answer;
    }
    // Eight seconds for all three calls means none may sit out a long D-Bus reply timeout.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
    if (recording) {
        EXPECT_EQ(helper.call("recording.status")["result"]["state"], "recording");
        EXPECT_TRUE(helper.call("recording.stop").contains("result"));
    }

    // A bus at the same address again: the calendars serve again.
    eds.startBus();
    // Warming starts EDS on the new bus before the fixture is written into it.
    eds.client("warm");
    put("receive default events",
        "BEGIN:VEVENT\nUID:back@other\nDTSTAMP:20260101T000000Z\nDTSTART:20260610T150000Z\nDURATION:PT1H\n"
        "SUMMARY:De volta\nEND:VEVENT\n");
    // GLib lets go of the closed connection once its last user has.
    auto answer = helper.call("calendar.events", year);
    // Retries at most ten times, 300 ms apart, about three seconds, and stops at the first answer
    // that has a result.
    for (int attempt = 0; attempt < 10 && answer["result"].is_null(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        answer = helper.call("calendar.events", year);
    }
    ASSERT_EQ(answer["result"].size(), 1u) << answer << helper.errorOutput();
    EXPECT_EQ(answer["result"][0]["title"], "De volta");
    EXPECT_EQ(helper.finish(), 0);
    // An empty error stream shows that losing the bus and getting it back left nothing on standard
    // error.
    EXPECT_EQ(helper.errorOutput(), "");
}

// The helper on a private Akonadi: two iCal file resources, one read-only,
// written before the start; Akonadi's own API (akonadi_client) and the
// resource's file give the second opinion.

#include "calendar/StoreFixture.h"
#include "calendar/TemporaryFolder.h"
#include "calendar/akonadi/AkonadiSession.h"
#include "support/HelperProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <tuple>

using namespace tarvio;
using tarvio::testing::AkonadiSession;
using tarvio::testing::HelperProcess;
using tarvio::testing::TemporaryFolder;
using tarvio::testing::readText;
using tarvio::testing::writeText;

namespace {

// The calendar every store reads alike, with a to-do.
const std::string work = tarvio::testing::storeFixture(R"(BEGIN:VTODO
UID:bill@fixture
DTSTAMP:20260101T000000Z
DUE:20261116T093000
SUMMARY:Pagar conta
END:VTODO
)");

// The read-only calendar's content: one all-day event on 15 November (DTEND is exclusive, so only
// that day) and a to-do with no due date, both expected later under "Feriados".
const char* const holidays = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Tarvio tests//fixture//PT
BEGIN:VEVENT
UID:republic@fixture
DTSTAMP:20260101T000000Z
DTSTART;VALUE=DATE:20261115
DTEND;VALUE=DATE:20261116
SUMMARY:Proclamação da República
END:VEVENT
BEGIN:VTODO
UID:read@fixture
DTSTAMP:20260101T000000Z
SUMMARY:Ler
END:VTODO
END:VCALENDAR
)";

using Occurrence = std::tuple<std::string, std::string, std::string, bool>;

// Reduces each event to title, start, end and all-day flag and sorts the tuples, so two stores
// compare equal whatever order they answer in and whatever ids or other members they add.
std::vector<Occurrence> occurrences(const Json& events)
{
    std::vector<Occurrence> result;
    for (const auto& event : events)
        result.emplace_back(event["title"], event["start"], event["end"], event["allDay"]);
    // Tuples sort member by member, title first, so equal lists of occurrences always sort alike.
    std::sort(result.begin(), result.end());
    return result;
}

// The first object of the list whose `member` ("title" in the helper's
// answers, "summary" in the client's) is `text`.
Json byTitle(const Json& list, const std::string& text, const char* member = "title")
{
    for (const auto& item : list) {
        // `value` with a null default skips objects lacking the member instead of throwing; items
        // that are not objects are skipped as well.
        if (item.is_object() && item.value(member, Json()) == text)
            return item;
    }
    // A null Json when nothing matches, which the tests compare with nullptr to show that a title
    // is absent.
    return nullptr;
}

// Half-open UTC range of November 2026, shared by the tests that read events.
const Json november = {{"from", "2026-11-01T00:00:00Z"}, {"to", "2026-12-01T00:00:00Z"}};

// Each test gets a fresh session: index 0 is "Trabalho", writable, and index 1 is "Feriados",
// added with the read-only flag, so calendarFile(0) and calendarFile(1) name their resource files.
class AkonadiStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        akonadi.addCalendar(0, "Trabalho", work);
        akonadi.addCalendar(1, "Feriados", holidays, true);
        // Started only after both calendars are added, so the resources find their files already
        // written.
        akonadi.start();
    }

    HelperProcess startHelper()
    {
        // A copy, so one helper's additions never reach the session's environment used by later
        // helpers and clients.
        auto environment = akonadi.environment;
        // Inherited from a host: must neither abort the helper nor make Qt talk.
        environment.emplace_back("QT_FATAL_WARNINGS", "1");
        environment.emplace_back("QT_LOGGING_RULES", "*.debug=true");
        return HelperProcess(environment);
    }

    // Parses the client's `items` answer: an array with id, revision, uid, summary, completed and
    // ical for each item.
    Json items(const std::string& collection) { return Json::parse(akonadi.client("items " + collection)); }

    AkonadiSession akonadi;
};

}

TEST_F(AkonadiStore, ListsCollectionsWithRightsColoursAndKdeDefaults)
{
    // Collection ids as text, because korganizerrc names calendars by id, not by title.
    auto workId = std::to_string(akonadi.collectionId("Trabalho"));
    auto holidaysId = std::to_string(akonadi.collectionId("Feriados"));
    // Written before the helper starts: Trabalho as default and 255,128,0 for Feriados, which must
    // come back as "#FF8000" (255 is FF, 128 is 80, 0 is 00); Trabalho has no colour entry and
    // gets null.
    writeText(akonadi.configPath("korganizerrc"),
        "[Calendar]\nDefault Calendar=" + workId + "\n\n[Resources Colors]\n" + holidaysId + "=255,128,0\n");

    auto helper = startHelper();
    // The array is compared whole, so its order counts too: Feriados before Trabalho, with
    // writable following the read-only flag given in SetUp.
    auto calendars = helper.call("calendar.calendars", {{"debug", true}})["result"];
    EXPECT_EQ(calendars, Json::parse(R"([
        {"title": "Feriados", "writable": false, "color": "#FF8000", "isDefault": false, "store": "akonadi"},
        {"title": "Trabalho", "writable": true, "color": null, "isDefault": true, "store": "akonadi"}])"));
    // No vdir collection of the helper's own is made beside Akonadi's.
    EXPECT_FALSE(tarvio::testing::exists(akonadi.environment[4].second + "/tarvio"));

    // New events go to KOrganizer's default; to-dos to the first list that takes them.
    auto event = helper.call("calendar.create", {{"title", "Padrão"}, {"start", "2026-11-20T10:00:00Z"}})["result"];
    // No calendar was named, so the default written to korganizerrc decides.
    EXPECT_EQ(event["calendar"], "Trabalho");
    auto reminder = helper.call("reminders.create", {{"title", "Sem lista"}})["result"];
    // With no list named, Trabalho is the only writable list, so it takes the to-do.
    EXPECT_EQ(reminder["list"], "Trabalho");
    // Merkuro's last used list wins when it remembers one.
    writeText(akonadi.configPath("kalendarrc"), "[Editor]\nlastUsedTodoCollection=" + holidaysId + "\n");
    // The remembered list is the read-only Feriados, so this create fails as "internal" rather
    // than going to Trabalho, which shows the remembered id is read.
    EXPECT_EQ(helper.call("reminders.create", {{"title", "Na última"}})["error"]["code"], "internal");

    // Identifiers stay valid across a restart of the helper.
    auto again = startHelper();
    // A second helper process on the same Akonadi must list the first helper's reminder unchanged,
    // id included.
    auto listed = again.call("reminders.list", {{"completed", false}})["result"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), reminder), listed.end()) << listed;
    // The id handed out by the first helper is accepted by the second.
    EXPECT_EQ(again.call("reminders.complete", {{"id", reminder["id"]}})["result"]["completed"], true);
    // Both exit 0 with empty stderr although QT_FATAL_WARNINGS and debug logging are set, so no Qt
    // warning or debug line was written.
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(again.errorOutput(), "");
}

TEST_F(AkonadiStore, OneFixtureGivesTheSameOccurrencesAsOnVdir)
{
    // October and November, wider than `november`, so the end of summer time in late October is
    // inside.
    Json range = {{"from", "2026-10-01T00:00:00Z"}, {"to", "2026-12-01T00:00:00Z"}};
    auto helper = startHelper();
    auto fromAkonadi = helper.call("calendar.events", range)["result"];

    TemporaryFolder vdir;
    // The layout the vdir helper reads: XDG_DATA_HOME/tarvio/calendars with one folder per
    // collection.
    std::string collection = vdir.path.string() + "/tarvio/calendars/fixture";
    std::filesystem::create_directories(collection);
    writeText(collection + "/work.ics", work);
    writeText(collection + "/holidays.ics", holidays);
    // The bus address is a socket that does not exist, so this helper cannot reach the session's
    // Akonadi and reads the two files; TZ is set here explicitly.
    HelperProcess vdirHelper {{{"XDG_DATA_HOME", vdir.path.string()}, {"XDG_CONFIG_HOME", vdir.path.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}, {"TZ", "America/Sao_Paulo"}}};
    auto fromVdir = vdirHelper.call("calendar.events", range)["result"];

    // ASSERT, because the indexed reads below need at least two events.
    ASSERT_EQ(fromAkonadi.size(), 10u) << fromAkonadi;
    // Both stores must give the same set of occurrences by title, start, end and all-day flag.
    EXPECT_EQ(occurrences(fromAkonadi), occurrences(fromVdir));
    // Across the change of clock: 09:00 in Berlin is 07:00Z, then 08:00Z.
    EXPECT_EQ(fromAkonadi[0]["start"], "2026-10-19T07:00:00Z");
    EXPECT_EQ(fromAkonadi[1]["start"], "2026-10-26T08:00:00Z");
    EXPECT_EQ(byTitle(fromAkonadi, "Semanal movida")["start"], "2026-11-09T13:00:00Z");
    EXPECT_EQ(byTitle(fromAkonadi, "Zona própria")["start"], "2026-11-03T10:00:00Z");
    EXPECT_EQ(byTitle(fromAkonadi, "Simples")["location"], "Sala 2");
    EXPECT_EQ(byTitle(fromAkonadi, "Viagem")["allDay"], true);
    // Each event carries the title of the collection it came from.
    EXPECT_EQ(byTitle(fromAkonadi, "Proclamação da República")["calendar"], "Feriados");

    auto reminders = helper.call("reminders.list")["result"];
    // The fixture's DUE has no zone: 09:30 on the wall clock comes back as 12:30Z, three hours
    // later, as read in a zone at UTC−3.
    EXPECT_EQ(byTitle(reminders, "Pagar conta")["due"], "2026-11-16T12:30:00Z") << reminders;
    // To-dos of the read-only calendar are listed as well, under its title.
    EXPECT_EQ(byTitle(reminders, "Ler")["list"], "Feriados") << reminders;
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
}

TEST_F(AkonadiStore, WritesReachAkonadiAndTheResourceFile)
{
    auto helper = startHelper();
    // A start with a −03:00 offset and an explicit calendar; 07:00 at −03:00 is 10:00Z, the
    // normalised start checked next.
    auto timed = helper.call("calendar.create", {{"title", "Reunião"}, {"start", "2026-11-15T07:00:00-03:00"},
                                                   {"alertMinutes", 15}, {"calendar", "Trabalho"}})["result"];
    EXPECT_EQ(timed["start"], "2026-11-15T10:00:00Z");
    EXPECT_EQ(timed["calendar"], "Trabalho");
    auto reminder = helper.call("reminders.create", {{"title", "Pagar"}, {"due", "2026-11-16T12:30:00Z"}, {"list", "Trabalho"}})["result"];
    EXPECT_EQ(reminder["due"], "2026-11-16T12:30:00Z");
    // The event as listed must equal the create's answer, member for member.
    EXPECT_EQ(byTitle(helper.call("calendar.events", november)["result"], "Reunião"), timed);

    auto done = helper.call("reminders.complete", {{"id", reminder["id"]}})["result"];
    EXPECT_EQ(done["completed"], true);
    // Completing an already completed reminder succeeds again and stays completed.
    EXPECT_EQ(helper.call("reminders.complete", {{"id", reminder["id"]}})["result"]["completed"], true);
    // The completed list gives back the very object the complete call answered.
    EXPECT_EQ(byTitle(helper.call("reminders.list", {{"completed", true}})["result"], "Pagar"), done);

    // Akonadi's own API sees both, the to-do completed.
    auto stored = items("Trabalho");
    // Flags accumulate over all items, so the order of the client's list does not matter.
    bool meetingSeen = false, reminderCompleted = false;
    for (const auto& item : stored) {
        // Akonadi's stored text holds the start in UTC, 10:00Z, not in the offset form it was
        // given.
        meetingSeen = meetingSeen || (item["summary"] == "Reunião"
            && std::string(item["ical"]).find("DTSTART:20261115T100000Z") != std::string::npos);
        reminderCompleted = reminderCompleted || (item["summary"] == "Pagar" && item["completed"] == true);
    }
    EXPECT_TRUE(meetingSeen) << stored;
    EXPECT_TRUE(reminderCompleted) << stored;

    // And so does the resource's file, once the resource has written it.
    std::string file;
    // Up to 100 reads 100 ms apart, about 10 s, for the resource to write its file; the loop stops
    // early only once both changes are in it.
    for (int attempt = 0; attempt < 100; attempt++) {
        file = readText(akonadi.calendarFile(0));
        if (file.find("Reunião") != std::string::npos && file.find("STATUS:COMPLETED") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Checked after the loop, so a timeout still reports the last file read.
    EXPECT_NE(file.find("SUMMARY:Reunião"), std::string::npos) << file;
    EXPECT_NE(file.find("STATUS:COMPLETED"), std::string::npos) << file;

    // Identifiers are compared, never handed on.
    for (std::string lookalike : {std::string(reminder["id"]) + "/", std::string("akonadi:"), std::string("akonadi:1/../x")})
        EXPECT_EQ(helper.call("reminders.complete", {{"id", lookalike}})["error"]["code"], "not_found") << lookalike;
    // An event's id is no reminder's id: completing it is not_found.
    EXPECT_EQ(helper.call("reminders.complete", {{"id", timed["id"]}})["error"]["code"], "not_found");
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
}

TEST_F(AkonadiStore, AReadOnlyCollectionTakesNothing)
{
    // The read-only file as it was before anything is tried, to show at the end it was never
    // rewritten.
    std::string before = readText(akonadi.calendarFile(1));
    auto helper = startHelper();
    // Creating an event in a named read-only calendar fails as not_found, with a message naming
    // the calendar.
    auto event = helper.call("calendar.create", {{"title", "x"}, {"start", "2026-11-15T10:00:00Z"}, {"calendar", "Feriados"}});
    EXPECT_EQ(event["error"], Json::parse(R"({"code": "not_found", "message": "agenda não encontrada ou sem permissão de escrita: Feriados"})"));
    // Creating a to-do there fails differently, as internal.
    EXPECT_EQ(helper.call("reminders.create", {{"title", "x"}, {"list", "Feriados"}})["error"]["code"], "internal");
    auto read = byTitle(helper.call("reminders.list")["result"], "Ler");
    // Completing the read-only calendar's existing to-do fails as internal too.
    EXPECT_EQ(helper.call("reminders.complete", {{"id", read["id"]}})["error"]["code"], "internal");

    auto stored = items("Feriados");
    // Still only the event and the to-do of `holidays`, neither completed.
    EXPECT_EQ(stored.size(), 2u) << stored;
    for (const auto& item : stored)
        EXPECT_EQ(item["completed"], false) << item;
    // Half a second for a resource write that must not come, before the file is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(readText(akonadi.calendarFile(1)), before);
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
}

TEST_F(AkonadiStore, AnotherClientsChangesShowInTheNextAnswer)
{
    auto helper = startHelper();
    // ASSERT, since the checks below mean nothing if the title were already present.
    ASSERT_EQ(byTitle(helper.call("calendar.events", november)["result"], "De fora"), nullptr);

    // No wait between another client's change and the next request.
    std::string file = akonadi.path("other.ics");
    // One event on 10 November, 15:00 to 16:00Z, inside `november`, under a UID the fixtures do
    // not use.
    writeText(file, "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:other@program\nDTSTAMP:20260101T000000Z\n"
                    "DTSTART:20261110T150000Z\nDTEND:20261110T160000Z\nSUMMARY:De fora\nEND:VEVENT\nEND:VCALENDAR\n");
    // Added through Akonadi's own API, not the helper, and the very next request must show it.
    akonadi.client("create Trabalho " + file);
    EXPECT_NE(byTitle(helper.call("calendar.events", november)["result"], "De fora"), nullptr);
    // The same length of title: neither count nor size tells.
    akonadi.client("rename Trabalho other@program 'De lado'");
    // The next answer must already show the rename: old title gone, new one present.
    auto events = helper.call("calendar.events", november)["result"];
    EXPECT_EQ(byTitle(events, "De fora"), nullptr) << events;
    EXPECT_NE(byTitle(events, "De lado"), nullptr) << events;
    // A deletion through the client must also leave the next answer at once.
    akonadi.client("delete Trabalho other@program");
    EXPECT_EQ(byTitle(helper.call("calendar.events", november)["result"], "De lado"), nullptr);
    // A deletion and a creation together keep the count.
    akonadi.client("delete Trabalho plain@fixture");
    // "De fora" comes back after plain@fixture is deleted; that fixture event, titled "Simples",
    // must then be gone from the answer.
    akonadi.client("create Trabalho " + file);
    events = helper.call("calendar.events", november)["result"];
    EXPECT_EQ(byTitle(events, "Simples"), nullptr) << events;
    EXPECT_NE(byTitle(events, "De fora"), nullptr) << events;

    // A completion starts from the item as Akonadi holds it: another
    // client's change made after the helper listed it survives.
    auto bill = byTitle(helper.call("reminders.list")["result"], "Pagar conta");
    // Renamed after the helper listed the to-do, so the helper's listed copy is out of date.
    akonadi.client("rename Trabalho bill@fixture 'Pagar a conta'");
    // The answer carries the new title, so the completion was built on the item Akonadi held, not
    // on the listed copy.
    auto done = helper.call("reminders.complete", {{"id", bill["id"]}})["result"];
    EXPECT_EQ(done["title"], "Pagar a conta");
    EXPECT_EQ(done["completed"], true);
    // And Akonadi itself holds the to-do completed.
    for (const auto& item : items("Trabalho")) {
        if (item["uid"] == "bill@fixture")
            EXPECT_EQ(item["completed"], true) << item;
    }
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
}

namespace {

// Runs `method` and says how long it took.
std::pair<Json, std::chrono::milliseconds> timedCall(HelperProcess& helper, const std::string& method, const Json& params)
{
    // steady_clock, which system clock changes cannot move.
    auto started = std::chrono::steady_clock::now();
    auto answer = helper.call(method, params);
    return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

// The answer once Akonadi serves again.
Json whenServing(HelperProcess& helper, const Json& params)
{
    // If Akonadi never serves again, the last error answer is returned, so the caller's comparison
    // fails.
    Json answer;
    // 40 tries 250 ms apart, roughly 10 s.
    for (int attempt = 0; attempt < 40; attempt++) {
        answer = helper.call("calendar.events", params);
        if (answer.contains("result"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return answer;
}

}

TEST_F(AkonadiStore, AServerStoppedKilledOrFrozenGivesAnErrorInABoundedWait)
{
    auto helper = startHelper();
    auto before = helper.call("calendar.events", november)["result"];
    // ASSERT on the count, so every comparison after a fault starts from a known answer.
    ASSERT_EQ(before.size(), 8u) << before;
    // A recording where the test services run PulseAudio goes on through
    // every fault.
    bool recording = std::getenv("PULSE_SERVER") != nullptr;
    // Taken before the faults, to set the recorded duration against wall time at the end.
    auto recordingStarted = std::chrono::steady_clock::now();
    if (recording) {
        // Recording only where PULSE_SERVER is set.
        ASSERT_TRUE(helper.call("recording.start", {{"path", akonadi.path("rec.wav")}}).contains("result"));
    }

    // Frozen: the server, then its control process.
    for (const char* frozen : {"akonadiserver", "akonadi_control"}) {
        // Every process of that name gets SIGSTOP: it stays alive but answers nothing.
        auto pids = akonadi.processes(frozen);
        ASSERT_FALSE(pids.empty()) << frozen;
        for (pid_t pid : pids)
            ::kill(pid, SIGSTOP);
        // A read and then a write, each timed while the process is frozen.
        auto [answer, waited] = timedCall(helper, "calendar.events", november);
        auto [create, createWaited] = timedCall(helper, "calendar.create", {{"title", "Parado"}, {"start", "2026-11-15T10:00:00Z"}});
        // The helper still answers requests that do not touch Akonadi.
        EXPECT_TRUE(helper.call("ping").contains("result"));
        // Resumed before the checks, so whenServing below can get an answer.
        for (pid_t pid : pids)
            ::kill(pid, SIGCONT);
        EXPECT_EQ(answer["error"]["code"], "internal") << frozen << answer;
        // The error message names the calendar that failed to answer.
        EXPECT_NE(std::string(answer["error"]["message"]).find("Trabalho"), std::string::npos) << answer;
        // A read gives up after 10 s at the latest.
        EXPECT_LT(waited, std::chrono::seconds(12)) << frozen;
        EXPECT_EQ(create["error"]["code"], "internal") << frozen << create;
        // Writes are held to a tighter limit than reads: under 6 s.
        EXPECT_LT(createWaited, std::chrono::seconds(6)) << frozen;
        // Once resumed, the same eight events as before.
        EXPECT_EQ(whenServing(helper, november)["result"], before) << frozen;
    }
    // A write answered as failed never happens later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The "Parado" create answered as failed must not appear after the server resumed; the
    // client's answers use "summary".
    EXPECT_EQ(byTitle(items("Trabalho"), "Parado", "summary"), nullptr);

    // Killed: its control process starts it again.
    for (pid_t pid : akonadi.processes("akonadiserver"))
        ::kill(pid, SIGKILL);
    // After a SIGKILL of the server, reads come back with the same answer.
    EXPECT_EQ(whenServing(helper, november)["result"], before);

    // Stopped where nothing may start it again, then startable.
    akonadi.setStartable(false);
    // setStartable(false) comes first, so nothing may start Akonadi again after the stop.
    akonadi.stop();
    auto [stopped, waited] = timedCall(helper, "calendar.events", november);
    EXPECT_EQ(stopped["error"]["code"], "internal") << stopped;
    // Even with nothing able to start Akonadi, the error comes within 6 s.
    EXPECT_LT(waited, std::chrono::seconds(6));
    // Allowed again: the same helper must then get Akonadi serving.
    akonadi.setStartable(true);
    EXPECT_EQ(whenServing(helper, november)["result"], before);

    // The bus gone.
    akonadi.endBus();
    // With the session bus ended, even listing calendars fails as internal within 6 s.
    auto [gone, goneWaited] = timedCall(helper, "calendar.calendars", Json::object());
    EXPECT_EQ(gone["error"]["code"], "internal") << gone;
    EXPECT_LT(goneWaited, std::chrono::seconds(6));
    if (recording) {
        auto recorded = std::chrono::steady_clock::now() - recordingStarted;
        // The recording is still going after every fault.
        EXPECT_EQ(helper.call("recording.status")["result"]["state"], "recording");
        auto stopped = helper.call("recording.stop");
        // A missing result counts as 0 ms, so the check below fails.
        int64_t durationMs = stopped.contains("result") ? stopped["result"]["durationMs"].get<int64_t>() : 0;
        // At least half the wall time since the recording started must have been recorded.
        EXPECT_GT(durationMs, std::chrono::duration_cast<std::chrono::milliseconds>(recorded).count() / 2) << stopped;
    }
    // Exit 0 and empty stderr despite every fault.
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
}

TEST_F(AkonadiStore, StartsAStoppedAkonadiOnDemandAndLetsTheHostSeeEndOfFile)
{
    akonadi.stop();
    // ASSERT that no akonadi process is found, so the helper's request below is what starts one.
    ASSERT_TRUE(akonadi.processes("akonadi").empty());
    // A user whose first-run set-up never ran: the helper runs none either.
    std::filesystem::remove(akonadi.configPath("akonadi-firstrunrc"));
    // The agent configuration as it is now, to show later no agent was added or changed.
    std::string agents = readText(akonadi.configPath("akonadi/agentsrc"));
    auto helper = startHelper();
    auto calendars = helper.call("calendar.calendars")["result"];
    // Two calendars answered, so the helper got Akonadi started and serving.
    ASSERT_EQ(calendars.size(), 2u) << calendars;
    // The control process now runs.
    EXPECT_FALSE(akonadi.processes("akonadi_control").empty());
    // Akonadi keeps running; the helper's output still ends with its input.
    auto started = std::chrono::steady_clock::now();
    // Allowed up to 10 s, the helper must still end in under 5 s while Akonadi keeps running.
    EXPECT_EQ(helper.finish(std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(helper.errorOutput(), "");
    // Akonadi stays up after the helper has exited.
    EXPECT_FALSE(akonadi.processes("akonadi_control").empty());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Three seconds on, the agent configuration is unchanged, so no first-run set-up took place.
    EXPECT_EQ(readText(akonadi.configPath("akonadi/agentsrc")), agents);
}

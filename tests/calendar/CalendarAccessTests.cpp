/*
 * Drives the calendar and reminder access methods through call on the fixture's fake store. Each
 * test sets statuses or prompt answers, calls a method, and checks the result, the error code and
 * message, and what the store recorded. Together they pin down how statuses are named, which kinds
 * requestAccess prompts for, that guarded methods refuse every status except full access before
 * any read, and which methods prompt when access is undecided.
 */
#include "calendar/CalendarTestSupport.h"

using namespace tarvio;
using namespace tarvio::testing;

namespace {

// Messages expected from methods that refuse without prompting.
const std::string eventsRefused = "sem acesso completo a calendário; chame calendar.requestAccess";
const std::string remindersRefused = "sem acesso completo a lembretes; chame calendar.requestAccess";
// The fake store knows no cause; the real one names its folder (below).
const std::string settingsRefused = "sem acesso completo ao calendário";

// Valid parameters, so any failure in these calls can come only from the access guard.
const Json validEvents = {{"from", "2026-11-15T00:00:00Z"}, {"to", "2026-11-16T00:00:00Z"}};
const Json validCreate = {{"title", "Reunião"}, {"start", "2026-11-15T10:00:00Z"}};

}

using CalendarAccess = CalendarMethodsTest;

TEST_F(CalendarAccess, AuthStatusNamesEveryStatus)
{
    // Codes 0 to 5 plus the out-of-range -1; both 5 and -1 are named unknown.
    for (auto [status, name] : std::vector<std::pair<int, std::string>> {{0, "notDetermined"}, {1, "restricted"},
             {2, "denied"}, {3, "fullAccess"}, {4, "writeOnly"}, {5, "unknown"}, {-1, "unknown"}}) {
        // Each code is tried on one kind while the other is held at 3, the code named fullAccess.
        store.status[EntityKind::events] = status;
        store.status[EntityKind::reminders] = 3;
        EXPECT_EQ(call("calendar.authStatus", {{"x", 1}}).result, (Json {{"events", name}, {"reminders", "fullAccess"}}));
        store.status[EntityKind::events] = 3;
        store.status[EntityKind::reminders] = status;
        EXPECT_EQ(call("calendar.authStatus").result, (Json {{"events", "fullAccess"}, {"reminders", name}}));
    }
    // Reading statuses never prompts.
    EXPECT_TRUE(store.prompts.empty());
}

TEST_F(CalendarAccess, RequestAccessAsksForTheKindsNamed)
{
    struct Case {
        Json params;
        std::vector<EntityKind> asked;
    };
    // A missing kind and the non-string 5 are both treated as asking for both kinds.
    for (const auto& [params, asked] : std::vector<Case> {
             {Json::object(), {EntityKind::events, EntityKind::reminders}},
             {{{"kind", 5}}, {EntityKind::events, EntityKind::reminders}},
             {{{"kind", "both"}}, {EntityKind::events, EntityKind::reminders}},
             {{{"kind", "events"}}, {EntityKind::events}},
             {{{"kind", "reminders"}}, {EntityKind::reminders}},
         }) {
        store.prompts.clear();
        auto outcome = call("calendar.requestAccess", params);
        EXPECT_EQ(store.prompts, asked) << params;
        // The result holds one entry per kind asked, and no others.
        EXPECT_EQ(outcome.result.size(), asked.size()) << params;
        for (auto kind : asked) {
            const char* name = kind == EntityKind::events ? "events" : "reminders";
            EXPECT_EQ(outcome.result[name], (Json {{"granted", true}, {"error", nullptr}})) << params;
        }
    }
}

TEST_F(CalendarAccess, RequestAccessRefusesOtherKinds)
{
    // Matching is exact: empty, differently cased, space-prefixed and unknown names are all
    // refused.
    for (Json kind : {Json(""), Json("Events"), Json(" both"), Json("all")}) {
        auto outcome = call("calendar.requestAccess", {{"kind", kind}});
        EXPECT_EQ(outcome.code, "invalid_params");
        EXPECT_EQ(outcome.message, "kind deve ser events, reminders ou both");
    }
    EXPECT_TRUE(store.prompts.empty());
}

TEST_F(CalendarAccess, RefusalIsReportedAndTheSecondKindStillAsked)
{
    // Events are refused, yet reminders are still asked, and the prompt's own error text reaches
    // the result here.
    store.answer[EntityKind::events] = {false, "O usuário recusou"};
    auto outcome = call("calendar.requestAccess");
    EXPECT_EQ(outcome.result["events"], (Json {{"granted", false}, {"error", "O usuário recusou"}}));
    EXPECT_EQ(outcome.result["reminders"], (Json {{"granted", true}, {"error", nullptr}}));
    EXPECT_EQ(store.prompts.size(), 2u);
}

TEST_F(CalendarAccess, EveryGuardRefusesEachStatusButFullAccess)
{
    struct Guarded {
        std::string method;
        Json params;
        EntityKind kind;
        std::string message;
    };
    std::vector<Guarded> methods {
        {"calendar.events", validEvents, EntityKind::events, eventsRefused},
        {"calendar.calendars", {}, EntityKind::events, settingsRefused},
        {"calendar.create", validCreate, EntityKind::events, settingsRefused},
        {"reminders.list", {}, EntityKind::reminders, remindersRefused},
        {"reminders.create", {{"title", "Pão"}}, EntityKind::reminders, remindersRefused},
        {"reminders.complete", {{"id", "x"}}, EntityKind::reminders, remindersRefused},
    };
    // 1, 2, 4 and the out-of-range 9; 0 is left out because some guards prompt on it.
    for (int status : {1, 2, 4, 9}) {
        for (const auto& guarded : methods) {
            store.status[guarded.kind] = status;
            // Cleared per call, so a nonzero count would mean the store was read before the
            // refusal.
            store.storeReads = 0;
            auto outcome = call(guarded.method, guarded.params);
            EXPECT_EQ(outcome.code, "permission_denied") << guarded.method << " " << status;
            EXPECT_EQ(outcome.message, guarded.message) << guarded.method << " " << status;
            EXPECT_EQ(store.storeReads, 0) << guarded.method;
            // Restored so the next method's guard is the only one refusing.
            store.status[guarded.kind] = 3;
        }
    }
    EXPECT_TRUE(store.prompts.empty());
    EXPECT_TRUE(store.savedEvents.empty());
}

TEST_F(CalendarAccess, UndecidedEventsPromptOnlyWhereTheMethodMayAsk)
{
    // requireFull never asks.
    store.status[EntityKind::events] = 0;
    EXPECT_EQ(call("calendar.events", validEvents).message, eventsRefused);
    store.status[EntityKind::reminders] = 0;
    EXPECT_EQ(call("reminders.list").message, remindersRefused);
    EXPECT_TRUE(store.prompts.empty());

    // ensureEventAccess asks once and goes on when granted...
    auto listed = call("calendar.calendars");
    EXPECT_EQ(listed.code, "");
    EXPECT_EQ(listed.result.size(), 3u);
    EXPECT_EQ(store.prompts, std::vector<EntityKind> {EntityKind::events});

    // ...and fails with the Settings message when refused; the prompt's error text is dropped.
    for (const std::string method : {"calendar.calendars", "calendar.create"}) {
        // The fake turns a refused undecided status into denied, so it is reset for each method to
        // prompt again.
        store.status[EntityKind::events] = 0;
        store.answer[EntityKind::events] = {false, "recusado"};
        store.prompts.clear();
        auto outcome = call(method, validCreate);
        EXPECT_EQ(outcome.code, "permission_denied");
        EXPECT_EQ(outcome.message, settingsRefused);
        EXPECT_EQ(store.prompts.size(), 1u);
    }
    EXPECT_TRUE(store.savedEvents.empty());
}

TEST_F(CalendarAccess, TheStoresCauseFollowsTheRefusal)
{
    store.status[EntityKind::events] = 2;
    store.problem = "a pasta /home/ana/.local/share/tarvio/calendars não pode ser lida";
    auto outcome = call("calendar.calendars");
    EXPECT_EQ(outcome.code, "permission_denied");
    // The store's cause is appended after the refusal text, separated by a semicolon and a space.
    EXPECT_EQ(outcome.message, "sem acesso completo ao calendário; " + *store.problem);
}

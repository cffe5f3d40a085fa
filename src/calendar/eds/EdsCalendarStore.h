#pragma once

#include "calendar/CalendarStore.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct _GMainContext;

namespace tarvio {

// The user's calendars and task lists in Evolution Data Server, over the
// session bus. Calendars are the enabled calendar sources, reminder lists the
// enabled task lists. What each source holds is copied once and copied again
// whenever the backend's revision has moved when a request arrives, so that
// every answer holds each change completed before it, whoever made it.
//
// Every call on EDS is bounded: a bus or factory that stops answering makes
// the request fail (StoreError), never hang, and never answer for a source
// it could not read. A write answered as failed is undone if EDS carries it
// out later. A bus that ends never ends the helper: the next request
// connects again.
//
// Identifiers: "eds:" + source uid + "/" + item uid, with "%" and "/" of
// both escaped, so they never collide with another store's and name one item.
//
// Use from one thread only: the store owns a main context of its own that it
// runs while a call is in progress.
class EdsCalendarStore final : public CalendarStore {
public:
    // None when no session bus is there or EDS's source registry does not
    // answer within `wait`.
    static std::unique_ptr<EdsCalendarStore> connect(std::chrono::milliseconds wait);
    ~EdsCalendarStore() override;

    int authorizationStatus(EntityKind kind) override;
    void requestFullAccess(EntityKind kind, AccessCompletion completion) override;
    std::vector<Calendar> calendars(EntityKind kind) override;
    std::optional<Calendar> defaultCalendar(EntityKind kind) override;
    std::vector<Event> events(Instant from, Instant to) override;
    void forEachEvent(Instant from, Instant to, const std::function<void(const Event&)>& visit) override;
    void fetchReminders(ReminderQuery query, RemindersCompletion completion) override;
    std::optional<Reminder> reminder(const std::string& identifier) override;
    Event saveEvent(const NewEvent& event) override;
    Reminder saveReminder(const NewReminder& reminder) override;
    Reminder completeReminder(const Reminder& reminder) override;

    struct State;

private:
    EdsCalendarStore(std::unique_ptr<State> state, std::chrono::milliseconds wait);
    // The connection, made again when the bus it was on has closed.
    State& live();

    std::unique_ptr<State> state;
    std::chrono::milliseconds wait;
    // Contexts of connections whose bus closed (GMainContext).
    std::vector<::_GMainContext*> retired;
};

// GLib's and EDS's log messages go nowhere: the helper writes nothing to
// standard error.
void silenceGlibLogs();

}

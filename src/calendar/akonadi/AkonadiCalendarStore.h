#pragma once

#include "calendar/CalendarStore.h"

#include <chrono>
#include <memory>

namespace tarvio {

// The user's calendars and to-do lists in KDE's Akonadi: event calendars are
// the collections whose content types include events, lists those that
// include to-dos. Each item's payload is read as iCalendar by the same core
// as the other stores; items that share a UID (a series and its moved
// occurrences) are read together.
//
// Every answer reflects what Akonadi holds when the request arrives: each
// call first looks at every collection of its kind (item count, items
// changed since the last look, and the list of items when the count does not
// add up). Writes start from the item as Akonadi holds it and carry its
// revision. Every call on Akonadi is bounded: a server that is stopped,
// frozen or gone makes the call fail (StoreError), never hang.
//
// Identifiers: "akonadi:" + collection id + "/" + item UID (with "%" and "/"
// escaped), so they name one item and survive a restart of the helper.
//
// Qt lives on the thread that connects: use the store from that thread only.
class AkonadiCalendarStore final : public CalendarStore {
public:
    // None when Akonadi is neither set up for this user nor running, or the
    // session bus does not answer within `wait`.
    static std::unique_ptr<AkonadiCalendarStore> connect(std::chrono::milliseconds wait);
    ~AkonadiCalendarStore() override;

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
    explicit AkonadiCalendarStore(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}

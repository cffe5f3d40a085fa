#pragma once

#include "calendar/akonadi/QtRuntime.h"

#include <Akonadi/Collection>
#include <Akonadi/Item>

#include <QDateTime>

#include <functional>
#include <optional>
#include <stdexcept>

namespace Akonadi {
class Session;
}

namespace tarvio::akonadi {

// The content types of calendar items (KCalendarCore's Event and Todo).
inline const char* const eventMimeType = "application/x-vnd.akonadi.calendar.event";
inline const char* const todoMimeType = "application/x-vnd.akonadi.calendar.todo";

// A job that failed, or ran past its deadline (the session must then be
// dropped: only that ends a job the server may still carry out).
struct JobFailure : std::runtime_error {
    JobFailure(const std::string& what, bool timedOut, bool conflict)
        : std::runtime_error(what), timedOut(timedOut), conflict(conflict) { }
    bool timedOut;
    bool conflict; // a modify from a revision that is no longer current
};

// Each runs one job on `session` until it ends or `deadline`, and throws
// JobFailure when it does not succeed.

// Every collection that holds events or to-dos, with its statistics.
Akonadi::Collection::List fetchCollections(Akonadi::Session* session, Clock::time_point deadline);

struct ItemFetch {
    bool payload = false;
    std::optional<QDateTime> changedSince;
    // Takes each batch as it arrives; otherwise the items are returned.
    std::function<void(const Akonadi::Item::List&)> batch;
};
Akonadi::Item::List fetchItems(const Akonadi::Collection& collection, const ItemFetch& fetch, Akonadi::Session* session,
    Clock::time_point deadline);
Akonadi::Item::List fetchItems(const Akonadi::Item::List& items, const ItemFetch& fetch, Akonadi::Session* session,
    Clock::time_point deadline);

Akonadi::Item createItem(const Akonadi::Item& item, const Akonadi::Collection& collection, Akonadi::Session* session,
    Clock::time_point deadline);
// Carries the item's revision: a stale one fails with `conflict`.
Akonadi::Item modifyItem(const Akonadi::Item& item, Akonadi::Session* session, Clock::time_point deadline);
void deleteItem(const Akonadi::Item::List& items, Akonadi::Session* session, Clock::time_point deadline);

}

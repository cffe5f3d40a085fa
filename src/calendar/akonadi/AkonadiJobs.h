#pragma once

#include "calendar/akonadi/QtRuntime.h"

#include <Akonadi/Collection>
#include <Akonadi/Item>

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class KJob;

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

// Jobs on different sessions, which the server serves side by side, and the
// pings of Akonadi's services, waited for together: a request's look at the
// server costs its slowest part, not the sum.
class JobBatch {
public:
    JobBatch();
    ~JobBatch();
    JobBatch(const JobBatch&) = delete;
    JobBatch& operator=(const JobBatch&) = delete;

    // The job's number; `collect` reads its results while it still exists.
    size_t add(KJob* job, std::function<void(KJob*)> collect = {});
    // Pings both services, each answer awaited for at most `wait`.
    void ping(std::chrono::milliseconds wait);
    // Runs Qt's events until everything has ended, a ping has failed, or
    // `deadline`.
    void run(Clock::time_point deadline);
    // Whether both services answered (or none was pinged).
    bool answered() const;
    // Throws JobFailure unless job `index` succeeded.
    void check(size_t index) const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// Each runs one job on `session` until it ends or `deadline`, and throws
// JobFailure when it does not succeed; the forms that take a batch add the
// job to it, to be read once it has run.

// Every collection that holds events or to-dos, with its statistics.
Akonadi::Collection::List fetchCollections(Akonadi::Session* session, Clock::time_point deadline);
size_t fetchCollections(JobBatch& batch, Akonadi::Session* session, Akonadi::Collection::List& collections);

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
size_t fetchItems(JobBatch& batch, const Akonadi::Collection& collection, const ItemFetch& fetch, Akonadi::Session* session,
    Akonadi::Item::List& items);

Akonadi::Item createItem(const Akonadi::Item& item, const Akonadi::Collection& collection, Akonadi::Session* session,
    Clock::time_point deadline);
// Carries the item's revision: a stale one fails with `conflict`.
Akonadi::Item modifyItem(const Akonadi::Item& item, Akonadi::Session* session, Clock::time_point deadline);
void deleteItem(const Akonadi::Item::List& items, Akonadi::Session* session, Clock::time_point deadline);

}

/*
 * Runs Akonadi jobs and pings to completion under a deadline by spinning a local Qt event loop, so
 * that callers get plain return values or a JobFailure. A JobBatch records one outcome per added
 * job, counts what is still pending, and quits its loop when the count reaches zero, a ping fails,
 * or a timer fires. The expected order is add or ping, then run, then check or answered. The free
 * functions either wrap one job in a throwaway batch or add it to a caller's batch, with prepare
 * setting what item fetches ask for.
 */
#include "calendar/akonadi/AkonadiJobs.h"

#include <Akonadi/CollectionFetchJob>
#include <Akonadi/CollectionFetchScope>
#include <Akonadi/ItemCreateJob>
#include <Akonadi/ItemDeleteJob>
#include <Akonadi/ItemFetchJob>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/ItemModifyJob>
#include <Akonadi/Session>

#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QTimer>

namespace tarvio::akonadi {

// Lambdas reach this state through a raw pointer, so the pointer stays valid only while the owning
// JobBatch lives.
struct JobBatch::State {
    // Outcomes default to unfinished, and check reads an unfinished outcome as a timeout.
    struct Outcome {
        bool finished = false;
        int error = 0;
        QString text;
    };
    QEventLoop loop;
    std::vector<Outcome> outcomes;
    // These connections are kept so the destructor can cut jobs that outlive the batch.
    std::vector<QMetaObject::Connection> connections;
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> pings;
    // Counts jobs plus pings not yet ended; reaching zero is what ends the loop early.
    int pending = 0;
    bool pingFailed = false;

    void ended()
    {
        // With two jobs the count goes 2, 1, 0, and only the last end quits the loop.
        if (--pending == 0)
            loop.quit();
    }
};

JobBatch::JobBatch() : state(std::make_unique<State>()) { }

JobBatch::~JobBatch()
{
    // Jobs left running (dropped with their session) call into nothing here.
    for (const auto& connection : state->connections)
        QObject::disconnect(connection);
}

size_t JobBatch::add(KJob* job, std::function<void(KJob*)> collect)
{
    // The lambda looks its outcome up by index each time, not by reference, so a later
    // emplace_back that reallocates outcomes leaves it correct.
    size_t index = state->outcomes.size();
    state->outcomes.emplace_back();
    state->pending++;
    auto* batch = state.get();
    // The loop is the context object, so the connection also dies with the batch; collect runs
    // only for a job that succeeded.
    state->connections.push_back(QObject::connect(job, &KJob::result, &state->loop, [batch, index, collect](KJob* ended) {
        auto& outcome = batch->outcomes[index];
        outcome.finished = true;
        outcome.error = ended->error();
        outcome.text = ended->errorString();
        if (!outcome.error && collect)
            collect(ended);
        batch->ended();
    }));
    return index;
}

void JobBatch::ping(std::chrono::milliseconds wait)
{
    auto* batch = state.get();
    auto calls = pingAkonadi(wait);
    // Getting no calls back counts as a failed ping, so run returns at once.
    if (calls.empty())
        state->pingFailed = true;
    for (auto call : calls) {
        state->pending++;
        auto& watcher = state->pings.emplace_back(std::make_unique<QDBusPendingCallWatcher>(call));
        QObject::connect(watcher.get(), &QDBusPendingCallWatcher::finished, &state->loop, [batch](QDBusPendingCallWatcher* done) {
            // A service that does not answer fails the whole look at once.
            if (done->isError()) {
                batch->pingFailed = true;
                // Quits without decrementing pending, so jobs still running are left unfinished
                // and check reports them as timed out.
                batch->loop.quit();
                return;
            }
            batch->ended();
        });
    }
}

void JobBatch::run(Clock::time_point deadline)
{
    // With nothing pending or a ping already failed, no loop runs and outcomes stay as they are.
    if (state->pending <= 0 || state->pingFailed)
        return;
    // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait instead of 0, which would skip
    // the loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &state->loop, &QEventLoop::quit);
    timer.start(static_cast<int>(left));
    // Returns on whichever comes first: the last end, a failed ping, or the timer; the timer is
    // local, so it cannot fire into a later run.
    state->loop.exec();
}

bool JobBatch::answered() const
{
    if (state->pingFailed)
        return false;
    for (const auto& ping : state->pings) {
        // A ping still unfinished at the deadline counts the same as one that answered with an
        // error.
        if (!ping->isFinished() || ping->isError())
            return false;
    }
    return true;
}

void JobBatch::check(size_t index) const
{
    const auto& outcome = state->outcomes.at(index);
    // Sets timedOut so the caller knows the session must be dropped.
    if (!outcome.finished)
        throw JobFailure("o Akonadi não respondeu a tempo", true, false);
    if (outcome.error) {
        std::string message = outcome.text.toStdString();
        // An empty error text is replaced with a fixed message, and conflict is set only when the
        // text contains the marker.
        throw JobFailure(message.empty() ? "erro do Akonadi" : message, false, outcome.text.contains(QLatin1String("LLCONFLICT")));
    }
}

namespace {

// Runs `job` to its end or the deadline; `collect` reads its results while
// the job still exists.
void run(KJob* job, Clock::time_point deadline, const std::function<void(KJob*)>& collect = {})
{
    // If check throws, unwinding destroys the batch, and its destructor disconnects a job still
    // running.
    JobBatch batch;
    size_t index = batch.add(job, collect);
    batch.run(deadline);
    batch.check(index);
}

void prepare(Akonadi::ItemFetchJob* job, const ItemFetch& fetch)
{
    auto& scope = job->fetchScope();
    scope.fetchFullPayload(fetch.payload);
    scope.setFetchModificationTime(true);
    // Only the payload, when asked for, and the modification time are fetched; every other part is
    // turned off.
    scope.setFetchRemoteIdentification(false);
    scope.setFetchGid(false);
    scope.setFetchTags(false);
    scope.setFetchVirtualReferences(false);
    scope.setFetchRelations(false);
    scope.setAncestorRetrieval(Akonadi::ItemFetchScope::None);
    // What the resource has not handed to the server yet is no reason to fail.
    scope.setIgnoreRetrievalErrors(true);
    if (fetch.changedSince)
        scope.setFetchChangedSince(*fetch.changedSince);
    // Ids and revisions are the server's own: asking the resource for nothing
    // spares a look at every item's parts.
    if (!fetch.payload)
        scope.setCacheOnly(true);
    // In batch mode, items reach the callback through itemsReceived, with the job as context so
    // the connection ends with the job.
    if (fetch.batch) {
        job->setDeliveryOption(Akonadi::ItemFetchJob::EmitItemsInBatches);
        QObject::connect(job, &Akonadi::ItemFetchJob::itemsReceived, job, [batch = fetch.batch](const Akonadi::Item::List& items) {
            batch(items);
        });
    }
}

Akonadi::Item::List runFetch(Akonadi::ItemFetchJob* job, const ItemFetch& fetch, Clock::time_point deadline)
{
    prepare(job, fetch);
    Akonadi::Item::List items;
    run(job, deadline, [&](KJob* ended) {
        // When a batch callback is set, the returned list stays empty and the items go only to the
        // callback.
        if (!fetch.batch)
            items = static_cast<Akonadi::ItemFetchJob*>(ended)->items();
    });
    return items;
}

Akonadi::CollectionFetchJob* collectionsJob(Akonadi::Session* session)
{
    // Walks every collection below the root, keeps only those whose content types include events
    // or to-dos, and asks for statistics so item counts are known.
    auto* job = new Akonadi::CollectionFetchJob(Akonadi::Collection::root(), Akonadi::CollectionFetchJob::Recursive, session);
    auto& scope = job->fetchScope();
    scope.setContentMimeTypes({QString::fromLatin1(eventMimeType), QString::fromLatin1(todoMimeType)});
    scope.setIncludeStatistics(true);
    // Lists collections without filtering them by their enabled or subscribed state.
    scope.setListFilter(Akonadi::CollectionFetchScope::NoFilter);
    scope.setAncestorRetrieval(Akonadi::CollectionFetchScope::None);
    return job;
}

}

Akonadi::Collection::List fetchCollections(Akonadi::Session* session, Clock::time_point deadline)
{
    Akonadi::Collection::List collections;
    JobBatch batch;
    size_t index = fetchCollections(batch, session, collections);
    batch.run(deadline);
    batch.check(index);
    return collections;
}

size_t fetchCollections(JobBatch& batch, Akonadi::Session* session, Akonadi::Collection::List& collections)
{
    return batch.add(collectionsJob(session),
        [&collections](KJob* ended) { collections = static_cast<Akonadi::CollectionFetchJob*>(ended)->collections(); });
}

Akonadi::Item::List fetchItems(const Akonadi::Collection& collection, const ItemFetch& fetch, Akonadi::Session* session,
    Clock::time_point deadline)
{
    return runFetch(new Akonadi::ItemFetchJob(collection, session), fetch, deadline);
}

Akonadi::Item::List fetchItems(const Akonadi::Item::List& items, const ItemFetch& fetch, Akonadi::Session* session,
    Clock::time_point deadline)
{
    return runFetch(new Akonadi::ItemFetchJob(items, session), fetch, deadline);
}

size_t fetchItems(JobBatch& batch, const Akonadi::Collection& collection, const ItemFetch& fetch, Akonadi::Session* session,
    Akonadi::Item::List& items)
{
    auto* job = new Akonadi::ItemFetchJob(collection, session);
    prepare(job, fetch);
    // Whether to keep items is decided when the job is added; the items reference must outlive the
    // batch's run.
    return batch.add(job, [&items, keep = !fetch.batch](KJob* ended) {
        if (keep)
            items = static_cast<Akonadi::ItemFetchJob*>(ended)->items();
    });
}

Akonadi::Item createItem(const Akonadi::Item& item, const Akonadi::Collection& collection, Akonadi::Session* session,
    Clock::time_point deadline)
{
    auto* job = new Akonadi::ItemCreateJob(item, collection, session);
    Akonadi::Item created;
    // A created item is returned only after check has confirmed success; otherwise JobFailure is
    // thrown instead.
    run(job, deadline, [&](KJob* ended) { created = static_cast<Akonadi::ItemCreateJob*>(ended)->item(); });
    return created;
}

Akonadi::Item modifyItem(const Akonadi::Item& item, Akonadi::Session* session, Clock::time_point deadline)
{
    auto* job = new Akonadi::ItemModifyJob(item, session);
    Akonadi::Item modified;
    run(job, deadline, [&](KJob* ended) { modified = static_cast<Akonadi::ItemModifyJob*>(ended)->item(); });
    return modified;
}

void deleteItem(const Akonadi::Item::List& items, Akonadi::Session* session, Clock::time_point deadline)
{
    run(new Akonadi::ItemDeleteJob(items, session), deadline);
}

}

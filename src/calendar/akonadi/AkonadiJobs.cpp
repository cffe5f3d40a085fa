#include "calendar/akonadi/AkonadiJobs.h"

#include <Akonadi/CollectionFetchJob>
#include <Akonadi/CollectionFetchScope>
#include <Akonadi/ItemCreateJob>
#include <Akonadi/ItemDeleteJob>
#include <Akonadi/ItemFetchJob>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/ItemModifyJob>
#include <Akonadi/Session>

#include <QEventLoop>
#include <QTimer>

namespace tarvio::akonadi {

namespace {

// Runs `job` to its end or the deadline; `collect` reads its results while
// the job still exists.
void run(KJob* job, Clock::time_point deadline, const std::function<void(KJob*)>& collect = {})
{
    bool finished = false;
    int error = 0;
    QString text;
    QEventLoop loop;
    auto connection = QObject::connect(job, &KJob::result, &loop, [&](KJob* ended) {
        finished = true;
        error = ended->error();
        text = ended->errorString();
        if (!error && collect)
            collect(ended);
        loop.quit();
    });
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(static_cast<int>(left));
        loop.exec();
    }
    if (!finished) {
        QObject::disconnect(connection);
        throw JobFailure("o Akonadi não respondeu a tempo", true, false);
    }
    if (error) {
        std::string message = text.toStdString();
        throw JobFailure(message.empty() ? "erro do Akonadi" : message, false, text.contains(QLatin1String("LLCONFLICT")));
    }
}

void prepare(Akonadi::ItemFetchJob* job, const ItemFetch& fetch)
{
    auto& scope = job->fetchScope();
    scope.fetchFullPayload(fetch.payload);
    scope.setFetchModificationTime(true);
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
        if (!fetch.batch)
            items = static_cast<Akonadi::ItemFetchJob*>(ended)->items();
    });
    return items;
}

}

Akonadi::Collection::List fetchCollections(Akonadi::Session* session, Clock::time_point deadline)
{
    auto* job = new Akonadi::CollectionFetchJob(Akonadi::Collection::root(), Akonadi::CollectionFetchJob::Recursive, session);
    auto& scope = job->fetchScope();
    scope.setContentMimeTypes({QString::fromLatin1(eventMimeType), QString::fromLatin1(todoMimeType)});
    scope.setIncludeStatistics(true);
    scope.setListFilter(Akonadi::CollectionFetchScope::NoFilter);
    scope.setAncestorRetrieval(Akonadi::CollectionFetchScope::None);
    Akonadi::Collection::List collections;
    run(job, deadline, [&](KJob* ended) { collections = static_cast<Akonadi::CollectionFetchJob*>(ended)->collections(); });
    return collections;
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

Akonadi::Item createItem(const Akonadi::Item& item, const Akonadi::Collection& collection, Akonadi::Session* session,
    Clock::time_point deadline)
{
    auto* job = new Akonadi::ItemCreateJob(item, collection, session);
    Akonadi::Item created;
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

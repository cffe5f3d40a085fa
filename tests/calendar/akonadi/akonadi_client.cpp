// A small client of Akonadi's own API, the second opinion of the Akonadi
// tests and benchmark. Commands (collections are named by display name):
//   collections                       [{"id", "name", "rights", "mimeTypes", "count"}]
//   items NAME                        [{"id", "revision", "uid", "summary", "completed", "ical"}]
//   create NAME FILE                  adds the file's first incidence; prints the item id
//   rename NAME UID SUMMARY           changes the summary of the item of that UID (not an occurrence)
//   delete NAME UID                   deletes every item of that UID
//   fetch NAME                        a fresh full fetch: {"items", "ms", "cpuMs"}
// Exit status 1 with the reason on stderr when a job fails or Akonadi does not
// answer within 15 s.

#include <Akonadi/CollectionFetchJob>
#include <Akonadi/CollectionFetchScope>
#include <Akonadi/CollectionStatistics>
#include <Akonadi/ItemCreateJob>
#include <Akonadi/ItemDeleteJob>
#include <Akonadi/ItemFetchJob>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/ItemModifyJob>
#include <KCalendarCore/Event>
#include <KCalendarCore/ICalFormat>
#include <KCalendarCore/Todo>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Ends at once, as the helper does: Akonadi's and Qt's singletons are never
// torn down (a leak checker would count them).
[[noreturn]] void end(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

[[noreturn]] void failWith(const QString& reason)
{
    std::fprintf(stderr, "%s\n", qPrintable(reason));
    end(1);
}

void run(KJob* job)
{
    if (!job->exec())
        failWith(job->errorString());
}

void print(const QJsonValue& value)
{
    QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    std::printf("%s\n", document.toJson(QJsonDocument::Compact).constData());
}

Akonadi::Collection::List collections()
{
    auto* job = new Akonadi::CollectionFetchJob(Akonadi::Collection::root(), Akonadi::CollectionFetchJob::Recursive);
    job->fetchScope().setContentMimeTypes({KCalendarCore::Event::eventMimeType(), KCalendarCore::Todo::todoMimeType()});
    job->fetchScope().setIncludeStatistics(true);
    run(job);
    return job->collections();
}

Akonadi::Collection named(const QString& name)
{
    for (const auto& collection : collections()) {
        if (collection.displayName() == name)
            return collection;
    }
    failWith("no collection " + name);
}

Akonadi::Item::List items(const Akonadi::Collection& collection)
{
    auto* job = new Akonadi::ItemFetchJob(collection);
    job->fetchScope().fetchFullPayload();
    run(job);
    return job->items();
}

KCalendarCore::Incidence::Ptr incidenceOf(const Akonadi::Item& item)
{
    return item.hasPayload<KCalendarCore::Incidence::Ptr>() ? item.payload<KCalendarCore::Incidence::Ptr>() : nullptr;
}

Akonadi::Item::List itemsOf(const Akonadi::Collection& collection, const QString& uid)
{
    Akonadi::Item::List found;
    for (const auto& item : items(collection)) {
        if (auto incidence = incidenceOf(item); incidence && incidence->uid() == uid)
            found.push_back(item);
    }
    if (found.isEmpty())
        failWith("no item " + uid);
    return found;
}

}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Akonadi's library waits for ever: a client that gets no answer fails.
    QTimer::singleShot(15000, [] { failWith("no answer from Akonadi within 15 s"); });
    QStringList arguments = application.arguments().mid(1);
    QString command = arguments.value(0);
    KCalendarCore::ICalFormat format;

    if (command == "collections") {
        QJsonArray list;
        for (const auto& collection : collections()) {
            list.append(QJsonObject {{"id", collection.id()}, {"name", collection.displayName()},
                {"rights", static_cast<int>(collection.rights())},
                {"mimeTypes", QJsonArray::fromStringList(collection.contentMimeTypes())},
                {"count", collection.statistics().count()}});
        }
        print(list);
    } else if (command == "items" && arguments.size() == 2) {
        QJsonArray list;
        for (const auto& item : items(named(arguments[1]))) {
            auto incidence = incidenceOf(item);
            auto todo = incidence.dynamicCast<KCalendarCore::Todo>();
            list.append(QJsonObject {{"id", item.id()}, {"revision", item.revision()},
                {"uid", incidence ? incidence->uid() : QString()}, {"summary", incidence ? incidence->summary() : QString()},
                {"completed", todo && todo->isCompleted()}, {"ical", incidence ? format.toICalString(incidence) : QString()}});
        }
        print(list);
    } else if (command == "create" && arguments.size() == 3) {
        QFile file(arguments[2]);
        if (!file.open(QIODevice::ReadOnly))
            failWith("cannot read " + arguments[2]);
        auto incidence = format.fromString(QString::fromUtf8(file.readAll()));
        if (!incidence)
            failWith("no incidence in " + arguments[2]);
        Akonadi::Item item(incidence->mimeType());
        item.setPayload(incidence);
        auto* job = new Akonadi::ItemCreateJob(item, named(arguments[1]));
        run(job);
        std::printf("%lld\n", static_cast<long long>(job->item().id()));
    } else if (command == "rename" && arguments.size() == 4) {
        for (auto item : itemsOf(named(arguments[1]), arguments[2])) {
            auto incidence = incidenceOf(item);
            if (incidence->hasRecurrenceId())
                continue;
            incidence->setSummary(arguments[3]);
            item.setPayload(incidence);
            run(new Akonadi::ItemModifyJob(item));
        }
    } else if (command == "delete" && arguments.size() == 3) {
        run(new Akonadi::ItemDeleteJob(itemsOf(named(arguments[1]), arguments[2])));
    } else if (command == "fetch" && arguments.size() == 2) {
        auto collection = named(arguments[1]);
        QElapsedTimer timer;
        timer.start();
        std::clock_t cpu = std::clock();
        auto fetched = items(collection);
        print(QJsonObject {{"items", fetched.size()}, {"ms", static_cast<double>(timer.nsecsElapsed()) / 1e6},
            {"cpuMs", 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC}});
    } else {
        failWith("usage: akonadi_client collections | items NAME | create NAME FILE | rename NAME UID SUMMARY | delete NAME UID | fetch NAME");
    }
    end(0);
}

/*
 * Serves calendars and reminder lists from the user's Akonadi server and keeps each collection's
 * items in memory between requests. Each request starts with refresh, which sends one batch: a
 * ping, the collection listing, and, for collections already read, a fetch of the items changed
 * since the last look. Items are then brought up to date, and the monitor folds in other programs'
 * changes as pending events run. Writes have their own deadlines. A creation or completion that
 * times out is recorded in State and undone at a later refresh if the server carried it out after
 * all. Qt work stays on the caller's thread, and completions run on a short-lived thread that is
 * joined at once.
 */
#include "calendar/akonadi/AkonadiCalendarStore.h"

#include "calendar/akonadi/AkonadiJobs.h"
#include "calendar/akonadi/CollectionItems.h"
#include "calendar/akonadi/ItemText.h"
#include "calendar/akonadi/KdeSettings.h"
#include "calendar/akonadi/QtRuntime.h"
#include "calendar/akonadi/RawPayload.h"
#include "calendar/ical/Completion.h"
#include "calendar/ical/Forms.h"
#include "calendar/ical/Items.h"
#include "channel/UserFolders.h"
#include "channel/Utf8.h"

#include <Akonadi/AttributeFactory>
#include <Akonadi/CollectionColorAttribute>
#include <Akonadi/CollectionStatistics>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/Monitor>
#include <Akonadi/Session>

#include <QColor>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

// Exported by Akonadi's client library without a public header: a client that
// is not a "User" one runs no first-run set-up (which would create default
// resources, birthdays first, in the user's Akonadi) and makes no blocking
// calls to the agent manager.
namespace Akonadi::Internal {
// Agent is passed to setClientType in connect, before Qt is started.
enum ClientType { User = 0, Agent = 1 };
void setClientType(ClientType type);
}

namespace tarvio {

using namespace akonadi;
using ical::Seconds;

namespace {

// A frozen service costs the library 25 s per call: each request first pings
// both services with this bound.
constexpr auto pingWait = std::chrono::seconds(1);
// All reads of one request, one write, and a start by D-Bus activation.
constexpr auto readWait = std::chrono::seconds(10);
constexpr auto writeWait = std::chrono::seconds(5);
constexpr auto startWait = std::chrono::seconds(10);
// The shorter bound, used by revive when the control process is already running.
constexpr auto restartWait = std::chrono::seconds(2);
// Item times are kept to the second: look back a little further.
constexpr int changedMargin = 2;
// Tries for a completion that meets a revision conflict: with 3, two conflicts are retried and the
// third fails.
constexpr int writeAttempts = 3;

// A calendar is "akonadi:<collection id>". Its items are "akonadi:<collection id>/<escaped uid>",
// with "#<n>" added for a nonzero item index.
const char* const identifierPrefix = "akonadi:";

// The current time, truncated to milliseconds, used as the time stamp of new and completed items.
Instant now()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

QString mimeTypeOf(EntityKind kind)
{
    return QString::fromLatin1(kind == EntityKind::reminders ? todoMimeType : eventMimeType);
}

// True for any path that stat can reach, whatever its type.
bool exists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// Akonadi has been used by this user: its agents or its connection file.
bool akonadiUsedHere()
{
    std::string folder = configHome() + "/akonadi/";
    return exists(folder + "agentsrc") || exists(folder + "akonadiconnectionrc");
}

// True when DBUS_SESSION_BUS_ADDRESS is set and not empty, or otherwise when the runtime folder
// holds a socket named "bus".
bool sessionBusNamed()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && address[0])
        return true;
    auto runtime = runtimeFolder();
    struct stat status;
    return runtime && ::stat((*runtime + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}


}

// loaded is false until every item has been read in full. changedSince is when the last successful
// look began, minus changedMargin.
struct CollectionState {
    Akonadi::Collection collection;
    CollectionItems items;
    bool loaded = false;
    QDateTime changedSince;
};

struct AkonadiCalendarStore::State {
    std::unique_ptr<Akonadi::Session> session;
    // A second connection for the checks of what changed, which the server
    // then runs beside the listing of collections.
    std::unique_ptr<Akonadi::Session> checkSession;
    // Other programs' changes, taken in before each request's own look.
    std::unique_ptr<Akonadi::Monitor> monitor;
    // Rebuilt from each listing. A collection keeps its state across refreshes as long as it stays
    // listed.
    std::map<Akonadi::Collection::Id, CollectionState> collections;
    // Titles last listed, to name what could not be read.
    std::string knownTitles[2];
    // New items whose creation was answered as failed after it had been
    // sent: should the server still store one, it is deleted.
    std::vector<std::pair<Akonadi::Collection::Id, std::string>> abandoned;
    // Likewise completions: should the server still carry one out (the
    // item's next revision), the item is given back what it held.
    struct AbandonedChange {
        Akonadi::Collection::Id collection;
        Akonadi::Item::Id item;
        int revision; // the one the change was made from
        QByteArray before;
    };
    std::vector<AbandonedChange> abandonedChanges;

    // The monitor goes first, then the check session, then the main session. openSession creates
    // all three again on the next request.
    void dropSession()
    {
        // Ends the jobs the server may still hold: none is carried out later
        // by this session.
        monitor.reset();
        checkSession.reset();
        session.reset();
    }

    // Null for a collection that is unknown or not yet read. Monitor events for such a collection
    // are ignored, because its first full read picks the items up.
    CollectionState* loadedCollection(Akonadi::Collection::Id id)
    {
        auto found = collections.find(id);
        return found != collections.end() && found->second.loaded ? &found->second : nullptr;
    }

    // A newer revision than the one kept replaces it.
    void noticed(const Akonadi::Item& item, Akonadi::Collection::Id id)
    {
        auto* state = loadedCollection(id);
        if (!state || !item.hasPayload())
            return;
        // An equal or older revision is skipped, so a late notification cannot overwrite a newer
        // copy kept from this store's own write.
        if (auto* kept = state->items.find(item.id()); kept && kept->revision >= item.revision())
            return;
        keep(*state, {item});
    }

    void forget(const Akonadi::Item& item, Akonadi::Collection::Id id)
    {
        if (auto* state = loadedCollection(id))
            state->items.remove(item.id());
    }

    // Set up once per monitor. The signals are connected with the monitor as context, so they end
    // with it. A move is treated as a removal from the source followed by a notice in the
    // destination.
    void watch()
    {
        if (monitor)
            return;
        monitor = std::make_unique<Akonadi::Monitor>();
        monitor->setObjectName(QStringLiteral("tarvio-helper-monitor"));
        for (auto kind : {EntityKind::events, EntityKind::reminders})
            monitor->setMimeTypeMonitored(mimeTypeOf(kind));
        monitor->itemFetchScope().fetchFullPayload(true);
        monitor->itemFetchScope().setAncestorRetrieval(Akonadi::ItemFetchScope::Parent);
        auto* watched = monitor.get();
        QObject::connect(watched, &Akonadi::Monitor::itemAdded, watched,
            [this](const Akonadi::Item& item, const Akonadi::Collection& collection) { noticed(item, collection.id()); });
        QObject::connect(watched, &Akonadi::Monitor::itemChanged, watched,
            [this](const Akonadi::Item& item, const QSet<QByteArray>&) { noticed(item, item.parentCollection().id()); });
        QObject::connect(watched, &Akonadi::Monitor::itemsRemoved, watched, [this](const Akonadi::Item::List& items) {
            for (const auto& item : items)
                forget(item, item.parentCollection().id());
        });
        QObject::connect(watched, &Akonadi::Monitor::itemsMoved, watched,
            [this](const Akonadi::Item::List& items, const Akonadi::Collection& from, const Akonadi::Collection& to) {
                for (const auto& item : items) {
                    forget(item, from.id());
                    noticed(item, to.id());
                }
            });
    }

    // Brings back services that did not answer: a running control restarts
    // a server that ended at once; one that does not answer is frozen: no
    // long wait for either.
    void revive(Clock::time_point deadline)
    {
        // The old sessions are dropped first, so that no job of theirs is still answered. The
        // activation is bounded by the nearer of the request's deadline and now plus the wait: 2 s
        // when the control process runs, 10 s otherwise. The user is told Akonadi is not
        // responding when Akonadi was never used here or activation fails.
        dropSession();
        auto wait = akonadiControlRunning() ? restartWait : startWait;
        if (!akonadiUsedHere() || !activateAkonadi(std::min(deadline, Clock::now() + wait)))
            throw StoreError("o Akonadi não está respondendo");
    }

    Akonadi::Session* openSession()
    {
        if (!session) {
            // Both sessions carry the process id, so that each helper process shows up under its
            // own name; the check session adds "-check".
            QByteArray name = QByteArray("tarvio-helper-") + QByteArray::number(::getpid());
            session = std::make_unique<Akonadi::Session>(name);
            checkSession = std::make_unique<Akonadi::Session>(name + "-check");
        }
        watch();
        return session.get();
    }

    Akonadi::Session* ensureSession(Clock::time_point deadline)
    {
        // Pending events run first, so queued monitor notifications land before the ping and the
        // request that follows.
        runPendingEvents();
        if (!akonadiAnswers(pingWait))
            revive(deadline);
        return openSession();
    }

    // Always throws. After a timeout the sessions are dropped, so the next request starts with
    // fresh ones rather than with jobs the server may still hold.
    [[noreturn]] void fail(const JobFailure& failure, const std::string& what)
    {
        if (failure.timedOut)
            dropSession();
        throw StoreError(what + ": " + failure.what());
    }

    static std::string kindName(EntityKind kind) { return kind == EntityKind::reminders ? "a lista de lembretes" : "a agenda"; }

    Calendar calendarOf(const CollectionState& state, EntityKind kind) const
    {
        const auto& collection = state.collection;
        Calendar calendar;
        calendar.identifier = identifierPrefix + std::to_string(collection.id());
        calendar.title = makeValidUtf8(collection.displayName().toStdString());
        // Reminders count as writable only with both the change and the create right, since
        // completing one changes it; events need only the create right. For example, a list with
        // CanCreateItem alone reads as read-only for reminders.
        auto needed = kind == EntityKind::reminders ? Akonadi::Collection::CanChangeItem | Akonadi::Collection::CanCreateItem
                                                    : Akonadi::Collection::CanCreateItem;
        calendar.writable = (collection.rights() & needed) == needed;
        // The collection's own color attribute wins when it is valid; otherwise the color comes
        // from collectionColor for the id.
        if (auto* attribute = collection.attribute<Akonadi::CollectionColorAttribute>(); attribute && attribute->color().isValid()) {
            QColor color = attribute->color();
            calendar.color = Rgb {color.redF(), color.greenF(), color.blueF()};
        } else {
            calendar.color = collectionColor(collection.id());
        }
        return calendar;
    }

    // Every collection, and with `items` which items changed in those of the
    // kind already read: when the services answered last time, all asked at
    // once beside the pings that tell they still do.
    Akonadi::Collection::List look(EntityKind kind, bool items, Clock::time_point deadline,
        std::map<Akonadi::Collection::Id, Akonadi::Item::List>& changes)
    {
        // Once a session exists, the ping, the listing and one changed-since fetch per loaded
        // collection of the kind run as one batch on two sessions. When the batch goes unanswered,
        // the collected changes are cleared and Akonadi is revived. Without a session only a ping
        // is sent. Either path then lists the collections on their own, with no changes, which
        // leaves bringUpToDate to fetch them itself.
        runPendingEvents();
        if (session) {
            Akonadi::Collection::List listed;
            JobBatch batch;
            batch.ping(pingWait);
            size_t listing = fetchCollections(batch, session.get(), listed);
            std::vector<std::pair<Akonadi::Collection::Id, size_t>> checks;
            QString wanted = mimeTypeOf(kind);
            for (auto& [id, state] : collections) {
                if (!items || !state.loaded || !state.collection.contentMimeTypes().contains(wanted))
                    continue;
                ItemFetch changed;
                changed.changedSince = state.changedSince;
                checks.emplace_back(id, fetchItems(batch, state.collection, changed, checkSession.get(), changes[id]));
            }
            batch.run(deadline);
            if (batch.answered()) {
                batch.check(listing);
                for (auto [id, check] : checks) {
                    try {
                        batch.check(check);
                    } catch (const JobFailure& failure) {
                        // A timeout aborts the whole look. Any other failure of a check drops only
                        // that collection's changes.
                        if (failure.timedOut)
                            throw;
                        // Gone meanwhile, say: its own look tells.
                        changes.erase(id);
                    }
                }
                return listed;
            }
            changes.clear();
            revive(deadline);
        } else {
            if (!akonadiAnswers(pingWait))
                revive(deadline);
        }
        return fetchCollections(openSession(), deadline);
    }

    // The collections of the kind, fresh from the server, in a stable order;
    // with `items`, each one's items brought up to date too.
    std::vector<CollectionState*> refresh(EntityKind kind, bool items)
    {
        // One deadline covers every read of this request. The message names the lists from the
        // previous listing, when there was one.
        auto deadline = Clock::now() + readWait;
        const std::string& titles = knownTitles[static_cast<int>(kind)];
        std::string unread = kind == EntityKind::reminders ? "não foi possível ler as listas de lembretes do Akonadi"
                                                           : "não foi possível ler as agendas do Akonadi";
        if (!titles.empty())
            unread += " (" + titles + ")";
        // Items changed since the last look, asked beside the listing.
        QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-changedMargin);
        std::map<Akonadi::Collection::Id, Akonadi::Item::List> changes;
        Akonadi::Collection::List listed;
        try {
            listed = look(kind, items, deadline, changes);
        } catch (const JobFailure& failure) {
            fail(failure, unread);
        } catch (const StoreError& error) {
            throw StoreError(unread + ": " + error.what());
        }

        // Collections that are no longer listed lose their kept items, and virtual ones are never
        // kept.
        std::map<Akonadi::Collection::Id, CollectionState> current;
        for (const auto& collection : listed) {
            if (collection.isVirtual())
                continue;
            auto found = collections.find(collection.id());
            auto& state = current[collection.id()];
            if (found != collections.end())
                state = std::move(found->second);
            state.collection = collection;
        }
        collections = std::move(current);

        std::vector<CollectionState*> result;
        QString wanted = mimeTypeOf(kind);
        for (auto& [id, state] : collections) {
            if (state.collection.contentMimeTypes().contains(wanted))
                result.push_back(&state);
        }
        // Ordered by display name, then by id for equal names, so that the order is stable from
        // one request to the next.
        std::sort(result.begin(), result.end(), [](auto* left, auto* right) {
            auto leftTitle = left->collection.displayName(), rightTitle = right->collection.displayName();
            return leftTitle != rightTitle ? leftTitle < rightTitle : left->collection.id() < right->collection.id();
        });
        std::string names;
        // Builds a quoted list such as "A", "B", which names the lists in the next request's error
        // message if reading fails.
        for (auto* state : result)
            names += (names.empty() ? "\"" : ", \"") + makeValidUtf8(state->collection.displayName().toStdString()) + "\"";
        knownTitles[static_cast<int>(kind)] = names;

        if (!items)
            return result;
        for (auto* state : result) {
            try {
                auto changed = changes.find(state->collection.id());
                bringUpToDate(*state, deadline, started, changed == changes.end() ? nullptr : &changed->second);
                try {
                    undoAbandoned(*state, deadline);
                } catch (const JobFailure& failure) {
                    // Refused (someone changed it meanwhile): theirs stands.
                    if (failure.timedOut)
                        throw;
                }
            } catch (const JobFailure& failure) {
                // Marked unread, so the next request reads the collection in full instead of
                // trusting a partial state.
                state->loaded = false;
                fail(failure, "não foi possível ler " + kindName(kind) + " \""
                        + makeValidUtf8(state->collection.displayName().toStdString()) + "\" do Akonadi");
            }
        }
        return result;
    }

    void keep(CollectionState& state, const Akonadi::Item::List& items)
    {
        for (const auto& item : items) {
            CollectionItems::Stored stored;
            // An item that does not read is kept empty, so the count adds up.
            storedOf(item, stored);
            state.items.put(item.id(), std::move(stored));
        }
    }

    // Every change since the last look: items changed since then (`changed`,
    // when asked already), and when the server's count then differs from
    // ours, the list of items, which shows what was deleted. `started` is
    // when this look began, a little early.
    void bringUpToDate(CollectionState& state, Clock::time_point deadline, const QDateTime& started,
        const Akonadi::Item::List* changed)
    {
        auto* session = openSession();
        if (!state.loaded) {
            state.items.clear();
            ItemFetch all;
            all.payload = true;
            all.batch = [&](const Akonadi::Item::List& items) { keep(state, items); };
            fetchItems(state.collection, all, session, deadline);
            state.loaded = true;
            state.changedSince = started;
            return;
        }
        Akonadi::Item::List fetched;
        if (!changed) {
            ItemFetch since;
            since.changedSince = state.changedSince;
            fetched = fetchItems(state.collection, since, session, deadline);
            changed = &fetched;
        }
        Akonadi::Item::List wanted;
        size_t added = 0;
        for (const auto& item : *changed) {
            // Skips items whose kept revision is already current, so only new or newer ones are
            // fetched with payloads.
            if (state.items.current(item.id(), item.revision()))
                continue;
            added += state.items.find(item.id()) ? 0 : 1;
            wanted.push_back(item);
        }
        auto count = state.collection.statistics().count();
        if (count < 0 || state.items.size() + added != static_cast<size_t>(count)) {
            wanted.clear();
            std::set<Akonadi::Item::Id> present;
            for (const auto& item : fetchItems(state.collection, ItemFetch {}, session, deadline)) {
                present.insert(item.id());
                if (!state.items.current(item.id(), item.revision()))
                    wanted.push_back(item);
            }
            for (auto id : state.items.ids()) {
                if (!present.count(id))
                    state.items.remove(id);
            }
        }
        if (!wanted.empty()) {
            ItemFetch payloads;
            payloads.payload = true;
            try {
                keep(state, fetchItems(wanted, payloads, session, deadline));
            } catch (const JobFailure& failure) {
                // A timeout is passed on. Any other failure means an item vanished between the
                // listing and the fetch, so the collection is read again from the start.
                if (failure.timedOut)
                    throw;
                // One went away meanwhile: read the collection again.
                state.loaded = false;
                return bringUpToDate(state, deadline, started, nullptr);
            }
        }
        state.changedSince = started;
    }

    // An abandoned creation is found by its uid group in this collection, and every member of the
    // group is deleted. Entries for other collections, or not yet seen, wait for a later refresh.
    // For an abandoned change: an item gone from this collection drops the entry, and an unchanged
    // revision keeps waiting. A revision exactly one higher means the server applied the
    // completion, so the earlier payload is written back. Any higher revision means someone else
    // changed it, and their version stands.
    void undoAbandoned(CollectionState& state, Clock::time_point deadline)
    {
        for (auto each = abandoned.begin(); each != abandoned.end();) {
            auto group = state.items.groups().find(each->second);
            if (each->first != state.collection.id() || group == state.items.groups().end()) {
                ++each;
                continue;
            }
            Akonadi::Item::List members;
            for (auto id : group->second.members)
                members.push_back(Akonadi::Item(id));
            deleteItem(members, ensureSession(deadline), deadline);
            for (const auto& member : members)
                state.items.remove(member.id());
            each = abandoned.erase(each);
        }
        for (auto each = abandonedChanges.begin(); each != abandonedChanges.end();) {
            const auto* kept = each->collection == state.collection.id() ? state.items.find(each->item) : nullptr;
            if (each->collection == state.collection.id() && !kept) {
                each = abandonedChanges.erase(each);
                continue;
            }
            if (!kept || kept->revision == each->revision) {
                ++each;
                continue;
            }
            if (kept->revision == each->revision + 1) {
                Akonadi::Item restored(each->item);
                restored.setMimeType(QString::fromLatin1(todoMimeType));
                restored.setRevision(kept->revision);
                restored.setPayload<QByteArray>(each->before);
                auto saved = modifyItem(restored, ensureSession(deadline), deadline);
                restored.setRevision(saved.revision());
                CollectionItems::Stored stored;
                if (storedOf(restored, stored))
                    state.items.put(each->item, std::move(stored));
            }
            each = abandonedChanges.erase(each);
        }
    }

    std::string itemIdentifier(const CollectionState& state, const std::string& uid, size_t item) const
    {
        std::string identifier = identifierPrefix + std::to_string(state.collection.id()) + "/" + ical::escapeIdentifierPart(uid);
        // Item 0 gets no suffix, so a non-recurring item's identifier ends at its uid.
        if (item)
            identifier += "#" + std::to_string(item);
        return identifier;
    }

    CollectionState* collectionFor(EntityKind kind, const std::string& identifier)
    {
        // Refreshes the listing without items and matches the formatted identifier, so an
        // identifier from another store finds nothing.
        for (auto* state : refresh(kind, false)) {
            if (calendarOf(*state, kind).identifier == identifier)
                return state;
        }
        return nullptr;
    }

    std::optional<Calendar> defaultCalendar(EntityKind kind)
    {
        auto listed = refresh(kind, false);
        // The chosen id comes from KDE's settings. Events without a listed match get no default.
        // Reminders fall back to the first writable list in sorted order.
        auto chosen = kind == EntityKind::reminders ? lastUsedTodoCollection() : defaultEventCollection();
        for (auto* state : listed) {
            if (chosen && state->collection.id() == *chosen)
                return calendarOf(*state, kind);
        }
        if (kind == EntityKind::events)
            return std::nullopt;
        // Merkuro's choice when it remembers none: the first list that takes new items.
        for (auto* state : listed) {
            auto calendar = calendarOf(*state, kind);
            if (calendar.writable)
                return calendar;
        }
        return std::nullopt;
    }

    // Hands a new item to Akonadi, refused where the collection's rights do
    // not allow it: the server would accept it and never store it.
    void create(CollectionState& state, EntityKind kind, icalcomponent* item)
    {
        // Needs only the create right, for events and reminders alike.
        if (!(state.collection.rights() & Akonadi::Collection::CanCreateItem))
            throw StoreError(kindName(kind) + " é somente leitura");
        Akonadi::Item created(mimeTypeOf(kind));
        created.setPayload<QByteArray>(payloadOf(item));
        const char* uid = icalcomponent_get_uid(item);
        auto deadline = Clock::now() + writeWait;
        try {
            created = createItem(created, state.collection, ensureSession(deadline), deadline);
        } catch (const JobFailure& failure) {
            // After a timeout the uid is recorded, so that an item the server stores later is
            // deleted at a later refresh. Other failures record nothing.
            if (failure.timedOut)
                abandoned.emplace_back(state.collection.id(), uid ? uid : "");
            fail(failure, "o Akonadi não gravou o item");
        }
        // An unread collection picks up the new item at its first full read instead.
        if (!state.loaded)
            return;
        // The item returned by createItem is given the sent text as its payload before it is kept.
        created.setPayload<QByteArray>(payloadOf(item));
        CollectionItems::Stored stored;
        if (storedOf(created, stored))
            state.items.put(created.id(), std::move(stored));
    }
};

// Returns no store when there is no session bus or Akonadi was never used here, so Qt is never
// started then. The client type is set before Qt starts. The bus must answer within the wait. The
// color attribute is registered so collections carry it, and RawPayload is installed before any
// session is opened.
std::unique_ptr<AkonadiCalendarStore> AkonadiCalendarStore::connect(std::chrono::milliseconds wait)
{
    // Only for users of Akonadi: anyone else never starts Qt for it.
    if (!sessionBusNamed() || !akonadiUsedHere())
        return nullptr;
    icalerror_set_errors_are_fatal(0);
    Akonadi::Internal::setClientType(Akonadi::Internal::Agent);
    startQt();
    if (!sessionBusAnswers(wait))
        return nullptr;
    Akonadi::AttributeFactory::registerAttribute<Akonadi::CollectionColorAttribute>();
    RawPayload::install();
    return std::unique_ptr<AkonadiCalendarStore>(new AkonadiCalendarStore(std::make_unique<State>()));
}

AkonadiCalendarStore::AkonadiCalendarStore(std::unique_ptr<State> state) : state(std::move(state)) { }

AkonadiCalendarStore::~AkonadiCalendarStore() = default;

int AkonadiCalendarStore::authorizationStatus(EntityKind)
{
    // Akonadi asks no one; whoever reaches its server may use it.
    return authorization::fullAccess;
}

void AkonadiCalendarStore::requestFullAccess(EntityKind kind, AccessCompletion completion)
{
    // Always granted. The completion runs on another thread, as the interface requires, and that
    // thread is joined before returning, so the reference it captures is still valid.
    bool granted = authorizationStatus(kind) == authorization::fullAccess;
    std::thread answer([&completion, granted] { completion(granted, std::nullopt); });
    answer.join();
}

std::vector<Calendar> AkonadiCalendarStore::calendars(EntityKind kind)
{
    std::vector<Calendar> result;
    for (auto* collection : state->refresh(kind, false))
        result.push_back(state->calendarOf(*collection, kind));
    return result;
}

std::optional<Calendar> AkonadiCalendarStore::defaultCalendar(EntityKind kind)
{
    return state->defaultCalendar(kind);
}

std::vector<Event> AkonadiCalendarStore::events(Instant from, Instant to)
{
    std::vector<Event> result;
    forEachEvent(from, to, [&](const Event& event) { result.push_back(event); });
    return result;
}

void AkonadiCalendarStore::forEachEvent(Instant from, Instant to, const std::function<void(const Event&)>& visit)
{
    // The range is widened to whole seconds. For example, from 10.5 s and to 20.2 s become 10 and
    // 21. The same test runs before expanding occurrences, so only stored events that can reach
    // the range are expanded.
    Seconds start = std::chrono::floor<std::chrono::seconds>(from).time_since_epoch().count();
    Seconds end = std::chrono::ceil<std::chrono::seconds>(to).time_since_epoch().count();
    for (auto* collection : state->refresh(EntityKind::events, true)) {
        // One Event is reused for each collection, with that collection's calendar filled in once
        // before its items are visited.
        Event event;
        event.calendar = state->calendarOf(*collection, EntityKind::events);
        collection->items.forEachReaching(start, end, [&](const std::string& uid, CollectionItems::Group& group) {
            for (const auto& stored : collection->items.parsed(group).events) {
                if (stored.start < end && stored.lastEnd >= start)
                    ical::visitOccurrences(stored, state->itemIdentifier(*collection, uid, stored.item), start, end, event, visit);
            }
        });
    }

}

namespace {

std::vector<Reminder> loadReminders(AkonadiCalendarStore::State& state, ReminderQuery query)
{
    std::vector<Reminder> result;
    for (auto* collection : state.refresh(EntityKind::reminders, true)) {
        Calendar list = state.calendarOf(*collection, EntityKind::reminders);
        for (auto& [uid, group] : collection->items.groups()) {
            for (const auto& todo : collection->items.parsed(group).todos) {
                if ((query == ReminderQuery::completed && !todo.completed)
                    || (query == ReminderQuery::incomplete && todo.completed))
                    continue;
                result.push_back(ical::reminderOf(todo, list, state.itemIdentifier(*collection, uid, todo.item)));
            }
        }
    }
    return result;
}

}

// The reminders are loaded on the caller's thread. Only the finished list is handed to the
// completion, on a thread that is joined before returning.
void AkonadiCalendarStore::fetchReminders(ReminderQuery query, RemindersCompletion completion)
{
    // Qt's objects belong to this thread; only the answer crosses over.
    auto reminders = loadReminders(*state, query);
    std::thread answer([&] { completion(std::move(reminders)); });
    answer.join();
}

std::optional<Reminder> AkonadiCalendarStore::reminder(const std::string& identifier)
{
    // Compared with the identifiers of listed items only.
    if (identifier.rfind(identifierPrefix, 0) != 0)
        return std::nullopt;
    for (auto& reminder : loadReminders(*state, ReminderQuery::all)) {
        if (reminder.identifier == identifier)
            return std::move(reminder);
    }
    return std::nullopt;
}

Event AkonadiCalendarStore::saveEvent(const NewEvent& event)
{
    auto* collection = state->collectionFor(EntityKind::events, event.calendarIdentifier);
    if (!collection)
        throw StoreError("a agenda não existe mais");
    // The returned event is read back from the component built here, not from the server's copy,
    // and its item index is always 0.
    std::string uid = ical::newUid();
    auto item = ical::newEventComponent(event, uid, now());
    state->create(*collection, EntityKind::events, item.get());
    ical::ZoneResolver zones(nullptr);
    auto read = ical::readItems(item.get(), zones);
    if (read.events.empty())
        throw StoreError("o evento gravado não pôde ser lido");
    const auto& stored = read.events.front();
    return ical::eventOf(stored, state->calendarOf(*collection, EntityKind::events),
        state->itemIdentifier(*collection, uid, 0), stored.start, stored.end);
}

Reminder AkonadiCalendarStore::saveReminder(const NewReminder& reminder)
{
    auto* collection = state->collectionFor(EntityKind::reminders, reminder.calendarIdentifier);
    if (!collection)
        throw StoreError("a lista de lembretes não existe mais");
    std::string uid = ical::newUid();
    auto item = ical::newTodoComponent(reminder, uid, now());
    state->create(*collection, EntityKind::reminders, item.get());
    ical::ZoneResolver zones(nullptr);
    auto read = ical::readItems(item.get(), zones);
    if (read.todos.empty())
        throw StoreError("o lembrete gravado não pôde ser lido");
    return ical::reminderOf(read.todos.front(), state->calendarOf(*collection, EntityKind::reminders),
        state->itemIdentifier(*collection, uid, 0));
}

Reminder AkonadiCalendarStore::completeReminder(const Reminder& reminder)
{
    for (auto* collection : state->refresh(EntityKind::reminders, true)) {
        for (auto& [uid, group] : collection->items.groups()) {
            for (const auto& todo : collection->items.parsed(group).todos) {
                if (state->itemIdentifier(*collection, uid, todo.item) != reminder.identifier)
                    continue;
                if (!(collection->collection.rights() & Akonadi::Collection::CanChangeItem))
                    throw StoreError("a lista de lembretes é somente leitura");
                auto master = collection->items.master(uid);
                if (!master)
                    throw StoreError("o lembrete mudou e não pôde ser atualizado");
                std::string completedUid = uid;
                size_t index = todo.item;
                auto deadline = Clock::now() + writeWait;
                // From the item as Akonadi holds it, with its revision; a
                // change by someone else in between means reading it again.
                std::optional<State::AbandonedChange> sent;
                for (int attempt = 1;; attempt++) {
                    try {
                        auto* session = state->ensureSession(deadline);
                        ItemFetch fetch;
                        fetch.payload = true;
                        auto fetched = fetchItems({Akonadi::Item(*master)}, fetch, session, deadline);
                        CollectionItems::Stored stored;
                        if (fetched.size() != 1 || !storedOf(fetched.front(), stored))
                            throw StoreError("o lembrete não existe mais");
                        auto payload = completedPayload(stored.text, now());
                        if (!payload)
                            throw StoreError("o lembrete não pôde ser lido");
                        Akonadi::Item changed = fetched.front();
                        changed.setPayload<QByteArray>(*payload);
                        // Recorded before the modify call, so that a timeout can still roll the
                        // change back once it is known that the server applied it.
                        sent = State::AbandonedChange {collection->collection.id(), *master, fetched.front().revision(),
                            fetched.front().payload<QByteArray>()};
                        auto saved = modifyItem(changed, session, deadline);
                        changed.setRevision(saved.revision());
                        if (storedOf(changed, stored))
                            collection->items.put(*master, std::move(stored));
                        break;
                    } catch (const JobFailure& failure) {
                        // A revision conflict fetches the item again and retries, up to
                        // writeAttempts. A timeout after the change was sent records it for
                        // undoAbandoned. Anything else fails at once.
                        if (failure.conflict && attempt < writeAttempts)
                            continue;
                        if (failure.timedOut && sent)
                            state->abandonedChanges.push_back(*sent);
                        state->fail(failure, "o Akonadi não gravou o lembrete");
                    }
                }
                auto& saved = collection->items.groups()[completedUid];
                for (const auto& each : collection->items.parsed(saved).todos) {
                    if (each.item == index)
                        return ical::reminderOf(each, state->calendarOf(*collection, EntityKind::reminders), reminder.identifier);
                }
                throw StoreError("o lembrete gravado não pôde ser lido");
            }
        }
    }
    throw StoreError("o lembrete não existe mais");
}

}

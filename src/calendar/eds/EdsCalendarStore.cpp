/*
 * Serves calendars and reminders from Evolution Data Server through a State that owns a private
 * GMainContext, pushed as this thread's default by openState. Every request drives that context
 * with runUntil under a deadline. refresh matches the registry's enabled sources against the
 * SourceState objects it already holds, then connects, re-reads or keeps each one according to its
 * client and revision. Writes go out as PendingWrite records that stay in `writes` until settled.
 * live() replaces the whole State once its bus has closed and keeps the old context in `retired`,
 * which is drained on each reconnect and released when the store is destroyed.
 */
#include "calendar/eds/EdsCalendarStore.h"

#include "calendar/eds/EdsSource.h"
#include "calendar/eds/EdsWrites.h"
#include "calendar/ical/Completion.h"
#include "calendar/ical/Forms.h"
#include "calendar/ical/Items.h"
#include "channel/UserFolders.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <utility>

namespace tarvio {

using ical::Seconds;
using namespace eds;

namespace {

// How long a source may take to connect and hand over what it holds.
constexpr auto connectWait = std::chrono::seconds(5);

// Truncates the system clock to whole milliseconds before it becomes an Instant.
Instant now()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

bool sessionBusReachable()
{
    // Without an address GLib would try to launch a bus of its own.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && address[0])
        return true;
    // With no address in the environment, the bus is looked for as a socket named "bus" in the
    // runtime folder. A missing folder, or a path that is not a socket, means no bus, and
    // openState then gives up without any GLib call.
    auto runtime = runtimeFolder();
    if (!runtime)
        return false;
    struct stat status;
    return ::stat((*runtime + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::string unreadable(const SourceState& source)
{
    // The wording depends on the kind, and the title is the source's display name as made valid
    // UTF-8 by title().
    if (source.kind == EntityKind::reminders)
        return "a lista de lembretes \"" + source.title() + "\" não pôde ser lida";
    return "a agenda \"" + source.title() + "\" não pôde ser lida";
}

// The master of an item EDS handed over alone or inside a VCALENDAR.
GObjectPointer<ICalComponent> masterOf(ICalComponent* stored)
{
    // An item that is not a VCALENDAR is the master itself and gets a new reference. Inside a
    // VCALENDAR, the first VTODO or VEVENT without RECURRENCE-ID is copied out through
    // clientComponent. If only detached occurrences are present, the result is null, and stored()
    // turns that into an error.
    icalcomponent* native = nativeOf(stored);
    if (icalcomponent_isa(native) != ICAL_VCALENDAR_COMPONENT)
        return GObjectPointer<ICalComponent>(I_CAL_COMPONENT(g_object_ref(stored)));
    for (icalcomponent* part = icalcomponent_get_first_component(native, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(native, ICAL_ANY_COMPONENT)) {
        auto kind = icalcomponent_isa(part);
        if ((kind == ICAL_VTODO_COMPONENT || kind == ICAL_VEVENT_COMPONENT)
            && !icalcomponent_get_first_property(part, ICAL_RECURRENCEID_PROPERTY))
            return clientComponent(part);
    }
    return nullptr;
}

}

void silenceGlibLogs()
{
    // The once_flag installs the handlers a single time however often connect runs. The writer
    // reports every structured message as handled, and the default, print and printerr handlers
    // all discard their text.
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
            nullptr, nullptr);
        g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        g_set_print_handler([](const gchar*) {});
        g_set_printerr_handler([](const gchar*) {});
    });
}

// context holds one reference and is this thread's default from openState until the destructor
// pops it. sources is indexed by static_cast<int>(EntityKind). writes holds each PendingWrite
// until settle finds it settled.
struct EdsCalendarStore::State {
    GMainContext* context = nullptr;
    GObjectPointer<GDBusConnection> bus;
    GObjectPointer<ESourceRegistry> registry;
    std::vector<std::unique_ptr<SourceState>> sources[2];
    std::vector<std::shared_ptr<PendingWrite>> writes;

    ~State()
    {
        // Writes answered as failed are undone before the helper goes, as
        // far as a bounded wait allows.
        if (!busClosed())
            runUntil([&] { return settle(); }, Clock::now() + callWait);
        // The sources go before the registry, so each SourceState destructor cancels its pending
        // call and detaches its link. The following pump lets those cancelled callbacks run and
        // find link->source null.
        for (auto& list : sources)
            list.clear();
        registry.reset();
        // Let the sources' last callbacks see they are gone.
        pump();
        // This pop pairs with the push in openState, so the State must be destroyed on the thread
        // that created it.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // The context of a connection whose bus closed: answers to its calls
    // still arrive there, and until they are taken GLib keeps handing out
    // the closed connection.
    GMainContext* retire() { return g_main_context_ref(context); }

    bool busClosed() const { return !bus || g_dbus_connection_is_closed(bus.get()); }

    // Whether every write is settled; drops those that are.
    bool settle()
    {
        // A write leaves the list only once settled. A timed-out write therefore stays here, and
        // refresh and the destructor keep waiting on it.
        std::erase_if(writes, [](auto& write) { return write->settled; });
        return writes.empty();
    }

    void pump()
    {
        // A non-blocking iteration returns TRUE while it dispatched something, so the loop drains
        // what is ready and stops once the context is idle.
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    // Runs the context until `done` or `deadline`.
    void runUntil(const std::function<bool()>& done, Clock::time_point deadline)
    {
        while (!done()) {
            // Rounding up means 0.3 ms left becomes 1 ms instead of 0, so a remaining fraction
            // still gets one more wait rather than ending early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return;
            // A timer is attached on each round so the blocking iteration wakes by the deadline
            // even when nothing else arrives. It is destroyed afterwards in case another source
            // woke the context first.
            GSource* timer = g_timeout_source_new(static_cast<guint>(left));
            g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context);
            g_main_context_iteration(context, TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }

    // Dropping the client is all a failure does. The next refresh finds no client and starts a
    // fresh connect.
    static void fail(SourceState* source)
    {
        source->release();
    }

    // A factory that ended takes its clients with it: connect again at once.
    static void backendDied(EClient*, gpointer data)
    {
        auto* source = static_cast<SourceState*>(data);
        source->endPending();
        source->release();
    }

    static void listed(GObject* object, GAsyncResult* result, gpointer data)
    {
        GErrorHolder error;
        GSList* components = nullptr;
        // The result is finished before the link is examined, so the call is always completed. The
        // unique_ptr deletes the link on every path. A null source means the SourceState detached
        // itself, and then only the components are freed.
        bool ok = e_cal_client_get_object_list_finish(E_CAL_CLIENT(object), result, &components, &error.error);
        std::unique_ptr<PendingLink> link(static_cast<PendingLink*>(data));
        auto* source = link->source;
        if (source) {
            source->link = nullptr;
            g_clear_object(&source->pending);
            if (!ok) {
                fail(source);
            } else {
                source->replaceItems(components);
                // The recorded revision is the one read before the request. A change made
                // meanwhile leaves it behind the backend, so the next refresh reads again.
                source->revision = source->readingRevision;
                source->current = true;
            }
        }
        // Freed on every path. replaceItems has taken its own references through storeComponent.
        g_slist_free_full(components, g_object_unref);
    }

    // The revision is taken before the items: a change in between makes the
    // next request read again.
    static void read(SourceState& source)
    {
        source.current = false;
        source.readingRevision = source.backendRevision();
        // The query "#t" matches every object. The same cancellable and link from begin travel on
        // to listed, which then owns the link.
        e_cal_client_get_object_list(source.client.get(), "#t", source.pending, listed, source.link);
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data)
    {
        GErrorHolder error;
        EClient* client = e_cal_client_connect_finish(result, &error.error);
        auto* link = static_cast<PendingLink*>(data);
        auto* source = link->source;
        // Either the source was detached while connecting or the connect failed. The link is
        // deleted here, because no read follows that would carry it on.
        if (!source || !client) {
            delete link;
            if (client)
                g_object_unref(client);
            if (source) {
                source->link = nullptr;
                g_clear_object(&source->pending);
                fail(source);
            }
            return;
        }
        source->client.reset(E_CAL_CLIENT(client));
        // The handler id is kept so release can disconnect it before dropping the client.
        source->died = g_signal_connect(client, "backend-died", G_CALLBACK(backendDied), source);
        read(*source);
    }

    void begin(SourceState& source, Clock::duration wait)
    {
        // endPending later cancels this cancellable and sets link->source to null, so a callback
        // arriving after that touches no SourceState.
        source.pending = g_cancellable_new();
        source.link = new PendingLink {&source};
        source.waitUntil = Clock::now() + wait;
    }

    void start(SourceState& source)
    {
        // The old copy is cleared before reconnecting, so a source without a client never answers
        // from stale items.
        source.clearItems();
        begin(source, connectWait);
        auto type = source.kind == EntityKind::reminders ? E_CAL_CLIENT_SOURCE_TYPE_TASKS : E_CAL_CLIENT_SOURCE_TYPE_EVENTS;
        // A wait of 0 never returns on EDS 3.46; the call's own bound is
        // the cancellable's and ours.
        e_cal_client_connect(source.source.get(), type, static_cast<guint32>(-1), source.pending, connected, source.link);
    }

    // The enabled sources of the kind in a stable order. Each is connected
    // and read again where its revision moved; with `wait`, as far as the
    // bounded waits allow.
    std::vector<SourceState*> refresh(EntityKind kind, bool wait)
    {
        // Dispatches what arrived since the last request, such as backend-died signals or late
        // answers, before the sources are judged.
        pump();
        // A write being undone is undone before anything is read.
        runUntil([&] { return std::none_of(writes.begin(), writes.end(), [](auto& write) {
            return write->done && !write->settled;
        }); }, Clock::now() + callWait);
        settle();
        auto& known = sources[static_cast<int>(kind)];
        GList* enabled = e_source_registry_list_enabled(registry.get(), extensionOf(kind));
        std::vector<std::unique_ptr<SourceState>> current;
        // A known state is moved into `current` by uid, so it keeps its client and items across
        // requests. The `state &&` test skips entries already moved out. A state whose source is
        // no longer enabled stays in `known` and is destroyed when `known` is replaced, and its
        // destructor cancels its work.
        for (GList* link = enabled; link; link = link->next) {
            auto* source = E_SOURCE(link->data);
            // A source with no uid gets an empty string.
            std::string uid = e_source_get_uid(source) ?: "";
            auto found = std::find_if(known.begin(), known.end(), [&](auto& state) { return state && state->uid == uid; });
            if (found != known.end()) {
                current.push_back(std::move(*found));
                continue;
            }
            auto state = std::make_unique<SourceState>();
            state->kind = kind;
            state->source.reset(E_SOURCE(g_object_ref(source)));
            state->uid = uid;
            current.push_back(std::move(state));
        }
        g_list_free_full(enabled, g_object_unref);
        known = std::move(current);
        // Title first, then uid, so two sources both titled "Work" always come out in the same
        // order.
        std::sort(known.begin(), known.end(), [](auto& left, auto& right) {
            return std::pair(left->title(), left->uid) < std::pair(right->title(), right->uid);
        });

        auto clock = Clock::now();
        for (auto& source : known) {
            // Each request waits its own bounded time for what is under way.
            if (source->waiting()) {
                // A request arriving while a connect or read is under way grants it at least
                // connectWait from now, rather than keeping the earlier deadline.
                source->waitUntil = std::max(source->waitUntil, clock + connectWait);
                continue;
            }
            // One that failed is tried again: it should serve.
            if (!source->client) {
                start(*source);
            } else if (!source->current || source->backendRevision() != source->revision) {
                begin(*source, callWait);
                read(*source);
            }
        }
        if (wait) {
            // The loop runs to the latest waitUntil among waiting sources, yet stops sooner once
            // every one is done or past its own deadline. With A due at +5 s and B at +2 s, B
            // stops holding the loop after 2 s.
            auto deadline = clock;
            for (auto& source : known) {
                if (source->waiting())
                    deadline = std::max(deadline, source->waitUntil);
            }
            runUntil([&] { return std::none_of(known.begin(), known.end(), [&](auto& source) {
                return source->waiting() && Clock::now() < source->waitUntil;
            }); }, deadline);
        }
        std::vector<SourceState*> result;
        for (auto& source : known)
            result.push_back(source.get());
        return result;
    }

    // Every enabled source of the kind, read: one that should serve and
    // could not be read makes the answer an error, never a shorter list.
    std::vector<SourceState*> readable(EntityKind kind)
    {
        auto result = refresh(kind, true);
        for (auto* source : result) {
            // The first source that is not ready or still waiting fails the whole request with its
            // name.
            if (!source->ready() || source->waiting())
                throw StoreError(unreadable(*source));
        }
        return result;
    }

    SourceState& writableSource(EntityKind kind, const std::string& identifier)
    {
        for (auto* source : refresh(kind, true)) {
            if (source->identifier() != identifier)
                continue;
            // A source whose connect failed or is still under way has no client and cannot take
            // the write.
            if (!source->client)
                throw StoreError(unreadable(*source));
            if (e_client_is_readonly(E_CLIENT(source->client.get())))
                throw StoreError(kind == EntityKind::reminders ? "a lista de lembretes é somente leitura" : "a agenda é somente leitura");
            return *source;
        }
        throw StoreError(kind == EntityKind::reminders ? "a lista de lembretes não existe mais" : "a agenda não existe mais");
    }

    std::optional<Calendar> defaultCalendar(EntityKind kind)
    {
        // The registry returns a reference, released as soon as the uid is copied. The answer is
        // given only when that source is among the enabled ones, and refresh does not wait, so a
        // slow factory does not delay it.
        ESource* chosen = kind == EntityKind::reminders ? e_source_registry_ref_default_task_list(registry.get())
                                                        : e_source_registry_ref_default_calendar(registry.get());
        if (!chosen)
            return std::nullopt;
        std::string uid = e_source_get_uid(chosen) ?: "";
        g_object_unref(chosen);
        for (auto* source : refresh(kind, false)) {
            if (source->uid == uid)
                return source->calendar();
        }
        return std::nullopt;
    }

    // Waits a bounded time for a write; one still unanswered is answered
    // as failed and undone if EDS carries it out later.
    void write(std::shared_ptr<PendingWrite> pending, ICalComponent* component)
    {
        // The write is recorded before it starts, so even one that times out stays tracked until
        // it settles.
        writes.push_back(pending);
        startWrite(pending, component);
        runUntil([&] { return pending->done; }, Clock::now() + callWait);
        if (!pending->done) {
            abandon(pending);
            throw StoreError("o EDS não respondeu a tempo; nada foi gravado");
        }
        if (!pending->ok)
            throw StoreError(pending->error);
    }

    void create(SourceState& source, icalcomponent* item, const std::string& uid)
    {
        auto component = clientComponent(item);
        auto pending = std::make_shared<PendingWrite>();
        pending->kind = PendingWrite::Kind::create;
        // The write holds its own client reference, so its answer can still be handled after the
        // source releases or replaces its client.
        pending->client.reset(E_CAL_CLIENT(g_object_ref(source.client.get())));
        pending->uid = uid;
        write(pending, component.get());
    }

    // The item's master as EDS holds it at this moment.
    GObjectPointer<ICalComponent> stored(SourceState& source, const std::string& uid)
    {
        // The synchronous lookup is bounded by callWait through the deadline's cancellable.
        CallDeadline deadline(callWait);
        GErrorHolder error;
        ICalComponent* component = nullptr;
        if (!e_cal_client_get_object_sync(source.client.get(), uid.c_str(), nullptr, &component, deadline.get(), &error.error)
            || !component) {
            if (g_error_matches(error.error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND))
                throw StoreError("o lembrete não existe mais");
            throw StoreError(error.message());
        }
        // Takes ownership of the returned reference; masterOf has taken its own by then.
        GObjectPointer<ICalComponent> owned(component);
        auto master = masterOf(component);
        if (!master)
            throw StoreError("o lembrete mudou e não pôde ser atualizado");
        return master;
    }

    // Completes the stored to-do, changing nothing else but its SEQUENCE.
    GObjectPointer<ICalComponent> complete(SourceState& source, const std::string& uid)
    {
        // The clone keeps `before` unchanged, so the write can be undone with the stored version.
        auto before = stored(source, uid);
        GObjectPointer<ICalComponent> changed(i_cal_component_clone(before.get()));
        icalcomponent* native = nativeOf(changed.get());
        ical::markCompleted(native, now());
        if (icalproperty* sequence = icalcomponent_get_first_property(native, ICAL_SEQUENCE_PROPERTY)) {
            int value = icalproperty_get_sequence(sequence);
            // Only a present SEQUENCE between 0 and INT_MAX-1 is raised, for example 3 becomes 4.
            // A negative value, INT_MAX or a missing property is left as it is.
            if (value >= 0 && value < INT_MAX)
                icalproperty_set_sequence(sequence, value + 1);
        }
        auto pending = std::make_shared<PendingWrite>();
        pending->kind = PendingWrite::Kind::change;
        pending->client.reset(E_CAL_CLIENT(g_object_ref(source.client.get())));
        pending->uid = uid;
        pending->before = std::move(before);
        pending->written = propertyText(native, ICAL_LASTMODIFIED_PROPERTY);
        write(pending, changed.get());
        try {
            // Reads back what EDS now stores, so the answer carries any changes the backend made
            // on writing.
            return stored(source, uid);
        } catch (const StoreError&) {
            // Written all the same: answer with what was written.
            return changed;
        }
    }
};

std::unique_ptr<EdsCalendarStore::State> openState(std::chrono::milliseconds wait)
{
    if (!sessionBusReachable())
        return nullptr;

    // The bus handshake honours no cancellable: it runs on a thread of its
    // own, left behind if the bus never answers.
    struct Attempt {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        GMainContext* context = g_main_context_new();
        GDBusConnection* bus = nullptr;
        ESourceRegistry* registry = nullptr;
        ~Attempt()
        {
            if (registry)
                g_object_unref(registry);
            if (bus)
                g_object_unref(bus);
            g_main_context_unref(context);
        }
    };
    // The shared Attempt outlives whichever side finishes last. If the caller stops waiting, the
    // detached thread still stores its results and Attempt's destructor releases them.
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, wait] {
        // The registry's signals arrive in the store's own context.
        g_main_context_push_thread_default(attempt->context);
        // One deadline bounds the bus handshake, every retry and the registry together.
        CallDeadline deadline(wait);
        // The shared connection EDS's clients use too. GLib ends the
        // process when it closes unless told otherwise.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), nullptr);
        // GLib may hand out the closed connection a moment longer: ask again.
        for (int attempt = 0; bus && g_dbus_connection_is_closed(bus) && attempt < 10; ++attempt) {
            g_object_unref(bus);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), nullptr);
        }
        if (bus)
            g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The registry is created while the attempt's context is the thread default, which binds
        // its signals to that context.
        ESourceRegistry* registry = bus ? e_source_registry_new_sync(deadline.get(), nullptr) : nullptr;
        g_main_context_pop_thread_default(attempt->context);
        std::lock_guard lock(attempt->mutex);
        attempt->bus = bus;
        attempt->registry = registry;
        attempt->done = true;
        attempt->finished.notify_one();
    }).detach();

    std::unique_lock lock(attempt->mutex);
    // Nothing is returned when the wait runs out or no registry came back, whether the bus or the
    // registry failed.
    if (!attempt->finished.wait_for(lock, wait, [&] { return attempt->done; }) || !attempt->registry)
        return nullptr;
    auto state = std::make_unique<EdsCalendarStore::State>();
    // The State takes its own context reference and makes it this thread's default, and later
    // calls and callbacks run there. exchange empties the Attempt's fields, so its destructor no
    // longer releases what the State now owns.
    state->context = g_main_context_ref(attempt->context);
    g_main_context_push_thread_default(state->context);
    state->bus.reset(std::exchange(attempt->bus, nullptr));
    state->registry.reset(std::exchange(attempt->registry, nullptr));
    return state;
}

std::unique_ptr<EdsCalendarStore> EdsCalendarStore::connect(std::chrono::milliseconds wait)
{
    silenceGlibLogs();
    // Malformed items must never abort the helper.
    icalerror_set_errors_are_fatal(0);
    auto state = openState(wait);
    if (!state)
        return nullptr;
    return std::unique_ptr<EdsCalendarStore>(new EdsCalendarStore(std::move(state), wait));
}

EdsCalendarStore::EdsCalendarStore(std::unique_ptr<State> state, std::chrono::milliseconds wait)
    : state(std::move(state)), wait(wait)
{
}

EdsCalendarStore::~EdsCalendarStore()
{
    // The State goes first so its destructor can still run its context. The retired contexts are
    // released after it.
    state.reset();
    for (auto* context : retired)
        g_main_context_unref(context);
}

EdsCalendarStore::State& EdsCalendarStore::live()
{
    if (state && !state->busClosed())
        return *state;
    if (state) {
        // retire adds a reference that stays in `retired` until the store is destroyed, so answers
        // to the closed connection can still be dispatched.
        retired.push_back(state->retire());
        // GLib hands the closed connection out again while any user holds
        // it, and EDS's libraries keep theirs: it is let go of for all.
        if (state->bus)
            g_object_run_dispose(G_OBJECT(state->bus.get()));
    }
    // The old State is destroyed, popping its context, before openState pushes the new one.
    state.reset();
    for (auto* context : retired) {
        // Drains each retired context, so GLib lets go of the closed connection before a new one
        // is asked for.
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
    state = openState(wait);
    if (!state)
        throw StoreError("o barramento de sessão não responde");
    return *state;
}

int EdsCalendarStore::authorizationStatus(EntityKind)
{
    // EDS asks no one; whoever reaches its bus may use it.
    return authorization::fullAccess;
}

void EdsCalendarStore::requestFullAccess(EntityKind kind, AccessCompletion completion)
{
    // Always granted, because authorizationStatus always answers full access.
    bool granted = authorizationStatus(kind) == authorization::fullAccess;
    // The completion runs on another thread and is joined at once, so the call returns only after
    // it ran. That is why capturing it by reference holds.
    std::thread answer([&completion, granted] { completion(granted, std::nullopt); });
    answer.join();
}

std::vector<Calendar> EdsCalendarStore::calendars(EntityKind kind)
{
    // From the registry: a factory that does not answer leaves the list whole.
    std::vector<Calendar> result;
    for (auto* source : live().refresh(kind, false))
        result.push_back(source->calendar());
    return result;
}

std::optional<Calendar> EdsCalendarStore::defaultCalendar(EntityKind kind)
{
    return live().defaultCalendar(kind);
}

std::vector<Event> EdsCalendarStore::events(Instant from, Instant to)
{
    std::vector<Event> result;
    forEachEvent(from, to, [&](const Event& event) { result.push_back(event); });
    return result;
}

void EdsCalendarStore::forEachEvent(Instant from, Instant to, const std::function<void(const Event&)>& visit)
{
    // The range widens to whole seconds, from 10.4 s to 20.2 s becomes 10 to 21, so no occurrence
    // near either edge is lost.
    Seconds start = std::chrono::floor<std::chrono::seconds>(from).time_since_epoch().count();
    Seconds end = std::chrono::ceil<std::chrono::seconds>(to).time_since_epoch().count();
    for (auto* source : live().readable(EntityKind::events)) {
        // One Event value per source is reused as the template that visitOccurrences fills for
        // each occurrence.
        Event event;
        event.calendar = source->calendar();
        const auto& listing = source->eventListing();
        // The span index gives only the entries whose span overlaps the range. visitOccurrences
        // then narrows each one to its occurrences.
        for (uint32_t at : listing.index.overlapping(start, end)) {
            const auto& entry = listing.entries[at];
            ical::visitOccurrences(*entry.event, entry.identifier, start, end, event, visit);
        }
    }
}

namespace {

std::vector<Reminder> loadReminders(EdsCalendarStore::State& state, ReminderQuery query)
{
    std::vector<Reminder> result;
    for (auto* source : state.readable(EntityKind::reminders)) {
        Calendar list = source->calendar();
        for (auto& [uid, item] : source->items) {
            // One uid can hold several to-dos, told apart by their item index in the identifier.
            for (const auto& todo : source->parsed(item).todos) {
                if ((query == ReminderQuery::completed && !todo.completed)
                    || (query == ReminderQuery::incomplete && todo.completed))
                    continue;
                // Only to-dos matching the query are kept; ReminderQuery::all keeps every one.
                result.push_back(ical::reminderOf(todo, list, source->itemIdentifier(uid, todo.item)));
            }
        }
    }
    return result;
}

}

void EdsCalendarStore::fetchReminders(ReminderQuery query, RemindersCompletion completion)
{
    // EDS's objects belong to this thread; only the answer crosses over.
    auto reminders = loadReminders(live(), query);
    std::thread answer([&] { completion(std::move(reminders)); });
    answer.join();
}

std::optional<Reminder> EdsCalendarStore::reminder(const std::string& identifier)
{
    // Compared with the identifiers of listed items only: no request text
    // reaches EDS.
    if (identifier.rfind(identifierPrefix, 0) != 0)
        return std::nullopt;
    for (auto& reminder : loadReminders(live(), ReminderQuery::all)) {
        if (reminder.identifier == identifier)
            return std::move(reminder);
    }
    return std::nullopt;
}

Event EdsCalendarStore::saveEvent(const NewEvent& event)
{
    auto& state = live();
    auto& source = state.writableSource(EntityKind::events, event.calendarIdentifier);
    // The answer is read back from the locally built item, not fetched from EDS. Item index 0
    // gives an identifier without a "#" suffix.
    std::string uid = ical::newUid();
    auto item = ical::newEventComponent(event, uid, now());
    state.create(source, item.get(), uid);
    ical::ZoneResolver zones(nullptr);
    auto read = ical::readItems(item.get(), zones);
    if (read.events.empty())
        throw StoreError("o evento gravado não pôde ser lido");
    const auto& stored = read.events.front();
    return ical::eventOf(stored, source.calendar(), source.itemIdentifier(uid, 0), stored.start, stored.end);
}

Reminder EdsCalendarStore::saveReminder(const NewReminder& reminder)
{
    auto& state = live();
    auto& source = state.writableSource(EntityKind::reminders, reminder.calendarIdentifier);
    std::string uid = ical::newUid();
    auto item = ical::newTodoComponent(reminder, uid, now());
    state.create(source, item.get(), uid);
    ical::ZoneResolver zones(nullptr);
    auto read = ical::readItems(item.get(), zones);
    if (read.todos.empty())
        throw StoreError("o lembrete gravado não pôde ser lido");
    return ical::reminderOf(read.todos.front(), source.calendar(), source.itemIdentifier(uid, 0));
}

Reminder EdsCalendarStore::completeReminder(const Reminder& reminder)
{
    auto& state = live();
    for (auto* source : state.readable(EntityKind::reminders)) {
        for (auto& [uid, item] : source->items) {
            for (const auto& todo : source->parsed(item).todos) {
                if (source->itemIdentifier(uid, todo.item) != reminder.identifier)
                    continue;
                if (e_client_is_readonly(E_CLIENT(source->client.get())))
                    throw StoreError("a lista de lembretes é somente leitura");
                std::string completedUid = uid;
                size_t index = todo.item;
                auto saved = state.complete(*source, completedUid);
                // The copy holds the stored master until the next reading.
                auto* cached = source->replaceItem(saved.get());
                if (!cached)
                    throw StoreError("o lembrete gravado não pôde ser lido");
                // The completed to-do is found again by the index it had before the write.
                for (const auto& each : source->parsed(*cached).todos) {
                    if (each.item == index)
                        return ical::reminderOf(each, source->calendar(), reminder.identifier);
                }
                throw StoreError("o lembrete gravado não pôde ser lido");
            }
        }
    }
    throw StoreError("o lembrete não existe mais");
}

}

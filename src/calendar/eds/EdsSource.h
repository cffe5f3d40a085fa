#pragma once

#include "calendar/CalendarStore.h"
#include "calendar/eds/EdsSupport.h"
#include "calendar/ical/Items.h"
#include "calendar/ical/SpanIndex.h"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvio::eds {

constexpr const char* identifierPrefix = "eds:";
// How long one call on EDS may take.
constexpr auto callWait = std::chrono::seconds(5);

const char* extensionOf(EntityKind kind);
icalcomponent* nativeOf(ICalComponent* component);
// The item as EDS's client takes it.
GObjectPointer<ICalComponent> clientComponent(icalcomponent* item);

// One item (a UID) of a source: its components by RECURRENCE-ID ("" for the
// master) and what they read as together.
struct CachedItem {
    std::map<std::string, GObjectPointer<ICalComponent>> parts;
    bool stale = true;
    ical::Items read;
    // The calendar the parts were read in, kept while its own zones are used.
    std::shared_ptr<icalcomponent> zones;
};

// The events of a source's copy by where they lie in time, so that a range
// is listed without reading every item.
struct EventListing {
    struct Entry {
        const ical::EventItem* event;
        std::string identifier;
    };
    std::vector<Entry> entries; // in the copy's order
    ical::SpanIndex index;      // over `entries`
};

struct SourceState;

// What an asynchronous call carries: the source, or none once it is gone.
struct PendingLink {
    SourceState* source = nullptr;
};

// One enabled calendar or task list and the copy of what it holds.
struct SourceState {
    EntityKind kind = EntityKind::events;
    GObjectPointer<ESource> source;
    std::string uid;
    GObjectPointer<ECalClient> client;
    gulong died = 0;
    // A connection or a reading under way, and how long a request waits for it.
    GCancellable* pending = nullptr;
    PendingLink* link = nullptr;
    Clock::time_point waitUntil {};
    // `items` hold what the source held at `revision`. Changed only through
    // the members below, which drop the listing made of them.
    bool current = false;
    std::string revision;
    std::string readingRevision;
    std::map<std::string, CachedItem> items;
    std::map<std::string, std::string> zones; // VTIMEZONE texts by TZID, "" when unknown

    SourceState() = default;
    SourceState(const SourceState&) = delete;
    SourceState& operator=(const SourceState&) = delete;
    ~SourceState();

    void release();
    void endPending();

    bool ready() const { return client && current; }
    bool waiting() const { return pending != nullptr; }

    // The backend's revision, which moves with every change, whoever made it.
    std::string backendRevision() const;

    std::string title() const;
    std::string identifier() const;
    std::string itemIdentifier(const std::string& itemUid, size_t item) const;
    Calendar calendar() const;

    // Takes what the source holds now in place of the copy.
    void replaceItems(GSList* components);
    void clearItems();
    CachedItem* storeComponent(ICalComponent* component);
    // The item `component` belongs to, holding that component alone.
    CachedItem* replaceItem(ICalComponent* component);
    const ical::Items& parsed(CachedItem& item);
    // Made once per version of the copy: a request whose revision has not
    // moved lists from it as it is.
    const EventListing& eventListing();

private:
    const std::string& zoneText(const std::string& name);

    std::optional<EventListing> listing;
};

}

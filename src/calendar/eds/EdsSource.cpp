/*
 * Keeps one EDS source's connection and cached copy: its ESource, client, pending cancellable and
 * callback link, and its items by uid. Each item holds its components keyed by recurrence id. An
 * item is parsed lazily and re-parsed only after storeComponent marks it stale. The event listing
 * is built on demand and reset whenever the items change, because its entries point into the
 * parsed results. Identifiers join the prefix with escaped source and item uids. Helpers convert
 * between libical's native components and the ICalComponent objects the client calls take.
 */
#include "calendar/eds/EdsSource.h"

#include "channel/Utf8.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tarvio::eds {

namespace {

std::optional<Rgb> parseColor(const char* text)
{
    if (!text)
        return std::nullopt;
    std::string value(text);
    // Only the "#rrggbb" form is accepted, so "#fff" or a color name gives none. "#FF8000" gives
    // 255/255 = 1.0, 128/255 ≈ 0.502 and 0.0.
    if (value.size() != 7 || value[0] != '#' || value.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return std::nullopt;
    auto channel = [&](size_t at) { return std::strtol(value.substr(at, 2).c_str(), nullptr, 16) / 255.0; };
    return Rgb {channel(1), channel(3), channel(5)};
}

// The TZIDs of an item's properties that name no known zone.
void addOwnZoneNames(icalcomponent* item, std::vector<std::string>& names)
{
    for (icalproperty* property = icalcomponent_get_first_property(item, ICAL_ANY_PROPERTY); property;
         property = icalcomponent_get_next_property(item, ICAL_ANY_PROPERTY)) {
        icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
        const char* name = parameter ? icalparameter_get_tzid(parameter) : nullptr;
        // Zones libical already knows are skipped, and each name is listed once.
        if (!name || ical::builtinZone(name) || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        names.emplace_back(name);
    }
}

// Backends that take no writes, known before their client connects.
bool readOnlyBackend(ESource* source, EntityKind kind)
{
    auto* extension = E_SOURCE_BACKEND(e_source_get_extension(source, extensionOf(kind)));
    std::string backend = e_source_backend_get_backend_name(extension) ?: "";
    // These backend names count as read-only until a client can say otherwise.
    return backend == "contacts" || backend == "weather" || backend == "webcal";
}

}

const char* extensionOf(EntityKind kind)
{
    return kind == EntityKind::reminders ? E_SOURCE_EXTENSION_TASK_LIST : E_SOURCE_EXTENSION_CALENDAR;
}

icalcomponent* nativeOf(ICalComponent* component)
{
    return static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
}

GObjectPointer<ICalComponent> clientComponent(icalcomponent* item)
{
    // Serialising and parsing again gives the client object its own independent copy. A null text
    // or a failed parse becomes a StoreError.
    char* text = icalcomponent_as_ical_string_r(item);
    GObjectPointer<ICalComponent> component(text ? i_cal_component_new_from_string(text) : nullptr);
    std::free(text);
    if (!component)
        throw StoreError("o item não pôde ser montado");
    return component;
}

SourceState::~SourceState()
{
    // Pending work is cancelled before the client is dropped.
    endPending();
    release();
}

void SourceState::endPending()
{
    // The callback still owns and deletes the link; this only stops it from reaching this source.
    if (link)
        link->source = nullptr;
    link = nullptr;
    if (pending) {
        g_cancellable_cancel(pending);
        g_object_unref(pending);
    }
    pending = nullptr;
}

void SourceState::release()
{
    if (client && died)
        g_signal_handler_disconnect(client.get(), died);
    died = 0;
    client.reset();
    current = false;
}

std::string SourceState::backendRevision() const
{
    gchar* value = nullptr;
    // Without a client, or when the property cannot be read, the answer is an empty string.
    if (!client || !e_client_get_backend_property_sync(E_CLIENT(client.get()), CLIENT_BACKEND_PROPERTY_REVISION, &value, nullptr, nullptr))
        return {};
    return takeString(value);
}

std::string SourceState::title() const
{
    return makeValidUtf8(e_source_get_display_name(source.get()) ?: "");
}

std::string SourceState::identifier() const
{
    return identifierPrefix + ical::escapeIdentifierPart(uid);
}

std::string SourceState::itemIdentifier(const std::string& itemUid, size_t item) const
{
    std::string identifier = this->identifier() + "/" + ical::escapeIdentifierPart(itemUid);
    // Item 0 gets no suffix; item 2 of uid "x" ends in "/x#2".
    if (item)
        identifier += "#" + std::to_string(item);
    return identifier;
}

Calendar SourceState::calendar() const
{
    Calendar calendar;
    calendar.identifier = identifier();
    calendar.title = title();
    // A connected client answers for itself. Without one, the backend name decides.
    calendar.writable = client ? !e_client_is_readonly(E_CLIENT(client.get())) : !readOnlyBackend(source.get(), kind);
    auto* extension = E_SOURCE_SELECTABLE(e_source_get_extension(source.get(), extensionOf(kind)));
    gchar* color = e_source_selectable_dup_color(extension);
    calendar.color = parseColor(color);
    g_free(color);
    return calendar;
}

void SourceState::replaceItems(GSList* components)
{
    clearItems();
    for (GSList* each = components; each; each = each->next)
        storeComponent(static_cast<ICalComponent*>(each->data));
}

void SourceState::clearItems()
{
    listing.reset();
    items.clear();
}

CachedItem* SourceState::storeComponent(ICalComponent* component)
{
    const char* itemUid = i_cal_component_get_uid(component);
    if (!itemUid)
        return nullptr;
    // The listing points into parsed items, so any change to the items drops it.
    listing.reset();
    auto& item = items[itemUid];
    // A second component with the same recurrence id replaces the first.
    item.parts[takeString(e_cal_util_component_get_recurid_as_string(component))].reset(
        I_CAL_COMPONENT(g_object_ref(component)));
    item.stale = true;
    return &item;
}

CachedItem* SourceState::replaceItem(ICalComponent* component)
{
    const char* itemUid = i_cal_component_get_uid(component);
    if (!itemUid)
        return nullptr;
    // Clearing the parts first drops every occurrence the new component does not bring.
    if (auto found = items.find(itemUid); found != items.end())
        found->second.parts.clear();
    return storeComponent(component);
}

const EventListing& SourceState::eventListing()
{
    if (listing)
        return *listing;
    EventListing made;
    std::vector<ical::SpanIndex::Span> spans;
    made.entries.reserve(items.size());
    spans.reserve(items.size());
    for (auto& [itemUid, item] : items) {
        for (const auto& event : parsed(item).events) {
            made.entries.push_back({&event, itemIdentifier(itemUid, event.item)});
            spans.push_back({event.start, event.lastEnd});
        }
    }
    made.index = ical::SpanIndex(spans);
    return listing.emplace(std::move(made));
}

const std::string& SourceState::zoneText(const std::string& name)
{
    auto found = zones.find(name);
    if (found != zones.end())
        return found->second;
    std::string text;
    CallDeadline deadline(callWait);
    ICalTimezone* zone = nullptr;
    GErrorHolder error;
    if (e_cal_client_get_timezone_sync(client.get(), name.c_str(), &zone, deadline.get(), &error.error) && zone) {
        if (ICalComponent* component = i_cal_timezone_get_component(zone)) {
            text = takeString(i_cal_component_as_ical_string(component));
            g_object_unref(component);
        }
    }
    // The result is cached even when empty, so a zone that failed once is not asked for again.
    return zones[name] = text;
}

const ical::Items& SourceState::parsed(CachedItem& item)
{
    if (!item.stale)
        return item.read;
    item.stale = false;
    item.zones.reset();
    std::vector<std::string> names;
    for (const auto& [rid, part] : item.parts)
        addOwnZoneNames(nativeOf(part.get()), names);
    // One component with no unknown zones is parsed in place, with no calendar built around it.
    if (item.parts.size() == 1 && names.empty()) {
        // One component in known zones: read where it is.
        ical::ZoneResolver zones(nullptr);
        item.read = ical::readItems(nativeOf(item.parts.begin()->second.get()), zones);
        return item.read;
    }
    std::shared_ptr<icalcomponent> calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT), icalcomponent_free);
    for (const auto& name : names) {
        const std::string& zone = zoneText(name);
        // The zone definitions are added ahead of the parts, so the resolver can find them in the
        // same calendar. An empty text is skipped.
        if (icalcomponent* definition = zone.empty() ? nullptr : icalparser_parse_string(zone.c_str()))
            icalcomponent_add_component(calendar.get(), definition);
    }
    for (const auto& [rid, part] : item.parts)
        icalcomponent_add_component(calendar.get(), icalcomponent_new_clone(nativeOf(part.get())));
    ical::ZoneResolver zones(calendar.get());
    item.read = ical::readItems(calendar.get(), zones);
    // The calendar is kept with the item only when the resolver used one of its zones.
    if (zones.usedCalendarZone())
        item.zones = std::move(calendar);
    return item.read;
}

}

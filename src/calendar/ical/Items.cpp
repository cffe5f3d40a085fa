/*
 * Reads an iCalendar tree into Items and expands recurring events into occurrences over a time
 * range. readItems groups VEVENTs and VTODOs by UID and keeps the newest master of each (isNewer),
 * reading each one with readEvent or readTodo. RECURRENCE-ID overrides are applied after that. A
 * plain override removes its instance from the series; a RANGE=THISANDFUTURE override cuts the
 * series off with notBefore and notFrom and starts a shifted copy. expandEvent answers a range
 * query. A single event is tested directly; a recurring one is served from an occurrence list
 * filled once when the series is bounded and short enough, and otherwise walked each time.
 * walkOccurrences emits DTSTART, then each rule's instances through walkRule (libical's iterator,
 * started late where the phase allows), then the RDATEs, dropping excluded and repeated starts.
 */
#include "calendar/ical/Items.h"

#include "channel/Utf8.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace tarvio::ical {

namespace {

// Marks a series with no end as its lastEnd; such a series is never listed in advance.
constexpr Seconds unbounded = std::numeric_limits<Seconds>::max();
constexpr Seconds oneDay = 86400;
// Bounds the work one rule can cause (a secondly rule over decades).
constexpr int maximumSteps = 200000;

// What reading one calendar needs besides its components.
struct Reader {
    ZoneResolver& zones;
    const OriginalText& originalText;
};

// Gives nullopt when the property is absent and "" when it has no readable value. URI values are
// read as URIs and all others as text. When `originalText` yields a replacement for the text, that
// replacement is used. The result is made valid UTF-8 either way.
std::optional<std::string> textProperty(icalcomponent* component, icalproperty_kind kind, const OriginalText& originalText)
{
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    if (!property)
        return std::nullopt;
    const char* text = nullptr;
    icalvalue* value = icalproperty_get_value(property);
    if (value && icalvalue_isa(value) == ICAL_URI_VALUE)
        text = icalvalue_get_uri(value);
    else if (value)
        text = icalvalue_get_text(value);
    if (text && originalText) {
        if (auto original = originalText(text))
            return makeValidUtf8(*original);
    }
    return makeValidUtf8(text ? text : "");
}

// Components without a UID all read as "" and so fall into one shared item.
std::string uidOf(icalcomponent* component)
{
    const char* uid = icalcomponent_get_uid(component);
    return uid ? uid : "";
}

// An all-day occurrence ends a whole number of local days later, so it follows clock changes; a
// timed one ends a fixed number of seconds later.
Seconds occurrenceEnd(const EventItem& event, Seconds start)
{
    const auto& recurrence = *event.recurrence;
    if (event.allDay)
        return addLocalDays(start, recurrence.durationDays);
    return start + recurrence.duration;
}

// libical marks an unused BY array by putting ICAL_RECURRENCE_ARRAY_MAX in its first slot.
bool hasNoParts(const icalrecurrencetype& rule)
{
    for (const short* part : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
             rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos}) {
        if (part[0] != ICAL_RECURRENCE_ARRAY_MAX)
            return false;
    }
    return true;
}

// Where a rule may start late so that it still yields the occurrences from
// `target` on: a whole number of intervals after its first start, which keeps
// the rule's phase. None where the rule must be walked from its start.
std::optional<icaltimetype> lateStart(const icalrecurrencetype& rule, const EventItem::Recurrence& recurrence, Seconds target)
{
    const icaltimetype& first = recurrence.firstStart;
    // COUNT is counted from the first start, and rscale rules step in another calendar, so neither
    // can start late.
    if (rule.count != 0 || rule.rscale)
        return std::nullopt;
    icaltimetype wanted = fromSeconds(target, first.is_date, recurrence.zone, isUtc(first));
    wanted.zone = first.zone;
    // A target at or before the first start gains nothing from skipping.
    if (icaltime_compare(wanted, first) <= 0)
        return std::nullopt;
    long interval = std::max<long>(1, rule.interval);
    icaltimetype start = first;
    switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
    case ICAL_WEEKLY_RECURRENCE: {
        // For example, a weekly rule with interval 2 has a 14-day period. A target 100 days after
        // the first start gives 7 whole periods, so the rule starts 98 days after its first start
        // and keeps its phase.
        long period = (rule.freq == ICAL_DAILY_RECURRENCE ? 1 : 7) * interval;
        long steps = (dayNumber(wanted) - dayNumber(first)) / period;
        if (steps <= 0 || steps * period > std::numeric_limits<int>::max())
            return std::nullopt;
        icaltime_adjust(&start, static_cast<int>(steps * period), 0, 0, 0);
        return start;
    }
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE:
        // Month lengths make later anchors drift; walking months is cheap.
        if (interval != 1)
            return std::nullopt;
        // With interval 1 every month or year is in phase, so starting straight at the target
        // loses nothing.
        return wanted;
    default:
        return std::nullopt;
    }
}

// A UTC date-time is read with wallSeconds, the same way walkRule reads UTC instances, so DTSTART
// compares equal to the rule's own first instance.
Seconds firstRawStart(const EventItem::Recurrence& recurrence)
{
    const icaltimetype& first = recurrence.firstStart;
    return isUtc(first) && !first.is_date ? wallSeconds(first) : toSeconds(first, recurrence.zone);
}

// Rules shorter than a day step through wall-clock fields from their start,
// so a plain one (no BY parts) started a whole number of steps later yields
// the same instances. libical's own set_start loses their phase.
std::optional<icaltimetype> shiftedStart(const icalrecurrencetype& rule, const EventItem::Recurrence& recurrence, Seconds target)
{
    const icaltimetype& first = recurrence.firstStart;
    // For example, an hourly rule with interval 3 has a 10800-second unit. A target 36000 seconds
    // after the first start gives 3 steps, so the rule starts 32400 seconds (9 hours) later.
    Seconds unit = rule.freq == ICAL_HOURLY_RECURRENCE ? 3600
        : rule.freq == ICAL_MINUTELY_RECURRENCE        ? 60
        : rule.freq == ICAL_SECONDLY_RECURRENCE        ? 1
                                                       : 0;
    // BY parts can pick instances away from the plain step, and date starts have no clock, so only
    // plain sub-day rules qualify.
    if (!unit || rule.count != 0 || rule.rscale || first.is_date || !hasNoParts(rule))
        return std::nullopt;
    icaltimetype wanted = fromSeconds(target, false, recurrence.zone, isUtc(first));
    unit *= std::max<Seconds>(1, rule.interval);
    Seconds steps = (wallSeconds(wanted) - wallSeconds(first)) / unit;
    if (steps <= 0)
        return std::nullopt;
    Seconds offset = steps * unit;
    // Keeps the day count passed to icaltime_adjust within int.
    if (offset / oneDay > std::numeric_limits<int>::max())
        return std::nullopt;
    icaltimetype start = first;
    icaltime_adjust(&start, static_cast<int>(offset / oneDay), 0, 0, static_cast<int>(offset % oneDay));
    return start;
}

// Runs one rule from its first start (or from near `skipTo` when it can)
// until `visit` returns false or the rule ends. False when libical cannot
// run the rule at all.
template <typename Visit>
bool walkRule(const EventItem::Recurrence& recurrence, const EventItem::Recurrence::Rule& stored,
    std::optional<Seconds> skipTo, Visit visit)
{
    // A working copy lets rscale point at the local `scale` string, which outlives the iterator.
    icalrecurrencetype rule = stored.rule;
    std::string scale = stored.scale;
    rule.rscale = scale.empty() ? nullptr : scale.data();
    // COUNT and UNTIL together (which RFC 5545 forbids) end at whichever
    // comes first; libical refuses the pair.
    int count = rule.count;
    // The iterator gets no COUNT; the local `count` still ends the loop, so the walk stops at
    // UNTIL or COUNT, whichever comes first.
    if (count && !icaltime_is_null_time(rule.until))
        rule.count = 0;
    icaltimetype first = recurrence.firstStart;
    std::optional<icaltimetype> late;
    // A late start from shiftedStart builds the iterator there; otherwise lateStart, if it
    // applies, moves the iterator with set_start.
    if (skipTo && (late = shiftedStart(rule, recurrence, *skipTo)))
        first = *late;
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
    if (!iterator)
        return false;
    // Only a walk from the first start can have DTSTART as its first step, so only then does the
    // COUNT adjustment below apply.
    bool fromFirst = !late;
    if (skipTo && !late) {
        if (auto start = lateStart(rule, recurrence, *skipTo)) {
            icalrecur_iterator_set_start(iterator, *start);
            fromFirst = false;
        }
    }
    // DTSTART is the first occurrence whether the rule yields it or not, and
    // the COUNT of the first rule (the only one RFC 5545 allows) counts it.
    bool countsStart = &stored == &recurrence.rules.front();
    Seconds firstRaw = firstRawStart(recurrence);
    for (int step = 0; step < maximumSteps && (!count || step < count); ++step) {
        icaltimetype time = icalrecur_iterator_next(iterator);
        if (icaltime_is_null_time(time))
            break;
        Seconds start = isUtc(recurrence.firstStart) && !time.is_date ? wallSeconds(time) : toSeconds(time, recurrence.zone);
        // When the rule's first instance is not DTSTART, DTSTART itself uses up one of the COUNT.
        // For COUNT=3 that leaves the rule two instances of its own, three in all with DTSTART;
        // COUNT=1 leaves none.
        if (step == 0 && count && countsStart && fromFirst && start != firstRaw && --count == 0)
            break;
        if (count && step >= count)
            break;
        // DTSTART is never passed on, since walkOccurrences emits it by itself.
        if (start != firstRaw && !visit(start))
            break;
    }
    icalrecur_iterator_free(iterator);
    // True even when `visit` stopped the walk or it hit maximumSteps.
    return true;
}

// The latest end any occurrence can have, used to skip the series for ranges after it. UNTIL adds
// a day of margin, since it may be a date or lie in another clock, and is shifted like the starts.
// A COUNT rule is walked to its end, and a rule with neither makes the series unbounded. An
// all-day series also gets an extra day on its length.
Seconds spanEnd(const EventItem& event)
{
    const auto& recurrence = *event.recurrence;
    Seconds longest = event.allDay ? (recurrence.durationDays + 1) * oneDay : recurrence.duration;
    Seconds lastStart = event.start;
    for (const auto& rule : recurrence.rules) {
        if (!icaltime_is_null_time(rule.rule.until)) {
            lastStart = std::max(lastStart, toSeconds(rule.rule.until, recurrence.zone) + oneDay + recurrence.shift);
        } else if (rule.rule.count > 0) {
            walkRule(recurrence, rule, std::nullopt, [&](Seconds start) {
                lastStart = std::max(lastStart, start + recurrence.shift);
                return true;
            });
        } else {
            return unbounded;
        }
    }
    for (const auto& extra : recurrence.extraStarts) {
        lastStart = std::max(lastStart, extra.start + recurrence.shift);
        if (extra.end)
            longest = std::max(longest, *extra.end - extra.start);
    }
    return lastStart + longest;
}

// Uses half-open ranges. A zero-length occurrence (end ≤ start) counts when its start lies in
// [from, to): start 10, end 10 matches [10, 20) but not [0, 10).
bool overlaps(Seconds start, Seconds end, Seconds from, Seconds to)
{
    if (start >= to)
        return false;
    return end > from || (end <= start && start >= from);
}

// The clock a series runs in: its zone, UTC, or floating local time.
long dayInClock(Seconds instant, const EventItem::Recurrence& recurrence)
{
    return dayNumber(fromSeconds(instant, false, recurrence.zone, isUtc(recurrence.firstStart)));
}

// An instance named by RECURRENCE-ID or EXDATE: a date names a day, and an
// all-day series' instances are named by their date whatever the time.
void exclude(EventItem::Recurrence& recurrence, icaltimetype time, const icaltimezone* zone)
{
    if (icaltime_is_null_time(time))
        return;
    if (recurrence.firstStart.is_date) {
        recurrence.excluded.push_back(localMidnight(time.year, time.month, time.day));
        return;
    }
    if (time.is_date) {
        recurrence.excludedDays.push_back(dayNumber(time));
        return;
    }
    recurrence.excluded.push_back(toSeconds(time, isUtc(time) ? nullptr : zone));
}

// UNTIL in the clock of the rule's start, which is where libical compares it.
icaltimetype untilInClock(icaltimetype until, const icaltimetype& start, const icaltimezone* zone)
{
    // A UTC start compares against UTC, so UNTIL is left as it is.
    if (icaltime_is_null_time(until) || isUtc(start))
        return until;
    if (start.is_date) {
        if (until.is_date)
            return until;
        // A date start with a date-time UNTIL compares against UNTIL's local date.
        icaltimetype local = fromSeconds(toSeconds(until, nullptr), true, nullptr, false);
        return local;
    }
    if (!isUtc(until))
        return until;
    // A UTC UNTIL on a zoned or floating start becomes the start zone's wall time, made floating
    // like the stored first start.
    icaltimetype wall = fromSeconds(wallSeconds(until), false, zone, false);
    wall.zone = nullptr;
    wall.is_date = 0;
    return wall;
}

// The rule libical refused and left as an X-LIC-ERROR: it refuses COUNT
// together with UNTIL (which RFC 5545 forbids but programs write), so that
// pair is read here and both bounds kept.
std::optional<icalrecurrencetype> refusedRule(icalproperty* error)
{
    // Takes the rule text after the marker in libical's message and strips its backslash escapes.
    // The first COUNT part is set aside and the rest is parsed, then COUNT is put back. For
    // example, "FREQ=DAILY;COUNT=5;UNTIL=…" parses as "FREQ=DAILY;UNTIL=…" with count 5.
    const char* text = icalproperty_get_xlicerror(error);
    constexpr std::string_view marker = "in RRULE property. Removing entire property: ";
    std::string_view message = text ? text : "";
    size_t at = message.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string value;
    for (char c : message.substr(at + marker.size())) {
        if (c != '\\')
            value += c;
    }
    std::string withoutCount;
    std::optional<int> count;
    size_t position = 0;
    // The `<=` also takes the last part after the final semicolon.
    while (position <= value.size()) {
        size_t end = value.find(';', position);
        if (end == std::string::npos)
            end = value.size();
        std::string part = value.substr(position, end - position);
        // Only the first COUNT is taken out; any later one stays in the text that gets parsed.
        if (part.rfind("COUNT=", 0) == 0 && !count)
            count = std::atoi(part.c_str() + 6);
        else
            withoutCount += (withoutCount.empty() ? "" : ";") + part;
        position = end + 1;
    }
    // A pair is rescued only with a positive COUNT and an UNTIL; any other refused rule stays
    // dropped.
    if (!count || *count <= 0 || withoutCount.find("UNTIL=") == std::string::npos)
        return std::nullopt;
    icalrecurrencetype rule = icalrecurrencetype_from_string(withoutCount.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE || icaltime_is_null_time(rule.until))
        return std::nullopt;
    rule.count = *count;
    return rule;
}

std::vector<icalrecurrencetype> rulesOf(icalcomponent* component)
{
    std::vector<icalrecurrencetype> rules;
    for (icalproperty* rule = icalcomponent_get_first_property(component, ICAL_RRULE_PROPERTY); rule;
         rule = icalcomponent_get_next_property(component, ICAL_RRULE_PROPERTY))
        rules.push_back(icalproperty_get_rrule(rule));
    for (icalproperty* error = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); error;
         error = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
        if (auto rule = refusedRule(error))
            rules.push_back(*rule);
    }
    return rules;
}

// `valid` stays false unless DTSTART is present, non-null and valid. Date and UTC starts use no
// zone; any other start is resolved through its TZID.
EventItem readEvent(icalcomponent* component, Reader& reader, bool& valid)
{
    ZoneResolver& zones = reader.zones;
    EventItem event;
    valid = false;
    icalproperty* startProperty = icalcomponent_get_first_property(component, ICAL_DTSTART_PROPERTY);
    if (!startProperty)
        return event;
    icaltimetype start = icalproperty_get_dtstart(startProperty);
    if (icaltime_is_null_time(start) || !icaltime_is_valid_time(start))
        return event;
    const icaltimezone* zone = isUtc(start) || start.is_date ? nullptr : zones.zoneOf(startProperty);

    event.title = textProperty(component, ICAL_SUMMARY_PROPERTY, reader.originalText).value_or("");
    event.location = textProperty(component, ICAL_LOCATION_PROPERTY, reader.originalText);
    event.notes = textProperty(component, ICAL_DESCRIPTION_PROPERTY, reader.originalText);
    event.url = textProperty(component, ICAL_URL_PROPERTY, reader.originalText);
    event.allDay = start.is_date;
    event.start = toSeconds(start, zone);

    Seconds duration = 0;
    int durationDays = 1;
    icalproperty* endProperty = icalcomponent_get_first_property(component, ICAL_DTEND_PROPERTY);
    icalproperty* durationProperty = icalcomponent_get_first_property(component, ICAL_DURATION_PROPERTY);
    if (endProperty) {
        icaltimetype end = icalproperty_get_dtend(endProperty);
        if (start.is_date && !icaltime_is_null_time(end)) {
            // A date-time end still ends on its day: a day it reaches counts.
            long days = dayNumber(end) - dayNumber(start);
            if (!end.is_date && (end.hour || end.minute || end.second))
                ++days;
            durationDays = static_cast<int>(std::clamp<long>(days, 1, 100000));
        } else if (!icaltime_is_null_time(end)) {
            const icaltimezone* endZone = isUtc(end) || end.is_date ? nullptr : zones.zoneOf(endProperty, zone);
            // An end before the start leaves a zero duration rather than a negative one.
            duration = std::max<Seconds>(0, toSeconds(end, endZone) - event.start);
        }
    } else if (durationProperty) {
        Seconds seconds = icaldurationtype_as_int(icalproperty_get_duration(durationProperty));
        duration = std::max<Seconds>(0, seconds);
        // For all-day events DURATION counts whole days, with at least 1: PT12H gives 1 and P3D
        // gives 3.
        durationDays = static_cast<int>(std::max<Seconds>(1, seconds / oneDay));
    }
    event.end = event.allDay ? addLocalDays(event.start, durationDays) : event.start + duration;
    event.lastEnd = event.end;

    // libical keeps one property cursor per component: each walk starts afresh.
    std::vector<icalrecurrencetype> rules = rulesOf(component);
    // An RDATE alone, without any RRULE, still makes the event a series.
    bool hasExtra = icalcomponent_get_first_property(component, ICAL_RDATE_PROPERTY) != nullptr;
    if (!rules.empty() || hasExtra) {
        auto recurrence = std::make_shared<EventItem::Recurrence>();
        recurrence->firstStart = start;
        // The first start is kept floating unless UTC; its zone lives in `recurrence->zone`, and
        // each instance is converted through it.
        if (!isUtc(start))
            recurrence->firstStart.zone = nullptr;
        recurrence->zone = zone;
        recurrence->duration = duration;
        recurrence->durationDays = durationDays;
        for (const auto& rule : rules) {
            EventItem::Recurrence::Rule stored;
            stored.rule = rule;
            // The scale's text belongs to the property, which goes with the component.
            if (stored.rule.rscale)
                stored.scale = stored.rule.rscale;
            stored.rule.rscale = nullptr;
            // UNTIL is stored in the start's clock, where libical compares it.
            stored.rule.until = untilInClock(stored.rule.until, start, zone);
            recurrence->rules.push_back(std::move(stored));
        }
        for (icalproperty* extra = icalcomponent_get_first_property(component, ICAL_RDATE_PROPERTY); extra;
             extra = icalcomponent_get_next_property(component, ICAL_RDATE_PROPERTY)) {
            icaldatetimeperiodtype value = icalproperty_get_rdate(extra);
            // An RDATE with a null time holds a PERIOD instead.
            bool period = icaltime_is_null_time(value.time);
            icaltimetype time = period ? value.period.start : value.time;
            if (icaltime_is_null_time(time))
                continue;
            const icaltimezone* extraZone = isUtc(time) ? nullptr : zones.zoneOf(extra, zone);
            EventItem::Recurrence::ExtraStart added {toSeconds(time, extraZone), std::nullopt};
            // All-day series keep their day length; a period's end is used only for timed ones.
            if (period && !event.allDay) {
                if (!icaltime_is_null_time(value.period.end))
                    added.end = toSeconds(value.period.end, isUtc(value.period.end) ? nullptr : extraZone);
                else
                    added.end = added.start + icaldurationtype_as_int(value.period.duration);
                // A period ending before it starts is given zero length.
                added.end = std::max(*added.end, added.start);
            }
            recurrence->extraStarts.push_back(added);
            // An RDATE before DTSTART is an occurrence too: the series starts there.
            event.start = std::min(event.start, added.start);
        }
        for (icalproperty* excluded = icalcomponent_get_first_property(component, ICAL_EXDATE_PROPERTY); excluded;
             excluded = icalcomponent_get_next_property(component, ICAL_EXDATE_PROPERTY))
            exclude(*recurrence, icalproperty_get_exdate(excluded), zones.zoneOf(excluded, zone));
        event.recurrence = std::move(recurrence);
        // Computed after all rules, RDATEs and exclusions are in place, since spanEnd reads them.
        event.lastEnd = spanEnd(event);
    }
    valid = true;
    return event;
}

// Gives the due date as DUE reads, or as DTSTART plus DURATION when DUE is absent. A date gives
// zero hour, minute and second with no offset, a UTC time gives offset 0, and a floating time
// gives no offset. A zoned time gets its offset at that moment: at +2h, a wall time of 12:00 is
// the instant 10:00, so the offset is 7200.
std::optional<DateComponents> dueOf(icalcomponent* component, ZoneResolver& zones)
{
    icalproperty* property = icalcomponent_get_first_property(component, ICAL_DUE_PROPERTY);
    icaltimetype due = property ? icalproperty_get_due(property) : icaltime_null_time();
    if (!property) {
        // Without DUE a to-do with DTSTART and DURATION is due at their sum,
        // in DTSTART's zone.
        property = icalcomponent_get_first_property(component, ICAL_DTSTART_PROPERTY);
        icalproperty* length = icalcomponent_get_first_property(component, ICAL_DURATION_PROPERTY);
        if (!property || !length)
            return std::nullopt;
        due = icalproperty_get_dtstart(property);
        if (icaltime_is_null_time(due) || !icaltime_is_valid_time(due))
            return std::nullopt;
        icaldurationtype duration = icalproperty_get_duration(length);
        if (icaldurationtype_is_bad_duration(duration))
            return std::nullopt;
        due = icaltime_add(due, duration);
    }
    if (icaltime_is_null_time(due))
        return std::nullopt;
    DateComponents components {due.year, due.month, due.day, 0, 0, 0, std::nullopt};
    if (due.is_date)
        return components;
    components.hour = due.hour;
    components.minute = due.minute;
    components.second = due.second;
    if (isUtc(due)) {
        components.utcOffsetSeconds = 0;
        return components;
    }
    // `property` is DTSTART when DUE was derived, so its TZID is the one used.
    if (auto zone = zones.zoneOf(property)) {
        icaltimetype wall = due;
        wall.zone = nullptr;
        components.utcOffsetSeconds = static_cast<int>(wallSeconds(wall) - toSeconds(wall, zone));
    }
    return components;
}

TodoItem readTodo(icalcomponent* component, Reader& reader)
{
    TodoItem todo;
    todo.title = textProperty(component, ICAL_SUMMARY_PROPERTY, reader.originalText).value_or("");
    todo.notes = textProperty(component, ICAL_DESCRIPTION_PROPERTY, reader.originalText);
    todo.due = dueOf(component, reader.zones);
    // A to-do counts as done by its STATUS or by having any COMPLETED property.
    todo.completed = icalcomponent_get_status(component) == ICAL_STATUS_COMPLETED
        || icalcomponent_get_first_property(component, ICAL_COMPLETED_PROPERTY) != nullptr;
    return todo;
}

// Takes the root itself when it is the kind wanted, such as a lone VEVENT; otherwise takes its
// direct children of that kind.
std::vector<icalcomponent*> itemsOf(icalcomponent* root, icalcomponent_kind kind)
{
    std::vector<icalcomponent*> items;
    if (icalcomponent_isa(root) == kind) {
        items.push_back(root);
        return items;
    }
    for (icalcomponent* item = icalcomponent_get_first_component(root, kind); item;
         item = icalcomponent_get_next_component(root, kind))
        items.push_back(item);
    return items;
}

// An absent or invalid stamp reads as the lowest value, so any stamped version beats an unstamped
// one. Stamps are read with no zone.
Seconds stampOf(icalcomponent* component, icalproperty_kind kind)
{
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    if (!property)
        return std::numeric_limits<Seconds>::min();
    icaltimetype time = kind == ICAL_DTSTAMP_PROPERTY ? icalproperty_get_dtstamp(property) : icalproperty_get_lastmodified(property);
    if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time))
        return std::numeric_limits<Seconds>::min();
    return toSeconds(time, nullptr);
}

// Of two versions of one item, the newer: higher SEQUENCE, then the later
// DTSTAMP or LAST-MODIFIED; on a tie the later in the file.
bool isNewer(icalcomponent* candidate, icalcomponent* current)
{
    int left = icalcomponent_get_sequence(candidate), right = icalcomponent_get_sequence(current);
    if (left != right)
        return left > right;
    auto changed = [](icalcomponent* component) {
        return std::max(stampOf(component, ICAL_DTSTAMP_PROPERTY), stampOf(component, ICAL_LASTMODIFIED_PROPERTY));
    };
    return changed(candidate) >= changed(current);
}

// One RECURRENCE-ID component, keyed in readItems by item and instance.
struct Override {
    icalcomponent* component;
    size_t item;
    Seconds instance;  // RECURRENCE-ID in the master's clock
    bool thisAndFuture;
};


}

// A null root yields empty Items.
Items readItems(icalcomponent* root, ZoneResolver& zones, const OriginalText& originalText)
{
    Items parsed;
    if (!root)
        return parsed;
    Reader reader {zones, originalText};

    // Items are numbered by UID, masters first in order of appearance;
    // overrides (RECURRENCE-ID) belong to the item of their UID. Of several
    // masters of one UID only the newest counts.
    std::map<std::string, size_t> eventItems;
    std::map<size_t, icalcomponent*> masters;
    std::vector<icalcomponent*> overrideComponents;
    for (icalcomponent* component : itemsOf(root, ICAL_VEVENT_COMPONENT)) {
        if (icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY)) {
            overrideComponents.push_back(component);
            continue;
        }
        // emplace keeps the number of the first appearance; a new UID takes the next number.
        size_t item = eventItems.emplace(uidOf(component), eventItems.size()).first->second;
        auto [found, added] = masters.emplace(item, component);
        if (!added && isNewer(component, found->second))
            found->second = component;
    }
    std::map<size_t, size_t> masterAt; // item → index in parsed.events
    // The map walks items in number order, so masters land in order of first appearance. Invalid
    // masters are skipped and get no entry in `masterAt`.
    for (auto [item, component] : masters) {
        bool valid;
        EventItem event = readEvent(component, reader, valid);
        if (!valid)
            continue;
        event.item = item;
        masterAt[item] = parsed.events.size();
        parsed.events.push_back(std::move(event));
    }

    std::map<std::pair<size_t, Seconds>, Override> overrides;
    for (icalcomponent* component : overrideComponents) {
        // An override whose UID has no master gets a number of its own here.
        size_t item = eventItems.emplace(uidOf(component), eventItems.size()).first->second;
        icalproperty* property = icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY);
        icaltimetype instance = icalproperty_get_recurrenceid(property);
        const EventItem* master = masterAt.count(item) ? &parsed.events[masterAt[item]] : nullptr;
        const EventItem::Recurrence* recurrence = master ? master->recurrence.get() : nullptr;
        Seconds at = 0;
        // Under an all-day master, RECURRENCE-ID names the local midnight of its date, the same
        // way `exclude` does.
        if (recurrence && recurrence->firstStart.is_date)
            at = localMidnight(instance.year, instance.month, instance.day);
        else
            at = toSeconds(instance, isUtc(instance) ? nullptr : zones.zoneOf(property, recurrence ? recurrence->zone : nullptr));
        icalparameter* range = icalproperty_get_first_parameter(property, ICAL_RANGE_PARAMETER);
        bool future = range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
        Override candidate {component, item, at, future};
        // Several overrides of one instance keep only the newest.
        auto [found, added] = overrides.emplace(std::make_pair(item, at), candidate);
        if (!added && isNewer(component, found->second.component))
            found->second = candidate;
    }

    // A RANGE=THISANDFUTURE override ends the series before it and starts a
    // series of its own from there, moved as far as the override moved.
    std::vector<const Override*> plain;
    // Overrides come in item-then-instance order. For splits at t1 < t2, the first cuts the master
    // at t1. The second sees that the t1 series has notBefore t1 < t2, so it cuts that series at
    // t2 and leaves the master at t1.
    for (const auto& [key, entry] : overrides) {
        bool valid;
        EventItem event = readEvent(entry.component, reader, valid);
        if (!valid)
            continue;
        event.item = entry.item;
        // An override is one occurrence; any rule of its own is dropped.
        event.recurrence.reset();
        event.lastEnd = event.end;
        auto master = masterAt.find(entry.item);
        bool recurring = master != masterAt.end() && parsed.events[master->second].recurrence;
        if (recurring) {
            // Plain overrides are excluded only after every split exists, so the moved series drop
            // their instance too.
            if (!entry.thisAndFuture) {
                plain.push_back(&entry);
            } else {
                const EventItem& series = parsed.events[master->second];
                auto moved = std::make_shared<EventItem::Recurrence>(*series.recurrence);
                moved->notBefore = entry.instance;
                // The copy may carry notFrom from an earlier cut of the master; the new series
                // runs on without end.
                moved->notFrom = std::numeric_limits<Seconds>::max();
                // For example, an instance at 10:00 moved to 11:30 gives a shift of 5400, so every
                // later instance of the new series moves by 1.5 hours.
                moved->shift = event.start - entry.instance;
                moved->duration = event.end - event.start;
                // The length is rounded to whole days: 36 hours gives (129600 + 43200) / 86400 =
                // 2.
                moved->durationDays = static_cast<int>(std::max<Seconds>(1, (event.end - event.start + oneDay / 2) / oneDay));
                for (auto& other : parsed.events) {
                    if (other.item == entry.item && other.recurrence && other.recurrence->notBefore < entry.instance)
                        other.recurrence->notFrom = std::min(other.recurrence->notFrom, entry.instance);
                }
                event.recurrence = std::move(moved);
                event.lastEnd = spanEnd(event);
                parsed.events.push_back(std::move(event));
                continue;
            }
        }
        // An override without a recurring master is listed as a single event.
        parsed.events.push_back(std::move(event));
    }
    for (const Override* entry : plain) {
        for (auto& series : parsed.events) {
            if (series.item == entry->item && series.recurrence)
                series.recurrence->excluded.push_back(entry->instance);
        }
    }

    // To-dos are numbered by UID in order of first appearance, overrides
    // included; the newest master of each is listed.
    std::map<std::string, size_t> todoItems;
    std::map<size_t, std::pair<icalcomponent*, size_t>> todoMasters;
    size_t ordinal = 0;
    // `ordinal` counts every VTODO, overrides included, so `component` is the to-do's position
    // among all of them.
    for (icalcomponent* component : itemsOf(root, ICAL_VTODO_COMPONENT)) {
        size_t at = ordinal++;
        // Overrides take a number before being skipped, so a UID seen only in an override still
        // uses up an item number.
        size_t item = todoItems.emplace(uidOf(component), todoItems.size()).first->second;
        if (icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY))
            continue;
        auto [found, added] = todoMasters.emplace(item, std::make_pair(component, at));
        if (!added && isNewer(component, found->second.first))
            found->second = {component, at};
    }
    // In item order, so to-dos are listed in order of first appearance.
    for (auto [item, master] : todoMasters) {
        TodoItem todo = readTodo(master.first, reader);
        todo.item = item;
        todo.component = master.second;
        parsed.todos.push_back(std::move(todo));
    }
    return parsed;
}

Instant instantOf(Seconds seconds)
{
    return Instant(std::chrono::seconds(seconds));
}

Event eventOf(const EventItem& stored, const Calendar& calendar, const std::string& identifier, Seconds start, Seconds end)
{
    Event event;
    event.identifier = identifier;
    event.title = stored.title;
    event.start = instantOf(start);
    event.end = instantOf(end);
    event.calendar = calendar;
    event.location = stored.location;
    event.notes = stored.notes;
    event.url = stored.url;
    event.allDay = stored.allDay;
    return event;
}

// The same caller-owned Event is filled in and passed for each occurrence, so `visit` must copy it
// to keep it. Its calendar stays as the caller set it.
void visitOccurrences(const EventItem& stored, const std::string& identifier, Seconds from, Seconds to, Event& event,
    const std::function<void(const Event&)>& visit)
{
    event.identifier = identifier;
    event.title = stored.title;
    event.location = stored.location;
    event.notes = stored.notes;
    event.url = stored.url;
    event.allDay = stored.allDay;
    expandEvent(stored, from, to, [&](Seconds first, Seconds last) {
        event.start = instantOf(first);
        event.end = instantOf(last);
        visit(event);
    });
}

// '%' is escaped too, so the escaped text reads back without ambiguity: "a/b%" becomes "a%2Fb%25".
std::string escapeIdentifierPart(const std::string& part)
{
    std::string escaped;
    for (char c : part) {
        if (c == '%')
            escaped += "%25";
        else if (c == '/')
            escaped += "%2F";
        else
            escaped += c;
    }
    return makeValidUtf8(escaped);
}

Reminder reminderOf(const TodoItem& todo, const Calendar& list, const std::string& identifier)
{
    return {identifier, todo.title, todo.notes, todo.due, list, todo.completed};
}

namespace {

// Series with more occurrences than this are walked at each query instead of being kept in a list.
constexpr size_t mostListed = 2000;

// Calls `occurrence` for each occurrence overlapping [from, to) until it
// returns false.
void walkOccurrences(const EventItem& event, Seconds from, Seconds to,
    const std::function<bool(Seconds start, Seconds end)>& occurrence);

// Fills the series' list once; a series without end or with too many
// occurrences is walked at every listing instead.
void listOccurrences(const EventItem& event)
{
    auto& listed = event.recurrence->listed;
    // Set first, so an unbounded or too-long series is tried only once.
    listed.tried = true;
    if (event.lastEnd == unbounded)
        return;
    bool tooMany = false;
    // The range runs from the first start to just past lastEnd, which covers every occurrence.
    walkOccurrences(event, event.start, event.lastEnd + 1, [&](Seconds start, Seconds end) {
        if (listed.occurrences.size() == mostListed)
            return !(tooMany = true);
        listed.occurrences.emplace_back(start, end);
        return true;
    });
    listed.complete = !tooMany;
    if (tooMany)
        listed.occurrences = {};
}

}

void expandEvent(const EventItem& event, Seconds from, Seconds to,
    const std::function<void(Seconds start, Seconds end)>& occurrence)
{
    // Rejects ranges outside the series' whole span without expanding anything.
    if (event.start >= to || event.lastEnd < from)
        return;
    if (!event.recurrence) {
        if (overlaps(event.start, event.end, from, to))
            occurrence(event.start, event.end);
        return;
    }
    // The list is filled on the first query and kept in the shared Recurrence, so every copy of
    // the event uses it.
    if (!event.recurrence->listed.tried)
        listOccurrences(event);
    if (event.recurrence->listed.complete) {
        for (const auto& [start, end] : event.recurrence->listed.occurrences) {
            if (overlaps(start, end, from, to))
                occurrence(start, end);
        }
        return;
    }
    // Unbounded or too-long series are walked over the query range each time.
    walkOccurrences(event, from, to, [&](Seconds start, Seconds end) {
        occurrence(start, end);
        return true;
    });
}

namespace {

void walkOccurrences(const EventItem& event, Seconds from, Seconds to,
    const std::function<bool(Seconds start, Seconds end)>& occurrence)
{
    const auto& recurrence = *event.recurrence;
    // With one rule and no RDATE, no start can come twice (walkRule never yields DTSTART), so the
    // set is not needed.
    bool mayRepeat = recurrence.rules.size() > 1 || !recurrence.extraStarts.empty();
    std::set<Seconds> emitted;
    bool stopped = false;
    auto emit = [&](Seconds raw, std::optional<Seconds> ownEnd) {
        // The cut-offs and exclusions are tested on raw starts in the master's clock, before the
        // shift.
        if (stopped || raw < recurrence.notBefore || raw >= recurrence.notFrom)
            return;
        if (std::find(recurrence.excluded.begin(), recurrence.excluded.end(), raw) != recurrence.excluded.end())
            return;
        // A date EXDATE on a timed series drops every instance on that day in the series' clock.
        if (!recurrence.excludedDays.empty()
            && std::find(recurrence.excludedDays.begin(), recurrence.excludedDays.end(), dayInClock(raw, recurrence))
                != recurrence.excludedDays.end())
            return;
        if (mayRepeat && !emitted.insert(raw).second)
            return;
        Seconds start = raw + recurrence.shift;
        // An RDATE period keeps its own end, moved by the same shift.
        Seconds end = ownEnd ? *ownEnd + recurrence.shift : occurrenceEnd(event, start);
        if (overlaps(start, end, from, to) && !occurrence(start, end))
            stopped = true;
    };
    // Rules may start late, but no later than `from` less the longest occurrence, a day and the
    // shift, so occurrences that began before `from` and reach into the range are still found.
    // With a 2-hour length and no shift, the rule starts from `from` less 26 hours.
    Seconds longest = event.allDay ? (recurrence.durationDays + 1) * oneDay : recurrence.duration;
    // DTSTART first (also where a rule cannot be run); rules never yield it again.
    emit(firstRawStart(recurrence), std::nullopt);
    for (const auto& rule : recurrence.rules) {
        walkRule(recurrence, rule, from - longest - oneDay - recurrence.shift, [&](Seconds raw) {
            // A rule yields starts in ascending order, so the first start past `to` ends that
            // rule.
            if (raw + recurrence.shift >= to)
                return false;
            emit(raw, std::nullopt);
            return !stopped;
        });
    }
    // RDATEs come last, so occurrences are reported in time order only within DTSTART, each rule
    // and the RDATE list.
    for (const auto& extra : recurrence.extraStarts)
        emit(extra.start, extra.end);
}

}

}

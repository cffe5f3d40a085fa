// The iCalendar text Akonadi keeps, read and made without KCalendarCore.

#include "calendar/akonadi/ItemText.h"

#include <Akonadi/Item>

#include <gtest/gtest.h>

#include <set>

using namespace tarvio;
using namespace tarvio::akonadi;

// The name must match whole up to ';' or ':', so "UID-X" is not UID and "UI" matches nothing;
// continuation lines starting with a space or tab join without that character, giving
// "abc"+"def"+"ghi".
TEST(ItemText, ReadsUnfoldedValuesOfWholeNamesOnly)
{
    const std::string text = "BEGIN:VEVENT\r\nUID-X:no\r\nUID:abc\r\n def\r\n\tghi\r\nRECURRENCE-ID;TZID=Europe/Berlin:20261109T090000\r\n"
                             "END:VEVENT\r\n";
    // Each property name with its expected value, nullopt where no line has that whole name.
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"UID", "abcdefghi"},
        {"RECURRENCE-ID", "20261109T090000"},
        {"DTSTART", std::nullopt},
        {"UI", std::nullopt},
    };
    for (const auto& each : cases)
        EXPECT_EQ(lineValue(text, each.name), each.value) << each.name;
}

// A VTIMEZONE named UTC-02:00 with neither STANDARD nor DAYLIGHT gets one STANDARD observance from
// 1970 with offset −0200 both from and to.
TEST(ItemText, AnOffsetZoneWithoutObservancesGetsItsOne)
{
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:UTC-02:00\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                       "DTSTART;TZID=\"UTC-02:00\":20261103T080000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    Akonadi::Item item(42);
    // The payload is the raw bytes, so storedOf reads the text itself.
    item.setPayload<QByteArray>(QByteArray::fromStdString(text));
    CollectionItems::Stored stored;
    // storedOf says whether an incidence was found and fills `stored` from it.
    ASSERT_TRUE(storedOf(item, stored));
    EXPECT_EQ(stored.uid, "a");
    // No RECURRENCE-ID, so not an occurrence.
    EXPECT_FALSE(stored.occurrence);
    EXPECT_NE(stored.text.find("TZID:UTC-02:00\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:-0200\r\n"
                               "TZOFFSETTO:-0200\r\nEND:STANDARD\r\nEND:VTIMEZONE"),
        std::string::npos)
        << stored.text;
    // A zone with observances, and other items, stay as they are.
    std::string named = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:UTC-02:00\r\nBEGIN:STANDARD\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    // A zone that has an observance comes back byte for byte.
    EXPECT_EQ(withOffsetZones(named), named);

    Akonadi::Item empty(43);
    empty.setPayload<QByteArray>("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    // A calendar with no incidence gives false.
    EXPECT_FALSE(storedOf(empty, stored));
}

TEST(ItemText, ACompletionKeepsEverythingElse)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:Pagar\r\nX-OTHER:kept\r\nEND:VTODO\r\n"
                       "END:VCALENDAR\r\n";
    // The completion adds status, percentage and completion time, while the summary and the
    // unknown X- property stay.
    auto payload = completedPayload(text, Instant(std::chrono::seconds(1790000000)));
    ASSERT_TRUE(payload);
    std::string written = payload->toStdString();
    for (const char* line : {"STATUS:COMPLETED", "PERCENT-COMPLETE:100", "COMPLETED:", "X-OTHER:kept", "SUMMARY:Pagar"})
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    // No VTODO in the text, so no payload.
    EXPECT_FALSE(completedPayload("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", Instant()));
}

namespace {

// A failed parse is reported with its text, and `stored` is returned anyway so the test can go on.
CollectionItems::Stored storedText(int64_t id, const std::string& text)
{
    Akonadi::Item item(id);
    item.setPayload<QByteArray>(QByteArray::fromStdString(text));
    CollectionItems::Stored stored;
    EXPECT_TRUE(storedOf(item, stored)) << text;
    return stored;
}

// Every event carries a Berlin VTIMEZONE with only a +0100 standard observance and uses its UID as
// SUMMARY, so titles() names the cases by UID.
std::string event(const std::string& uid, const std::string& lines)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\n"
           "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
           "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + uid + "\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}

TEST(ItemText, ARangeReadsOnlyTheItemsThatMayReachIntoIt)
{
    // Reach from a few lines, or anywhere when only the parse can tell.
    struct Case {
        const char* name;
        std::string text;
        // Whether the reach is known from the lines alone; repeated rules, long durations, no
        // start, odd or twice-given starts and lower-case names must leave it open.
        bool bounded;
    } cases[] = {
        {"utc", event("utc", "DTSTART:20260601T100000Z\r\nDTEND:20260601T110000Z\r\n"), true},
        {"zoned", event("zoned", "DTSTART;TZID=Europe/Berlin:20260603T235000\r\nDTEND;TZID=Europe/Berlin:20260604T003000\r\n"), true},
        {"quoted", event("quoted", "DTSTART;TZID=\"a:b\":20260602T080000\r\n"), true},
        {"allday", event("allday", "DTSTART;VALUE=DATE:20260607\r\nDTEND;VALUE=DATE:20260608\r\n"), true},
        {"folded", event("folded", "DTSTART:202606\r\n 05T120000Z\r\n"), true},
        {"series", event("series", "DTSTART:20250101T090000Z\r\nRRULE:FREQ=WEEKLY\r\n"), false},
        {"long", event("long", "DTSTART:20260101T090000Z\r\nDURATION:P200D\r\n"), false},
        {"nostart", event("nostart", "DTEND:20260601T110000Z\r\n"), false},
        {"odd", event("odd", "DTSTART:2026-06-01\r\n"), false},
        {"twice", event("twice", "DTSTART:20200101T000000Z\r\nDTSTART:20260602T000000Z\r\n"), false},
        {"lower", event("lower", "dtstart:20260601T100000Z\r\nrrule:FREQ=DAILY\r\n"), false},
        {"todo", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:todo\r\nDUE:20260602T100000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n", true},
    };
    // A zone whose offset is a day or more puts the event anywhere.
    std::string farZone = event("far", "DTSTART;TZID=Far:20260520T100000\r\n");
    // Swaps the 16-character "TZOFFSETTO:+0100" for a 30-hour offset.
    farZone.replace(farZone.find("TZOFFSETTO:+0100"), 16, "TZOFFSETTO:+3000");

    // Puts the same items in the same order into any CollectionItems, ids from 1.
    auto fill = [&](CollectionItems& items) {
        int64_t id = 1;
        auto put = [&](const std::string& text) {
            auto stored = storedText(id, text);
            auto reach = stored.reach;
            items.put(id++, std::move(stored));
            // A default EventReach's end marks an item whose reach is unknown, read for any range.
            return reach.to != EventReach().to;
        };
        for (const auto& each : cases)
            EXPECT_EQ(put(each.text), each.bounded) << each.name;
        EXPECT_FALSE(put(farZone));
        // Bounded, but in 2010, before every range tested.
        put(event("past", "DTSTART:20100101T100000Z\r\nDTEND:20100101T110000Z\r\n"));
    };
    using ical::Seconds;
    // With `everything` each group is parsed; otherwise only the groups forEachReaching passes;
    // both keep events overlapping the range and expand them, collecting titles.
    auto titles = [](CollectionItems& items, Seconds from, Seconds to, bool everything) {
        std::set<std::string> seen;
        auto take = [&](const std::string&, CollectionItems::Group& group) {
            for (const auto& stored : items.parsed(group).events) {
                if (stored.start < to && stored.lastEnd >= from)
                    ical::expandEvent(stored, from, to, [&](Seconds, Seconds) { seen.insert(stored.title); });
            }
        };
        if (everything) {
            for (auto& [uid, group] : items.groups())
                take(uid, group);
        } else {
            items.forEachReaching(from, to, take);
        }
        return seen;
    };

    const Seconds june1 = 1780272000; // 2026-06-01T00:00:00Z
    CollectionItems items;
    fill(items);
    std::set<std::string> week = titles(items, june1, june1 + 7 * 86400, false);
    for (const char* title : {"utc", "zoned", "quoted", "allday", "folded", "series", "long"})
        EXPECT_TRUE(week.count(title)) << title;
    // Far from the range: not read for it.
    EXPECT_TRUE(items.groups().at("past").stale);
    EXPECT_FALSE(items.groups().at("utc").stale);

    // Whatever is read lazily, each range sees exactly what reading every
    // group shows, and the same again once more has been read.
    CollectionItems everything;
    fill(everything);
    // The last range is 3 June 21:00 to 22:00Z: the zoned event at 23:50 Berlin summer time
    // (+0200) starts at 21:50Z, inside, while 23:50 read as UTC would fall outside.
    std::pair<Seconds, Seconds> ranges[] = {{june1, june1 + 7 * 86400}, {june1 + 86400, june1 + 2 * 86400},
        {june1 + 3 * 86400, june1 + 4 * 86400}, {june1 - 86400 * 30, june1}, {june1 + 6 * 86400, june1 + 9 * 86400},
        {june1 - 86400 * 400, june1 + 86400 * 400},
        // Only the zoned event's real hour, two before its wall clock read as UTC.
        {june1 + 2 * 86400 + 21 * 3600, june1 + 2 * 86400 + 22 * 3600}};
    // Each range gets a fresh lazy collection compared with the fully parsed one, and `items`,
    // partly parsed by earlier ranges, must agree too.
    for (auto [from, to] : ranges) {
        CollectionItems lazy;
        fill(lazy);
        auto seen = titles(lazy, from, to, false);
        EXPECT_EQ(seen, titles(everything, from, to, true)) << from << ".." << to;
        EXPECT_EQ(titles(items, from, to, false), seen) << from << ".." << to;
    }
}

TEST(ItemText, AnItemsOwnZoneIsReadAndAKnownOneIsTheSystems)
{
    // Both VTIMEZONEs claim +05:00; only the unknown name's is believed.
    auto text = [](const std::string& tzid) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + tzid + "\r\nDTSTART;TZID=" + tzid
            + ":20260601T100000\r\nDTEND;TZID=" + tzid + ":20260601T110000\r\nEND:VEVENT\r\nBEGIN:VTIMEZONE\r\nTZID:" + tzid
            + "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\n"
              "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
    };
    CollectionItems items;
    items.put(1, storedText(1, text("Own/Zone")));
    items.put(2, storedText(2, text("Europe/Berlin")));
    const ical::Seconds june1 = 1780272000; // 2026-06-01T00:00:00Z
    // The unknown zone's own VTIMEZONE is believed: 10:00 at +05:00 is 05:00Z, june1 plus 5 hours.
    EXPECT_EQ(items.parsed(items.groups().at("Own/Zone")).events.at(0).start, june1 + 5 * 3600);
    // Berlin's system rules give +02:00 in June: 10:00 is 08:00Z, whatever the item's +0500
    // claims.
    EXPECT_EQ(items.parsed(items.groups().at("Europe/Berlin")).events.at(0).start, june1 + 8 * 3600);
}

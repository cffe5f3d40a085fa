// The iCalendar text Akonadi keeps, read and made without KCalendarCore.

#include "calendar/akonadi/ItemText.h"

#include <Akonadi/Item>

#include <gtest/gtest.h>

using namespace tarvio;
using namespace tarvio::akonadi;

TEST(ItemText, ReadsUnfoldedValuesOfWholeNamesOnly)
{
    const std::string text = "BEGIN:VEVENT\r\nUID-X:no\r\nUID:abc\r\n def\r\n\tghi\r\nRECURRENCE-ID;TZID=Europe/Berlin:20261109T090000\r\n"
                             "END:VEVENT\r\n";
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

TEST(ItemText, AnOffsetZoneWithoutObservancesGetsItsOne)
{
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:UTC-02:00\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                       "DTSTART;TZID=\"UTC-02:00\":20261103T080000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    Akonadi::Item item(42);
    item.setPayload<QByteArray>(QByteArray::fromStdString(text));
    CollectionItems::Stored stored;
    ASSERT_TRUE(storedOf(item, stored));
    EXPECT_EQ(stored.uid, "a");
    EXPECT_FALSE(stored.occurrence);
    EXPECT_NE(stored.text.find("TZID:UTC-02:00\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:-0200\r\n"
                               "TZOFFSETTO:-0200\r\nEND:STANDARD\r\nEND:VTIMEZONE"),
        std::string::npos)
        << stored.text;
    // A zone with observances, and other items, stay as they are.
    std::string named = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:UTC-02:00\r\nBEGIN:STANDARD\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    EXPECT_EQ(withOffsetZones(named), named);

    Akonadi::Item empty(43);
    empty.setPayload<QByteArray>("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    EXPECT_FALSE(storedOf(empty, stored));
}

TEST(ItemText, ACompletionKeepsEverythingElse)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:Pagar\r\nX-OTHER:kept\r\nEND:VTODO\r\n"
                       "END:VCALENDAR\r\n";
    auto payload = completedPayload(text, Instant(std::chrono::seconds(1790000000)));
    ASSERT_TRUE(payload);
    std::string written = payload->toStdString();
    for (const char* line : {"STATUS:COMPLETED", "PERCENT-COMPLETE:100", "COMPLETED:", "X-OTHER:kept", "SUMMARY:Pagar"})
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    EXPECT_FALSE(completedPayload("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", Instant()));
}

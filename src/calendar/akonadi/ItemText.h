#pragma once

#include "calendar/CalendarStore.h"
#include "calendar/akonadi/CollectionItems.h"

#include <libical/ical.h>

#include <QByteArray>

#include <optional>
#include <string>

namespace Akonadi {
class Item;
}

namespace tarvio::akonadi {

// What Akonadi keeps of a calendar item is iCalendar text: a VCALENDAR with
// one component, as KDE's serializer writes it. These read and make it.

// The value of the first line of `text` that starts with `name` and a colon
// or parameters, unfolded; none when there is no such line.
std::optional<std::string> lineValue(const std::string& text, const std::string& name);

// KCalendarCore keeps a zone it did not know as a fixed offset named like
// "UTC-02:00" and writes it as a VTIMEZONE without observances, which reads
// as UTC: the text with such zones given the one observance they stand for.
std::string withOffsetZones(std::string text);

// An item's payload and UID; false when it holds no calendar text.
bool storedOf(const Akonadi::Item& item, CollectionItems::Stored& stored);

// The payload for one component (or a whole VCALENDAR): a VCALENDAR text.
QByteArray payloadOf(icalcomponent* component);

// The payload of the stored to-do marked completed at `now`; none when the
// text holds no to-do.
std::optional<QByteArray> completedPayload(const std::string& text, Instant now);

}

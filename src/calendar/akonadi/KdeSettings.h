#pragma once

#include "calendar/CalendarStore.h"

#include <cstdint>
#include <optional>

namespace tarvio::akonadi {

// What KOrganizer and Merkuro keep about the user's calendars in their
// settings ($XDG_CONFIG_HOME/korganizerrc, kalendarrc), read afresh on each
// call; none where nothing usable is set.

// [Calendar] Default Calendar: the collection new events go to.
std::optional<int64_t> defaultEventCollection();
// [Editor] lastUsedTodoCollection of Merkuro.
std::optional<int64_t> lastUsedTodoCollection();
// [Resources Colors] <collection id>=r,g,b.
std::optional<Rgb> collectionColor(int64_t collection);

}

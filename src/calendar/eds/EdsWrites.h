#pragma once

#include "calendar/eds/EdsSupport.h"

#include <libecal/libecal.h>

#include <functional>
#include <memory>
#include <string>

namespace tarvio::eds {

// One write handed to EDS. A request waits for it a bounded time; a write
// still unanswered then is answered as failed and abandoned, and once EDS
// carries it out after all it is undone, so that an error answer never
// leaves the write in the store.
struct PendingWrite {
    enum class Kind { create, change };
    Kind kind = Kind::create;
    GObjectPointer<ECalClient> client;
    std::string uid;
    // A change: the item before it, and the LAST-MODIFIED it wrote.
    GObjectPointer<ICalComponent> before;
    std::string written;

    bool done = false;
    bool ok = false;
    std::string error;
    bool abandoned = false;
    // Nothing more to do: answered in time, or undone.
    bool settled = false;
};

// Hands `component` to EDS as a new item or as the change of one.
void startWrite(const std::shared_ptr<PendingWrite>& write, ICalComponent* component);
// Marks the write abandoned; undone once EDS answers it.
void abandon(const std::shared_ptr<PendingWrite>& write);

// A property's value as text, "" when there is none.
std::string propertyText(icalcomponent* component, icalproperty_kind kind);

}

// The Akonadi calendar store as a module of its own, loaded at the first
// calendar request, so that Qt's and KDE's libraries cost nothing until then
// and a machine without them runs the helper as before.

#include "calendar/akonadi/AkonadiCalendarStore.h"

extern "C" __attribute__((visibility("default"))) tarvio::CalendarStore* tarvioConnectCalendarStore(long waitMilliseconds)
{
    return tarvio::AkonadiCalendarStore::connect(std::chrono::milliseconds(waitMilliseconds)).release();
}

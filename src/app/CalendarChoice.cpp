#include "app/CalendarChoice.h"

#include "app/Module.h"
#include "calendar/CombinedCalendarStore.h"
#include "calendar/vdir/PeerCollections.h"
#include "calendar/vdir/VdirCalendarStore.h"
#include "channel/UserFolders.h"

#include <chrono>

namespace tarvio {

namespace {

// EDS's registry starts in about a second when nothing has started it yet
// (several on a busy machine); on a desktop it is running already.
constexpr auto registryWait = std::chrono::seconds(5);
// The session bus's first answer to Akonadi's client.
constexpr auto akonadiBusWait = std::chrono::seconds(2);

// A store from its module ("calendar-eds", "calendar-akonadi"); none when
// its service does not answer or the module cannot be loaded.
std::unique_ptr<CalendarStore> connectModule(const char* module, std::chrono::milliseconds wait)
{
    using Connect = CalendarStore* (*)(long waitMilliseconds);
    std::string error;
    auto connect = reinterpret_cast<Connect>(moduleSymbol(module, "tarvioConnectCalendarStore", error));
    if (!connect)
        return nullptr;
    return std::unique_ptr<CalendarStore>(connect(wait.count()));
}

}

std::unique_ptr<CalendarStore> chooseCalendarStore()
{
    auto peers = vdir::peerCollections(configHome(), homeFolder());
    std::vector<CombinedCalendarStore::Member> members;
    auto eds = connectModule("calendar-eds", registryWait);
    bool withEds = eds != nullptr;
    if (withEds)
        members.push_back({"eds", std::move(eds)});
    // Akonadi only for a user who has it set up (its module looks first).
    auto akonadi = connectModule("calendar-akonadi", akonadiBusWait);
    bool withAkonadi = akonadi != nullptr;
    if (withAkonadi)
        members.push_back({"akonadi", std::move(akonadi)});
    bool ownDefaults = !withEds && !withAkonadi;
    members.push_back({"vdir", std::make_unique<VdirCalendarStore>(VdirCalendarStore::userRoot(), ownDefaults, std::move(peers))});
    return std::make_unique<CombinedCalendarStore>(std::move(members));
}

}

/*
 * Maps method names to handlers and calls the one a request names; ping is always registered.
 * Groups of methods can be deferred: the group's load function runs the first time one of its
 * names is requested while it has no handler, and that load adds handlers. All the group's names
 * are then dropped from the deferred table, so each group loads at most once.
 */
#include "channel/Dispatcher.h"

#include "channel/HelperError.h"

namespace tarvio {

Dispatcher::Dispatcher()
{
    add("ping", [](const Json&) {
        Json result = Json::object();
        result["pong"] = true;
        result["version"] = TARVIO_VERSION;
        return result;
    });
}

void Dispatcher::add(std::string method, Handler handler)
{
    // Registering a name again replaces the handler registered before.
    handlers.insert_or_assign(std::move(method), std::move(handler));
}

bool Dispatcher::has(std::string_view method) const
{
    return handlers.find(method) != handlers.end();
}

void Dispatcher::addDeferred(const std::vector<std::string>& methods, std::function<void(Dispatcher&)> load)
{
    // One shared entry serves the whole group, so loading through any one of its names settles all
    // of them.
    auto entry = std::make_shared<DeferredLoad>(DeferredLoad {std::move(load), methods});
    for (const auto& method : methods)
        deferred.insert_or_assign(method, entry);
}

void Dispatcher::runDeferred(std::string_view method) const
{
    auto found = deferred.find(method);
    if (found == deferred.end())
        return;
    // Copied out first, because erasing the names below drops the map's own references while the
    // loop still reads entry->methods.
    std::shared_ptr<DeferredLoad> entry = found->second;
    // Loading adds handlers: the one mutation a const dispatcher allows.
    entry->load(const_cast<Dispatcher&>(*this));
    for (const auto& name : entry->methods)
        deferred.erase(name);
}

Json Dispatcher::handle(std::string_view method, Json params) const
{
    auto found = handlers.find(method);
    if (found == handlers.end()) {
        runDeferred(method);
        found = handlers.find(method);
    }
    // Still unknown after any deferred load, so the request fails as invalid params.
    if (found == handlers.end())
        throw invalidParams("método desconhecido: " + std::string(method));
    return found->second(params);
}

}

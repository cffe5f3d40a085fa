/*
 * Finds the user's home, data, config and runtime folders from environment variables, accepting a
 * variable only when its value starts with '/'. For home, the password database and then "/" are
 * the fallbacks.
 */
#include "channel/UserFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tarvio {

namespace {

std::optional<std::string> absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    // An empty value fails the '/' test just as an unset one does.
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::string(value);
}

}

std::string homeFolder()
{
    if (auto home = absoluteVariable("HOME"))
        return *home;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && user->pw_dir[0] == '/')
        return user->pw_dir;
    return "/";
}

std::string dataHome()
{
    return absoluteVariable("XDG_DATA_HOME").value_or(homeFolder() + "/.local/share");
}

std::string configHome()
{
    return absoluteVariable("XDG_CONFIG_HOME").value_or(homeFolder() + "/.config");
}

std::optional<std::string> runtimeFolder()
{
    return absoluteVariable("XDG_RUNTIME_DIR");
}

}

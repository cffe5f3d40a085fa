#pragma once

#include <optional>
#include <string>

namespace tarvio {

// The user's folders, read the one way the XDG Base Directory rules ask
// everywhere in the helper: a variable that is unset, empty or relative is
// ignored, and its default under the home folder is used instead.

// $HOME when absolute, else the password database's home, else "/".
std::string homeFolder();
// $XDG_DATA_HOME, else <home>/.local/share.
std::string dataHome();
// $XDG_CONFIG_HOME, else <home>/.config.
std::string configHome();
// $XDG_RUNTIME_DIR; none when it is not set to an absolute path.
std::optional<std::string> runtimeFolder();

}

/*
 * Checks where the user folders come from under combinations of HOME and the XDG data, config and
 * runtime variables. ScopedVariable sets each variable for one row and restores it afterwards.
 * Absolute values are used as given, while unset, empty or relative ones fall back to defaults.
 * The home folder falls back to the password database entry, data and config fall back to folders
 * under home, and the runtime folder has no fallback.
 */
#include "channel/UserFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

using namespace tarvio;

namespace {

// Sets a variable (none: unsets it) for the scope, then puts back what was there.
class ScopedVariable {
public:
    // The old value is saved before anything changes, so the destructor can restore it; a nullopt
    // value unsets the variable.
    ScopedVariable(const char* name, std::optional<std::string> value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable when it had none before.
    ~ScopedVariable()
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
    const char* name;
    std::optional<std::string> saved;
};

}

// A relative or empty variable is ignored, as the XDG rules ask, so no folder
// is ever taken from the working folder.
TEST(UserFolders, RelativeOrEmptyVariablesAreIgnored)
{
    // The home folder from the password database, expected whenever HOME is unset or relative.
    std::string passwordHome = ::getpwuid(::getuid())->pw_dir;
    struct Case {
        std::optional<std::string> home, data, config, runtime;
        std::string expectedHome, expectedData, expectedConfig;
        std::optional<std::string> expectedRuntime;
    };
    // In the fifth row the relative HOME "home" falls back to the password home, so the relative
    // config "c" becomes that home plus "/.config"; the runtime folder never falls back and stays
    // nullopt unless given absolutely.
    const Case cases[] = {
        {"/h", "/d", "/c", "/r", "/h", "/d", "/c", "/r"},
        {"/h", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share", "/h/.config", std::nullopt},
        {"/h", "", "", "", "/h", "/h/.local/share", "/h/.config", std::nullopt},
        {"/h", "data", "./config", "run", "/h", "/h/.local/share", "/h/.config", std::nullopt},
        {"home", "/d", "c", "/r", passwordHome, "/d", passwordHome + "/.config", "/r"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, passwordHome, passwordHome + "/.local/share",
            passwordHome + "/.config", std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.home.value_or("(unset)") + " " + row.data.value_or("(unset)"));
        // Four guards per row, all restored at the end of each iteration, so one row never sees
        // another row's variables.
        ScopedVariable home("HOME", row.home), data("XDG_DATA_HOME", row.data),
            config("XDG_CONFIG_HOME", row.config), runtime("XDG_RUNTIME_DIR", row.runtime);
        EXPECT_EQ(homeFolder(), row.expectedHome);
        EXPECT_EQ(dataHome(), row.expectedData);
        EXPECT_EQ(configHome(), row.expectedConfig);
        EXPECT_EQ(runtimeFolder(), row.expectedRuntime);
    }
}

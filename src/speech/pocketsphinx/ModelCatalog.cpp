/*
 * Finds a pocketsphinx model for a locale. It turns the locale into an ordered list of folder
 * names and probes each name under each root. A folder holds a model only when it has an acoustic
 * model subfolder (marked by an "mdef" file), a language model and a dictionary. pick and
 * acousticModelIn choose each part by preferred names first, then by the lexicographically first
 * match. find loops over names on the outside and roots on the inside, so a regional model in any
 * root beats the family default, and for one name the user's data folder is tried before the
 * system one.
 */
#include "speech/pocketsphinx/ModelCatalog.h"

#include "channel/UserFolders.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

namespace tarvio::pocketsphinx {

namespace fs = std::filesystem;

namespace {

// Languages with a known model family, and the folder name of the model a
// region without a model of its own falls back to.
const std::map<std::string, std::string>& familyDefaults()
{
    // Built once on first call. The keys also form the set of languages that modelNames accepts.
    static const std::map<std::string, std::string> defaults = {
        {"ca", "ca-es"}, {"de", "de-de"}, {"el", "el-gr"}, {"en", "en-us"}, {"es", "es-es"},
        {"fa", "fa-ir"}, {"fr", "fr-fr"}, {"hi", "hi-in"}, {"it", "it-it"}, {"kk", "kk-kz"},
        {"nl", "nl-nl"}, {"pt", "pt-br"}, {"ru", "ru-ru"}, {"zh", "zh-cn"},
    };
    return defaults;
}

std::string lowercase(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return text;
}

bool isAlphabetic(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char character) { return std::isalpha(character); });
}

bool endsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

bool isFile(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Candidate files in `folder`, preferred first, then any other match.
std::optional<fs::path> pick(const fs::path& folder, const std::vector<std::string>& preferred,
    const std::vector<std::string>& suffixes, const std::vector<std::string>& avoid)
{
    // Preferred names are tried in the given order, and the first regular file wins even if
    // another file would sort earlier.
    for (const auto& name : preferred) {
        if (isFile(folder / name))
            return folder / name;
    }
    std::vector<fs::path> matches;
    std::error_code error;
    // With an error code the iterator starts at end on failure, so an unreadable folder yields no
    // matches instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        bool wanted = std::any_of(suffixes.begin(), suffixes.end(), [&](const auto& suffix) { return endsWith(name, suffix); });
        bool avoided = std::any_of(avoid.begin(), avoid.end(), [&](const auto& part) { return name.find(part) != std::string::npos; });
        if (wanted && !avoided && isFile(entry.path()))
            matches.push_back(entry.path());
    }
    if (matches.empty())
        return std::nullopt;
    // Sorting makes the fallback choice independent of the order the directory lists its entries.
    std::sort(matches.begin(), matches.end());
    return matches.front();
}

std::optional<fs::path> acousticModelIn(const fs::path& folder)
{
    // A subfolder named like the folder itself, e.g. "en-us/en-us/mdef", is preferred over any
    // other subfolder that has an mdef.
    if (isFile(folder / folder.filename() / "mdef"))
        return folder / folder.filename();
    std::vector<fs::path> matches;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (isFile(entry.path() / "mdef"))
            matches.push_back(entry.path());
    }
    if (matches.empty())
        return std::nullopt;
    std::sort(matches.begin(), matches.end());
    return matches.front();
}

}

ModelCatalog ModelCatalog::standard()
{
    std::vector<fs::path> roots;
    // Order matters: for each name, find walks the roots in this order, so this folder shadows the
    // system one.
    roots.push_back(fs::path(dataHome()) / "tarvio-helper" / "pocketsphinx" / "model");
    roots.push_back("/usr/share/pocketsphinx/model");
    return ModelCatalog(std::move(roots));
}

std::vector<std::string> ModelCatalog::modelNames(const std::string& localeId)
{
    // "pt-BR", "pt_BR", "pt_BR.UTF-8": language, then an optional region.
    std::string identifier = lowercase(localeId.substr(0, localeId.find_first_of(".@")));
    // Example: "pt_BR.UTF-8" is cut at the dot and lowercased to "pt_br", becomes "pt-br", and
    // yields language "pt".
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    std::string language = identifier.substr(0, identifier.find('-'));
    if (language.size() < 2 || language.size() > 3 || !isAlphabetic(language))
        return {};
    auto family = familyDefaults().find(language);
    if (family == familyDefaults().end())
        return {};
    std::vector<std::string> names;
    // The region is the first two-letter subtag after the language (a
    // four-letter script such as "hans" is skipped).
    for (size_t start = language.size() + 1; start < identifier.size() + 1;) {
        // The loop bound is one past the size so a subtag that ends the string is still read,
        // while a bare "en" skips the loop entirely. For "zh-hans-tw", "hans" is passed over and
        // "tw" gives "zh-tw".
        size_t end = std::min(identifier.find('-', start), identifier.size());
        std::string subtag = identifier.substr(start, end - start);
        if (subtag.size() == 2 && isAlphabetic(subtag)) {
            names.push_back(language + "-" + subtag);
            break;
        }
        start = end + 1;
    }
    // For "pt-br" the region equals the default, so the list is ["pt-br", "pt"]. For "zh-hans-tw"
    // it is ["zh-tw", "zh-cn", "zh"], and for "en" it is ["en-us", "en"].
    if (names.empty() || names.front() != family->second)
        names.push_back(family->second);
    // A model named after the bare language ("es", "fr") serves too.
    names.push_back(language);
    return names;
}

std::optional<Model> ModelCatalog::modelIn(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return std::nullopt;
    std::string name = folder.filename().string();
    auto acoustic = acousticModelIn(folder);
    // Files whose names contain "-phone" are left out of the suffix fallback. A preferred name is
    // still taken as is.
    auto language = pick(folder, {name + ".lm.bin", name + ".lm", name + ".lm.DMP"}, {".lm.bin", ".lm", ".lm.DMP"},
        {"-phone"});
    auto dictionary = pick(folder, {"cmudict-" + name + ".dict", name + ".dict", name + ".dic"}, {".dict", ".dic"}, {});
    // A folder missing any one of the three parts gives no model at all.
    if (!acoustic || !language || !dictionary)
        return std::nullopt;
    return Model{*acoustic, *language, *dictionary};
}

std::optional<Model> ModelCatalog::find(const std::string& localeId,
    const std::function<bool(const Model&)>& usable) const
{
    for (const auto& name : modelNames(localeId)) {
        for (const auto& root : roots) {
            // A folder that vanishes or cannot be listed mid-walk counts as no model.
            try {
                auto model = modelIn(root / name);
                // Without a predicate, the first complete model is taken. With one, a rejected
                // model is skipped and the walk moves on to the next root, then the next name.
                if (model && (!usable || usable(*model)))
                    return model;
            } catch (const std::exception&) {
            }
        }
    }
    return std::nullopt;
}

}

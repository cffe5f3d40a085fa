/*
 * Finds Whisper model files in an ordered list of folders and keeps one verdict per path, tied to
 * the file's version. models() rescans under the lock, reuses verdicts whose version still matches
 * and probes the rest. modelFor picks a model with pickModel, then reads its full weights once per
 * version. It refuses failing files and tries again. A refused verdict stays until the file
 * changes or disappears.
 */
#include "speech/whisper/ModelShelf.h"

#include "channel/UserFolders.h"
#include "speech/whisper/SileroVad.h"
#include "speech/whisper/Vocabulary.h"
#include "speech/whisper/WhisperModel.h"

#include <algorithm>
#include <tuple>

namespace tarvio::whisper {

namespace {

constexpr int fastestLayers = 6;

}

std::vector<std::filesystem::path> standardModelFolders()
{
    return {std::filesystem::path(dataHome()) / "tarvio-helper" / "whisper", "/usr/share/tarvio-helper/whisper"};
}

InstalledModel probeModel(const std::filesystem::path& path, size_t folder)
{
    // A file passes only if it opens, its tensors satisfy WhisperModel::checkTensors and its
    // vocabulary holds a single-space token; each failure is a ModelFileError.
    GgmlFile file = GgmlFile::open(path);
    WhisperModel::checkTensors(file);
    Vocabulary vocabulary(file.tokens, file.hyper.vocabularySize);
    if (!vocabulary.find(" "))
        throw ModelFileError("vocabulário sem o espaço");
    InstalledModel model;
    model.path = path;
    model.version = file.version;
    model.bytes = file.fileBytes;
    model.audioLayers = file.hyper.audioLayers;
    model.multilingual = vocabulary.multilingual();
    model.languages = vocabulary.languages();
    model.folder = folder;
    return model;
}

std::vector<InstalledModel> ModelShelf::models()
{
    std::lock_guard guard(lock);
    std::vector<InstalledModel> models;
    std::map<std::filesystem::path, Verdict> seen;
    lastSkipped.clear();
    for (size_t index = 0; index < folders.size(); ++index) {
        std::error_code error;
        std::filesystem::directory_iterator entries(folders[index], error);
        if (error)
            continue;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : entries) {
            if (entry.path().extension() == ".bin" && entry.is_regular_file(error))
                files.push_back(entry.path());
        }
        // Sorted so models come out in folder order, then by path, which pickModel relies on to
        // break full ties.
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            auto version = fileVersion(path);
            if (!version)
                continue;
            auto known = verdicts.find(path);
            Verdict verdict;
            // A cached verdict for the same version is reused whole: a failure is not probed
            // again, and weightsChecked carries over.
            if (known != verdicts.end() && known->second.version == *version) {
                verdict = std::move(known->second);
            } else {
                verdict.version = *version;
                try {
                    verdict.model = probeModel(path, index);
                    // The version actually read, should the file have
                    // changed since it was listed.
                    verdict.version = verdict.model->version;
                } catch (const ModelFileError& error) {
                    verdict.reason = error.what();
                }
            }
            if (verdict.model) {
                verdict.model->folder = index;
                models.push_back(*verdict.model);
            } else if (!SileroVad::identify(path)) {
                // A VAD file shares the folders but is no Whisper model.
                lastSkipped.push_back({path, verdict.reason});
            }
            seen.emplace(path, std::move(verdict));
        }
    }
    // Files gone or replaced are forgotten.
    verdicts = std::move(seen);
    return models;
}

std::vector<SkippedModel> ModelShelf::skipped()
{
    std::lock_guard guard(lock);
    return lastSkipped;
}

std::optional<InstalledModel> ModelShelf::modelFor(const std::string& language)
{
    // Each pass refuses a model or sees a file that changed while it was
    // read; a file that keeps changing is given up on.
    for (int changes = 0; changes < 3;) {
        // models() takes the lock itself and std::mutex is not recursive, so it must be called
        // with the lock free.
        auto chosen = pickModel(models(), language);
        if (!chosen)
            return std::nullopt;
        {
            std::lock_guard guard(lock);
            auto known = verdicts.find(chosen->path);
            if (known != verdicts.end() && known->second.version == chosen->version && known->second.weightsChecked)
                return chosen;
        }
        // The full read of the weights happens outside the lock, so other calls are not held up
        // behind it.
        try {
            GgmlFile file = GgmlFile::open(chosen->path);
            // A different version means the file was replaced after the scan; the next pass
            // rescans and picks again.
            if (!(file.version == chosen->version)) {
                ++changes;
                continue;
            }
            file.checkFinite();
        } catch (const ModelFileError& error) {
            // The refused verdict keeps this version, so the next models() drops the file and
            // pickModel moves on. Refusals do not count toward the three changes, yet each one
            // removes a candidate.
            refuse(*chosen, error.what());
            continue;
        }
        std::lock_guard guard(lock);
        auto known = verdicts.find(chosen->path);
        // Marked only if the verdict still describes this version, since another scan may have
        // replaced it meanwhile.
        if (known != verdicts.end() && known->second.version == chosen->version)
            known->second.weightsChecked = true;
        return chosen;
    }
    return std::nullopt;
}

void ModelShelf::refuse(const InstalledModel& model, const std::string& reason)
{
    std::lock_guard guard(lock);
    // operator[] adds an entry for a path not yet scanned.
    Verdict& verdict = verdicts[model.path];
    verdict.version = model.version;
    verdict.model.reset();
    verdict.reason = reason;
}

std::optional<InstalledModel> pickModel(const std::vector<InstalledModel>& models, const std::string& language)
{
    // Tuples compare left to right and the highest wins. Layers 4, 6 and 12 rank as (true, 4),
    // (true, 6) and (false, -12), so base beats tiny and both beat small. With only 12 and 24, -12
    // beats -24. Negating folder ranks the earlier folder higher.
    auto rank = [&](const InstalledModel& model) {
        bool fast = model.audioLayers <= fastestLayers;
        // Fast ones by size upwards, the rest by size downwards.
        int size = fast ? model.audioLayers : -model.audioLayers;
        bool englishOnly = language == "en" && !model.multilingual;
        return std::make_tuple(fast, size, englishOnly, model.bytes, -static_cast<long long>(model.folder));
    };
    const InstalledModel* best = nullptr;
    for (const auto& model : models) {
        if (std::find(model.languages.begin(), model.languages.end(), language) == model.languages.end())
            continue;
        // Strict > keeps the first of fully tied models, the earliest name in the list's folder
        // and path order.
        if (!best || rank(model) > rank(*best))
            best = &model;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

}

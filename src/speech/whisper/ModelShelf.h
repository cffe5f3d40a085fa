#pragma once

#include "speech/whisper/GgmlFile.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvio::whisper {

// One usable model file found on disk.
struct InstalledModel {
    std::filesystem::path path;
    FileVersion version;
    uint64_t bytes = 0;
    int audioLayers = 0;
    bool multilingual = false;
    std::vector<std::string> languages;
    // Position of its folder in the search order.
    size_t folder = 0;
};

// A "*.bin" file passed over, and why.
struct SkippedModel {
    std::filesystem::path path;
    std::string reason;
};

// The folders searched, in order: $XDG_DATA_HOME/tarvio-helper/whisper
// (or ~/.local/share/...), then /usr/share/tarvio-helper/whisper.
std::vector<std::filesystem::path> standardModelFolders();

// The model that serves `language`: of those that know it, the largest
// that stays fast on a small machine (at most 6 encoder layers: tiny and
// base), else the smallest of the larger ones; between equals an
// English-only model for English, then the larger file (less quantized),
// then the earlier folder, then the name.
std::optional<InstalledModel> pickModel(const std::vector<InstalledModel>& models, const std::string& language);

// Probes one file: header, vocabulary and table of tensors, not the
// weights; throws ModelFileError.
InstalledModel probeModel(const std::filesystem::path& path, size_t folder);

// The model files of some folders, each judged once per version of the
// file: a damaged or hostile file costs its probe once, not at every
// request, and a replaced file is judged again.
class ModelShelf {
public:
    explicit ModelShelf(std::vector<std::filesystem::path> folders) : folders(std::move(folders)) {}

    // Every "*.bin" file whose header, vocabulary and table of tensors are
    // complete and consistent, and not refused since.
    std::vector<InstalledModel> models();
    // The files passed over at the last look, with why.
    std::vector<SkippedModel> skipped();
    // The model for `language` whose weights are all finite (read once per
    // version); a model found otherwise is refused and the next one tried.
    std::optional<InstalledModel> modelFor(const std::string& language);
    // Refuses that version of the model's file for good.
    void refuse(const InstalledModel& model, const std::string& reason);

private:
    struct Verdict {
        FileVersion version;
        std::optional<InstalledModel> model;
        std::string reason;
        bool weightsChecked = false;
    };

    std::vector<std::filesystem::path> folders;
    std::mutex lock;
    std::map<std::filesystem::path, Verdict> verdicts;
    std::vector<SkippedModel> lastSkipped;
};

}

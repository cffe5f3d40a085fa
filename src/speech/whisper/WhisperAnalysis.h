#pragma once

#include "speech/SpeechAnalysis.h"
#include "speech/whisper/ModelShelf.h"
#include "speech/whisper/WhisperModel.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace tarvio::whisper {

// The analysis service on our own Whisper engine. A locale is served when
// an installed model knows its language ("pt-BR" and "pt_PT" are "pt",
// "nb-NO" is "no"); the model last used stays loaded while its file is the
// same version.
class WhisperAnalysis : public SpeechAnalysisService {
public:
    explicit WhisperAnalysis(std::vector<std::filesystem::path> folders = standardModelFolders());

    bool systemSupportsAnalyzer() override { return true; }
    bool isAvailable() override { return true; }
    std::optional<std::string> supportedLocale(const std::string& localeId) override;
    std::vector<std::string> installedLocales() override;
    std::unique_ptr<SpeechAnalysisSession> makeSession(const std::string& locale) override;

    // The files passed over and why, at the last look.
    std::vector<std::pair<std::string, std::string>> skippedModels() override;

    // The model for `language`, loaded once per version of its file; none
    // when no usable one exists.
    std::shared_ptr<const WhisperModel> modelFor(const std::string& language);
    // Refuses the loaded model, found to compute non-finite values.
    void refuseLoaded(const std::shared_ptr<const WhisperModel>& model, const std::string& reason);

private:
    ModelShelf shelf;
    std::mutex lock;
    std::optional<InstalledModel> loadedFile;
    std::shared_ptr<const WhisperModel> loaded;
};

}

#pragma once

#include "speech/SpeechAnalysis.h"
#include "speech/whisper/ModelShelf.h"
#include "speech/whisper/SileroVad.h"
#include "speech/whisper/WhisperModel.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace tarvio::whisper {

// The analysis service on our own Whisper engine. A locale is served when
// an installed model knows its language ("pt-BR" and "pt_PT" are "pt",
// "nb-NO" is "no"); the model last used stays loaded while its file is the
// same version. With a VAD file installed beside the models, only the
// speech it finds is transcribed.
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
    // The installed VAD model, loaded once per version of its file; none
    // when no usable one exists.
    std::shared_ptr<const SileroVad> vadModel();

private:
    ModelShelf shelf;
    std::vector<std::filesystem::path> folders;
    std::mutex lock;
    std::optional<InstalledModel> loadedFile;
    std::shared_ptr<const WhisperModel> loaded;
    std::filesystem::path vadPath;
    FileVersion vadVersion;
    std::shared_ptr<const SileroVad> vad;
};

}

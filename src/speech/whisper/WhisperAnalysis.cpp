/*
 * Connects the Whisper decoder to the speech-analysis session interface. WhisperAnalysis keeps one
 * loaded Whisper model and one VAD, reloads each only when the chosen file's path or version
 * changes, and gives both to a new WhisperSession per request. A session reads all its audio at
 * the end of input, gates it with speechToTranscribe, transcribes it and publishes one final
 * result for nextResult. A model failure during decoding goes back through refuseLoaded to the
 * shelf. `lock` guards the shared model and VAD fields across sessions.
 */
#include "speech/whisper/WhisperAnalysis.h"

#include "speech/whisper/SpeechGate.h"
#include "speech/whisper/Transcriber.h"
#include "speech/whisper/Vocabulary.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>

namespace tarvio::whisper {

namespace {

class WhisperSession : public SpeechAnalysisSession {
public:
    WhisperSession(WhisperAnalysis& service, std::shared_ptr<const WhisperModel> model,
        std::shared_ptr<const SileroVad> vad, std::string language)
        : service(service), model(std::move(model)), vad(std::move(vad)), language(std::move(language))
    {
    }

    std::optional<audio::AudioFormat> bestAvailableAudioFormat(const audio::AudioFormat&) override
    {
        // Float mono at the decoder's sample rate is requested whatever format is offered; each
        // buffer is still checked on arrival.
        return audio::AudioFormat::makeFloat(sampleRate, 1);
    }

    void startAnalyzer(std::shared_ptr<AnalyzerInputStream> stream, const AnalysisContext& context) override
    {
        // Contextual strings become the decoding prompt joined by commas: {"alpha", "beta"} gives
        // "alpha, beta".
        input = std::move(stream);
        if (context.generalContextualStrings) {
            for (const auto& entry : *context.generalContextualStrings)
                prompt += (prompt.empty() ? "" : ", ") + entry;
        }
    }

    void finalizeAndFinishThroughEndOfInput() override
    {
        std::vector<float> samples;
        // Collects the whole input before decoding, since transcription needs all samples at once.
        while (auto buffer = input->next()) {
            const float* channel = buffer->floatChannel(0);
            if (!channel || buffer->format().sampleRate() != sampleRate)
                throw AnalysisError("formato de áudio inesperado");
            samples.insert(samples.end(), channel, channel + buffer->frameLength());
        }
        DecodingOptions options;
        options.language = language;
        options.prompt = prompt;
        std::string text;
        try {
            // Silence is no command: nothing reaches the encoder then.
            std::vector<float> speech = speechToTranscribe(samples, vad.get());
            if (!speech.empty())
                text = transcribeSamples(*model, speech, options);
        } catch (const ModelFileError& error) {
            service.refuseLoaded(model, error.what());
            throw AnalysisError(error.what());
        } catch (const std::exception& error) {
            throw AnalysisError(error.what());
        }
        std::lock_guard guard(lock);
        result = TranscriptionResult{std::move(text), true};
        // `ended` is set under the lock, so a waiting nextResult sees the result and the flag
        // together.
        ended = true;
        changed.notify_all();
    }

    std::optional<TranscriptionResult> nextResult(std::stop_token stop) override
    {
        std::unique_lock guard(lock);
        changed.wait(guard, stop, [this] { return ended; });
        // A stop request wins even when a result is ready.
        if (stop.stop_requested())
            throw AnalysisError("transcrição cancelada");
        // Only the first call gets the text; later ones return nullopt at once because `ended`
        // stays true.
        return std::exchange(result, std::nullopt);
    }

private:
    // A reference: the service must outlive every session it makes.
    WhisperAnalysis& service;
    std::shared_ptr<const WhisperModel> model;
    std::shared_ptr<const SileroVad> vad;
    std::string language;
    std::string prompt;
    std::shared_ptr<AnalyzerInputStream> input;
    std::mutex lock;
    std::condition_variable_any changed;
    std::optional<TranscriptionResult> result;
    bool ended = false;
};

}

WhisperAnalysis::WhisperAnalysis(std::vector<std::filesystem::path> folders)
    : shelf(folders), folders(std::move(folders))
{
}

std::optional<std::string> WhisperAnalysis::supportedLocale(const std::string& localeId)
{
    std::string normalized;
    for (char character : localeId)
        normalized += character == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    // Without a '-', find returns npos and the whole code stays: "pt_BR" becomes "pt", and "nb_NO"
    // becomes "nb", renamed "no".
    std::string language = normalized.substr(0, normalized.find('-'));
    // Codes that Whisper's list spells otherwise.
    static const std::map<std::string, std::string> whisperCodes = {
        {"nb", "no"}, {"jv", "jw"}, {"fil", "tl"}, {"iw", "he"}};
    if (auto renamed = whisperCodes.find(language); renamed != whisperCodes.end())
        language = renamed->second;
    const auto& codes = languageCodes();
    if (std::find(codes.begin(), codes.end(), language) == codes.end())
        return std::nullopt;
    return language;
}

std::vector<std::string> WhisperAnalysis::installedLocales()
{
    std::set<std::string> seen;
    std::vector<std::string> languages;
    for (const auto& model : shelf.models()) {
        for (const auto& language : model.languages) {
            // `seen` removes duplicates while `languages` keeps the order of first appearance.
            if (seen.insert(language).second)
                languages.push_back(language);
        }
    }
    // A language is installed when the model that would serve it is sound
    // (its weights are read once per version of its file).
    std::vector<std::string> locales;
    for (const auto& language : languages) {
        if (shelf.modelFor(language))
            locales.push_back(language);
    }
    return locales;
}

std::vector<std::pair<std::string, std::string>> WhisperAnalysis::skippedModels()
{
    shelf.models();
    std::vector<std::pair<std::string, std::string>> skipped;
    for (auto& entry : shelf.skipped())
        skipped.emplace_back(entry.path.string(), std::move(entry.reason));
    return skipped;
}

std::shared_ptr<const WhisperModel> WhisperAnalysis::modelFor(const std::string& language)
{
    // A file replaced between its check and its load is checked again; one
    // that keeps changing is given up on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto chosen = shelf.modelFor(language);
        if (!chosen)
            return nullptr;
        // The lock is held through opening and loading, so concurrent requests wait for one load
        // instead of racing.
        std::lock_guard guard(lock);
        if (loaded && loadedFile && loadedFile->path == chosen->path && loadedFile->version == chosen->version)
            return loaded;
        // Drop the old weights before the new ones arrive.
        loaded.reset();
        loadedFile.reset();
        try {
            GgmlFile file = GgmlFile::open(chosen->path);
            // A different version means the file changed after the shelf chose it. The next
            // attempt asks the shelf again.
            if (!(file.version == chosen->version))
                continue;
            loaded = WhisperModel::load(file);
            loadedFile = chosen;
            return loaded;
        } catch (const ModelFileError& error) {
            // After a refusal, the next attempt's shelf.modelFor call picks again. After three
            // failed attempts, no model is returned.
            shelf.refuse(*chosen, error.what());
        }
    }
    return nullptr;
}

void WhisperAnalysis::refuseLoaded(const std::shared_ptr<const WhisperModel>& model, const std::string& reason)
{
    std::lock_guard guard(lock);
    // A failure from a model already replaced is ignored, so the newer file is not refused for it.
    if (!loaded || loaded != model || !loadedFile)
        return;
    shelf.refuse(*loadedFile, reason);
    loaded.reset();
    loadedFile.reset();
}

std::shared_ptr<const SileroVad> WhisperAnalysis::vadModel()
{
    for (const auto& path : vadModelFiles(folders)) {
        auto version = fileVersion(path);
        // Files for which fileVersion gives nothing are passed over.
        if (!version)
            continue;
        std::lock_guard guard(lock);
        if (vad && vadPath == path && vadVersion == *version)
            return vad;
        try {
            vad = SileroVad::load(path);
        } catch (const ModelFileError&) {
            // A file that fails to load clears the cache, and the next candidate is tried.
            vad.reset();
            continue;
        }
        vadPath = path;
        vadVersion = *version;
        return vad;
    }
    std::lock_guard guard(lock);
    // With no usable VAD file, sessions get null and fall back to the loudness test.
    vad.reset();
    return nullptr;
}

std::unique_ptr<SpeechAnalysisSession> WhisperAnalysis::makeSession(const std::string& locale)
{
    auto model = modelFor(locale);
    if (!model)
        return nullptr;
    // The VAD may be null here; speechToTranscribe then uses the loudness test.
    return std::make_unique<WhisperSession>(*this, std::move(model), vadModel(), locale);
}

}

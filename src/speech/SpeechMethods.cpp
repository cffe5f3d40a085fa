/*
 * Registers the "speech.transcribe" and "speech.status" dispatcher methods. Each method prefers
 * the analyzer back end when the system supports it and otherwise uses the speech recognizer.
 * Transcription decodes the audio payload and reads the locale (default "pt-BR") and the
 * vocabulary. It tries the analyzer first and falls back to the recognizer when the analyzer
 * yields no text. Status reports the back end a transcription would pick, and checks the
 * analyzer's installed model on a separate thread.
 */
#include "speech/SpeechMethods.h"

#include "channel/Params.h"
#include "speech/AnalyzerBackend.h"
#include "speech/AudioPayload.h"
#include "speech/RecognizerBackend.h"

#include <semaphore>
#include <thread>
#include <utf8proc.h>

namespace tarvio {

namespace {

// Horizontal whitespace only: tabs and the space separators, not line breaks.
bool isBlank(const std::string& text)
{
    // Walks the text one code point at a time. An empty string never enters the loop, so it counts
    // as blank and readVocabulary drops it.
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    for (size_t offset = 0; offset < text.size();) {
        utf8proc_int32_t codepoint = 0;
        auto length = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
        // Malformed UTF-8 makes utf8proc_iterate return a negative length. Such text counts as not
        // blank, so it is kept rather than dropped.
        if (length <= 0)
            return false;
        if (codepoint != '\t' && utf8proc_category(codepoint) != UTF8PROC_CATEGORY_ZS)
            return false;
        offset += static_cast<size_t>(length);
    }
    return true;
}

std::string localeParam(const Json& params) { return stringParam(params, "locale").value_or("pt-BR"); }

// The model check runs on a task thread, as the service expects.
bool analyzerModelInstalled(SpeechAnalysisService& analysis, const std::string& localeId)
{
    struct Slot {
        bool installed = false;
        std::counting_semaphore<> signalled{0};
    };
    // The slot is shared so the thread never writes into this stack frame. analysis and localeId
    // are captured by reference, which holds because this function joins before returning.
    auto slot = std::make_shared<Slot>();
    std::thread task([&analysis, &localeId, slot] {
        // Any exception is caught inside the thread, since one escaping a std::thread would end
        // the process. It reads as "no model installed".
        try {
            slot->installed = installedTranscriberLocale(analysis, localeId).has_value();
        } catch (...) {
            slot->installed = false;
        }
        slot->signalled.release();
    });
    slot->signalled.acquire();
    task.join();
    return slot->installed;
}

}

std::vector<std::string> readVocabulary(const Json& params)
{
    auto list = stringListParam(params, "vocabulary");
    if (!list)
        return {};
    std::vector<std::string> vocabulary;
    for (auto& entry : *list) {
        if (!isBlank(entry))
            vocabulary.push_back(std::move(entry));
    }
    return vocabulary;
}

Json speechTranscribe(SpeechServices services, Json params)
{
    auto buffer = decodeAudioBuffer(params);
    std::string localeId = localeParam(params);
    std::vector<std::string> vocabulary = readVocabulary(params);

    // An analyzer outcome of any kind other than text falls through to the recognizer instead of
    // being returned.
    if (services.analysis.systemSupportsAnalyzer()) {
        AnalyzerOutcome outcome = transcribeWithSpeechTranscriber(services.analysis, buffer, localeId, vocabulary);
        if (outcome.kind == AnalyzerOutcome::Kind::text)
            return {{"text", outcome.value}, {"backend", "speech_transcriber"}};
    }
    std::string text = transcribeWithSFSpeechRecognizer(services.recognition, *buffer, localeId, vocabulary);
    return {{"text", text}, {"backend", "sf_speech_recognizer"}};
}

namespace {

Json statusAnswer(SpeechServices services, const std::string& localeId)
{
    // Short-circuit order keeps the threaded model check from running unless the analyzer is both
    // supported and available.
    if (services.analysis.systemSupportsAnalyzer() && services.analysis.isAvailable()
        && analyzerModelInstalled(services.analysis, localeId))
        return {{"available", true}, {"backend", "speech_transcriber"}, {"authorization", "authorized"}};

    SpeechAuthorizationStatus status = services.recognition.authorizationStatus();
    auto recognizer = services.recognition.recognizer(localeId);
    bool onDevice = recognizer && recognizer->supportsOnDeviceRecognition();
    return {
        {"available", onDevice && (status == 3 || status == 0)},
        {"backend", onDevice ? "sf_speech_recognizer" : "unavailable"},
        {"authorization", speechAuthorizationName(status)},
    };
}

}

Json speechStatus(SpeechServices services, const Json& params)
{
    Json answer = statusAnswer(services, localeParam(params));
    // "debug": true also names each model file passed over, and why.
    if (booleanParam(params, "debug").value_or(false)) {
        Json skipped = Json::array();
        // Without analyzer support the list stays an empty array, so the key is present whenever
        // debug is requested.
        if (services.analysis.systemSupportsAnalyzer()) {
            for (const auto& [file, reason] : services.analysis.skippedModels())
                skipped.push_back({{"file", file}, {"reason", reason}});
        }
        answer["skippedModels"] = std::move(skipped);
    }
    return answer;
}

void addSpeechMethods(Dispatcher& dispatcher, SpeechAnalysisService& analysis, SpeechRecognitionService& recognition)
{
    // The lambdas copy this struct, but it holds references, so analysis and recognition must
    // outlive every registered handler.
    SpeechServices services{analysis, recognition};
    dispatcher.add("speech.transcribe",
        [services](Json& params) { return speechTranscribe(services, std::move(params)); });
    dispatcher.add("speech.status", [services](const Json& params) { return speechStatus(services, params); });
}

}

/*
 * Transcribes a PCM buffer with the speech-analysis service on a task thread. runAnalysis starts a
 * thread that runs analyze and hands its AnalyzerOutcome back through a shared Bridge, and the
 * caller waits on the bridge's semaphore, then joins. analyze checks the service and installed
 * locale, converts the audio to the session's preferred format, feeds it as a single buffer to an
 * AnalyzerInputStream and finalizes, while a child thread concatenates the final results.
 * Exceptions on the way become failure outcomes carrying a described message. A missing service or
 * locale yields a none outcome.
 */
#include "speech/AnalyzerBackend.h"

#include "channel/HelperError.h"
#include "speech/AudioPayload.h"
#include "speech/RecognizerBackend.h"

#include <algorithm>
#include <cctype>
#include <semaphore>
#include <thread>

namespace tarvio {

namespace {

// What the task and the request thread share.
struct Bridge {
    // Written by the task before release(), and read only after acquire(), so the semaphore orders
    // the write before the read.
    AnalyzerOutcome outcome;
    std::counting_semaphore<> signalled{0};
};

// HelperError gives its message field, other standard exceptions give what(), and anything else
// gives a fixed text.
std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HelperError& error) {
        return error.message;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "falha desconhecida";
    }
}

// Collects the plain text of every final result, in order.
std::string collectFinalText(SpeechAnalysisSession& session, std::stop_token stop)
{
    std::string collected;
    // A none result ends the loop, and non-final results are dropped. An exception from nextResult
    // leaves by the child's catch.
    while (auto result = session.nextResult(stop)) {
        if (result->isFinal)
            collected += result->text;
    }
    return collected;
}

// `owner`, when given, holds `buffer` and receives the converted audio in
// its place, so the original is released before the analysis runs.
AnalyzerOutcome analyze(SpeechAnalysisService& service, const audio::PcmBuffer& buffer,
    std::unique_ptr<audio::PcmBuffer>* owner, const std::string& localeId, const std::vector<std::string>& vocabulary)
{
    if (!service.isAvailable())
        return {};
    auto locale = installedTranscriberLocale(service, localeId);
    if (!locale)
        return {};
    auto session = service.makeSession(*locale);
    if (!session)
        return AnalyzerOutcome::failure("transcritor indisponível");

    // When the session offers no format, the buffer's own is kept, so convertBuffer returns the
    // input unchanged and nothing is owned.
    auto format = session->bestAvailableAudioFormat(buffer.format()).value_or(buffer.format());
    std::unique_ptr<audio::PcmBuffer> converted;
    const audio::PcmBuffer* input = nullptr;
    try {
        input = &convertBuffer(buffer, format, converted);
    } catch (...) {
        return AnalyzerOutcome::failure(describe(std::current_exception()));
    }
    // converted stays empty when the formats already matched, so the owner then keeps the original
    // buffer.
    if (owner && converted) {
        // `buffer` is gone from here on.
        *owner = std::move(converted);
        input = owner->get();
    }

    AnalysisContext context;
    if (!vocabulary.empty())
        context.generalContextualStrings = vocabulary;
    auto stream = std::make_shared<AnalyzerInputStream>();
    session->startAnalyzer(stream, context);

    // The child collects results while this task feeds and finalizes.
    std::string collected;
    std::exception_ptr childFailure;
    // nextResult throws once stop is requested, which is how the failure path below ends this
    // child without waiting for results that will never come.
    std::jthread child([&](std::stop_token stop) {
        try {
            collected = collectFinalText(*session, stop);
        } catch (...) {
            childFailure = std::current_exception();
        }
    });

    // The stream holds the input without owning the caller's buffer.
    stream->yield(std::shared_ptr<const audio::PcmBuffer>(std::shared_ptr<void>(), input));
    // With the only buffer yielded and the stream finished, next() returns none after the analyzer
    // reads that buffer, so the input has an end to finalize through.
    stream->finish();
    try {
        session->finalizeAndFinishThroughEndOfInput();
    } catch (...) {
        // Stop comes before join; otherwise the child could stay blocked in nextResult and the
        // join would not return.
        child.request_stop();
        child.join();
        return AnalyzerOutcome::failure(describe(std::current_exception()));
    }
    child.join();
    if (childFailure)
        return AnalyzerOutcome::failure(describe(childFailure));
    return AnalyzerOutcome::text(trimmedText(collected));
}

}

void AnalyzerInputStream::yield(std::shared_ptr<const audio::PcmBuffer> buffer)
{
    {
        std::lock_guard guard(lock);
        pending.push_back(std::move(buffer));
    }
    changed.notify_all();
}

void AnalyzerInputStream::finish()
{
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    changed.notify_all();
}

std::shared_ptr<const audio::PcmBuffer> AnalyzerInputStream::next()
{
    std::unique_lock guard(lock);
    // The pending queue is checked before finished, so buffers yielded before finish() are still
    // handed out, and nullptr comes only once it is empty.
    changed.wait(guard, [this] { return finished || !pending.empty(); });
    if (pending.empty())
        return nullptr;
    auto buffer = std::move(pending.front());
    pending.pop_front();
    return buffer;
}

// For example, "pt_BR" becomes "pt-br".
std::string normalizedLocaleId(const std::string& localeId)
{
    std::string normalized = localeId;
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    std::transform(normalized.begin(), normalized.end(), normalized.begin(),
        [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return normalized;
}

// Both sides are normalized, so an installed "pt-br" matches a supported "pt_BR". The supported
// form is returned, not the installed identifier.
std::optional<std::string> installedTranscriberLocale(SpeechAnalysisService& service, const std::string& localeId)
{
    auto supported = service.supportedLocale(localeId);
    if (!supported)
        return std::nullopt;
    std::string wanted = normalizedLocaleId(*supported);
    for (const auto& installed : service.installedLocales()) {
        if (normalizedLocaleId(installed) == wanted)
            return supported;
    }
    return std::nullopt;
}

namespace {

AnalyzerOutcome runAnalysis(SpeechAnalysisService& service, const audio::PcmBuffer& buffer,
    std::unique_ptr<audio::PcmBuffer>* owner, const std::string& localeId, const std::vector<std::string>& vocabulary)
{
    // The thread keeps its own reference to the bridge, and everything else is captured by
    // reference; that is valid because this call does not return before join().
    auto bridge = std::make_shared<Bridge>();
    std::thread task([&service, &buffer, owner, &localeId, &vocabulary, bridge] {
        try {
            bridge->outcome = analyze(service, buffer, owner, localeId, vocabulary);
        } catch (...) {
            bridge->outcome = AnalyzerOutcome::failure(describe(std::current_exception()));
        }
        bridge->signalled.release();
    });
    bridge->signalled.acquire();
    // Joined so that nothing of the run outlives the call.
    task.join();
    return bridge->outcome;
}

}

AnalyzerOutcome transcribeWithSpeechTranscriber(SpeechAnalysisService& service, const audio::PcmBuffer& buffer,
    const std::string& localeId, const std::vector<std::string>& vocabulary)
{
    return runAnalysis(service, buffer, nullptr, localeId, vocabulary);
}

AnalyzerOutcome transcribeWithSpeechTranscriber(SpeechAnalysisService& service,
    std::unique_ptr<audio::PcmBuffer>& buffer, const std::string& localeId, const std::vector<std::string>& vocabulary)
{
    // Passing &buffer lets analyze swap in the converted audio and drop the original before
    // analysis.
    return runAnalysis(service, *buffer, &buffer, localeId, vocabulary);
}

}

/*
 * Turns audio into Whisper text one window at a time. transcribeSamples computes the log-mel
 * spectrogram once and splits it with windowStarts. For each window it encodes the audio, builds
 * the start tokens with initialTokens and runs decodeWindow greedily, then at rising temperatures
 * while the result is not acceptable and the window's shared token budget lasts. decodeWindow
 * feeds the start tokens into a fresh self-attention cache, then one chosen token per step,
 * masking logits through suppressTokens. A kept window's tokens go both into the text and into the
 * previous-text context of the next window.
 */
#include "speech/whisper/Transcriber.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace tarvio::whisper {

namespace {

// Masked logits get minus infinity, so exp gives them zero weight and no argmax picks them.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr double lowestAverageLogProbability = -1.0;
constexpr double lowestEntropy = 2.4;
// Output shorter than this is never taken for a repetition.
constexpr size_t entropyWindow = 32;
// A window this likely to hold no speech is silence unless its text is
// probable after all.
constexpr double noSpeechThreshold = 0.6;
constexpr int baseTokens = 16;
constexpr int tokensPerSecond = 20;

// Softmax of the raw logits, in double, at `token`.
double probabilityOf(const float* logits, int count, int token)
{
    if (token < 0 || token >= count)
        return 0.0;
    // Subtracting the maximum keeps exp from overflowing.
    float maximum = *std::max_element(logits, logits + count);
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += std::exp(static_cast<double>(logits[i]) - maximum);
    return std::exp(static_cast<double>(logits[token]) - maximum) / sum;
}

// Entropy of the distribution of the last tokens: low when a few repeat.
double repetitionEntropy(const std::vector<int>& tokens)
{
    // Only the last 32 tokens count. 32 copies of one token give 0; 32 distinct tokens give ln 32,
    // about 3.47. The 2.4 limit is about as spread as 11 equally used tokens.
    size_t first = tokens.size() > entropyWindow ? tokens.size() - entropyWindow : 0;
    std::map<int, int> counts;
    for (size_t i = first; i < tokens.size(); ++i)
        ++counts[tokens[i]];
    double total = static_cast<double>(tokens.size() - first);
    double entropy = 0.0;
    for (auto [token, count] : counts) {
        double share = count / total;
        entropy -= share * std::log(share);
    }
    return entropy;
}

// A pass is acceptable only if it reached end-of-text, averaged at least -1 per token, and, when
// over 32 tokens, is not repetitive.
bool acceptable(const WindowResult& result)
{
    if (!result.reachedEnd)
        return false;
    if (result.averageLogProbability < lowestAverageLogProbability)
        return false;
    return result.tokens.size() <= entropyWindow || repetitionEntropy(result.tokens) >= lowestEntropy;
}

}

std::vector<int> initialTokens(const Vocabulary& vocabulary, int textContext, const std::string& language,
    const std::vector<int>& previous)
{
    std::vector<int> tokens;
    // With a 448-token context, up to 223 previous tokens fit, the most recent ones.
    size_t room = static_cast<size_t>(std::max(0, textContext / 2 - 1));
    size_t taken = std::min(room, previous.size());
    if (taken > 0) {
        tokens.push_back(vocabulary.previous);
        tokens.insert(tokens.end(), previous.end() - static_cast<std::ptrdiff_t>(taken), previous.end());
    }
    tokens.push_back(vocabulary.startOfTranscript);
    if (vocabulary.multilingual()) {
        // An unknown language falls back to the token after <|startoftranscript|>, the first of
        // the range suppressTokens treats as languages.
        tokens.push_back(vocabulary.languageToken(language).value_or(vocabulary.startOfTranscript + 1));
        tokens.push_back(vocabulary.transcribe);
    }
    tokens.push_back(vocabulary.noTimestamps);
    return tokens;
}

void suppressTokens(const Vocabulary& vocabulary, std::vector<float>& logits, bool firstStep)
{
    auto suppress = [&](int token) {
        if (token >= 0 && static_cast<size_t>(token) < logits.size())
            logits[static_cast<size_t>(token)] = negativeInfinity;
    };
    if (firstStep) {
        suppress(vocabulary.endOfText);
        if (auto blank = vocabulary.find(" "))
            suppress(*blank);
    }
    // Every token from <|notimestamps|> to the end of the logits is masked, covering the
    // timestamps.
    for (size_t token = static_cast<size_t>(std::max(vocabulary.noTimestamps, 0)); token < logits.size(); ++token)
        logits[token] = negativeInfinity;
    // These specials are masked one by one since they may lie below <|notimestamps|>.
    for (int token : {vocabulary.startOfTranscript, vocabulary.noSpeech, vocabulary.startOfLm, vocabulary.translate,
             vocabulary.transcribe, vocabulary.previous})
        suppress(token);
    if (vocabulary.multilingual()) {
        for (int i = 0; i < vocabulary.languageCount(); ++i)
            suppress(vocabulary.startOfTranscript + 1 + i);
    }
}

int tokenBudget(double seconds)
{
    // 2.5 s gives 16 + 50 = 66 tokens. Negative durations count as zero, giving 16.
    return baseTokens + static_cast<int>(std::ceil(std::max(0.0, seconds) * tokensPerSecond));
}

WindowResult decodeWindow(const WhisperModel& model, const CrossCache& cross, const std::vector<int>& start,
    float temperature, unsigned seed, int budget)
{
    const Vocabulary& vocabulary = model.vocabulary();
    const int context = model.hyper().textContext;
    // With a 448-token context, no pass exceeds 220 tokens, whatever the budget.
    const int limit = std::min(context / 2 - 4, budget);
    // The seed makes each fallback attempt repeatable.
    std::mt19937 random(seed);
    WindowResult result;
    SelfCache cache = model.emptyCache();
    double logProbabilities = 0.0;
    // The empty result has reachedEnd false, so acceptable rejects it.
    if (start.empty() || limit <= 0 || static_cast<int>(start.size()) > context)
        return result;

    // The decoder is causal: the start up to <|startoftranscript|> first,
    // whose row holds the no-speech probability, then the rest of it.
    auto sot = std::find(start.begin(), start.end(), vocabulary.startOfTranscript);
    const bool sotLast = sot != start.end() && sot + 1 == start.end();
    std::vector<int> feed = start;
    if (sot != start.end() && !sotLast) {
        Matrix atStart = model.decode({start.begin(), sot + 1}, cache, cross, true);
        result.noSpeechProbability = probabilityOf(atStart.row(0), atStart.columns, vocabulary.noSpeech);
        feed.assign(sot + 1, start.end());
    }

    // The loop also stops before the cache plus the tokens to feed would exceed the context.
    for (int step = 0; step < limit && cache.length + static_cast<int>(feed.size()) <= context; ++step) {
        Matrix output = model.decode(feed, cache, cross, true);
        if (step == 0 && sotLast)
            result.noSpeechProbability = probabilityOf(output.row(0), output.columns, vocabulary.noSpeech);
        std::vector<float> logits(output.values.begin(), output.values.end());
        // Throwing ModelFileError lets the session report the model itself as unusable rather than
        // one request as failed.
        if (!std::all_of(logits.begin(), logits.end(), [](float value) { return std::isfinite(value); }))
            throw ModelFileError("o modelo calcula valores não finitos");
        // Scaling happens before masking, so masked tokens stay at minus infinity at any
        // temperature.
        if (temperature > 0.0f) {
            for (auto& value : logits)
                value /= temperature;
        }
        suppressTokens(vocabulary, logits, step == 0);

        // The log-softmax of the tempered, masked logits. The average log-probability is therefore
        // taken under the distribution actually sampled from.
        float maximum = *std::max_element(logits.begin(), logits.end());
        double sum = 0.0;
        for (float value : logits)
            sum += std::exp(static_cast<double>(value - maximum));
        int chosen = 0;
        if (temperature > 0.0f) {
            std::vector<double> weights(logits.size());
            for (size_t i = 0; i < logits.size(); ++i)
                weights[i] = std::exp(static_cast<double>(logits[i] - maximum));
            // discrete_distribution normalises the weights itself; zero-weight tokens are never
            // drawn.
            std::discrete_distribution<int> pick(weights.begin(), weights.end());
            chosen = pick(random);
        } else {
            // Greedy: on a tie, the lowest token id wins.
            chosen = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
        logProbabilities += static_cast<double>(logits[static_cast<size_t>(chosen)] - maximum) - std::log(sum);
        result.tokens.push_back(chosen);
        ++result.steps;
        if (chosen == vocabulary.endOfText) {
            result.reachedEnd = true;
            break;
        }
        feed = {chosen};
    }
    // End-of-text counts in the average. The max guards against zero tokens when the context is
    // already full.
    result.averageLogProbability = logProbabilities / static_cast<double>(std::max<size_t>(1, result.tokens.size()));
    if (result.reachedEnd)
        result.tokens.pop_back();
    return result;
}

std::vector<WindowStart> windowStarts(int audioFrames, int windowLength)
{
    // As whisper.cpp: a further window for any remainder of at least 100 ms
    // (10 frames; a quarter of the window for models with windows shorter
    // than 40 frames); a last window of under 5 s (a sixth of a window) is
    // decoded without the text before it, which tends to make the decoder
    // repeat that text.
    const int shortestRest = std::min(10, windowLength / 4);
    const int shortWindow = windowLength / 6;
    std::vector<WindowStart> starts;
    // Window one is always produced, even for no audio. With windowLength 3000 and 3200 frames, a
    // second window starts at 3000 (3010 < 3200) without previous text (3500 >= 3200). With 3005
    // frames there is only one window.
    for (int seek = 0; seek == 0 || seek + shortestRest < audioFrames; seek += windowLength)
        starts.push_back({seek, seek == 0 || seek + shortWindow < audioFrames});
    return starts;
}

std::string transcribeSamples(const WhisperModel& model, const std::vector<float>& samples, const DecodingOptions& options,
    DecodingCost* cost)
{
    DecodingCost ignored;
    // Costs are written unconditionally; with no caller to receive them they land in a discarded
    // local.
    DecodingCost& spentOn = cost ? *cost : ignored;
    if (samples.empty())
        return {};
    const Vocabulary& vocabulary = model.vocabulary();
    LogMel mel = logMelSpectrogram(samples, model.melFilters(), model.hyper().melBands, options.threads);
    const int windowLength = 2 * model.hyper().audioContext;

    std::vector<int> previous;
    if (!options.prompt.empty())
        previous = vocabulary.tokenize(" " + options.prompt);
    std::string text;
    for (auto [seek, keepPrevious] : windowStarts(mel.audioFrames, windowLength)) {
        // Once cleared, the next window starts only from the text of windows after this one.
        if (!keepPrevious)
            previous.clear();
        Matrix encoded = model.encode(mel, seek);
        CrossCache cross = model.crossAttention(encoded);
        std::vector<int> start = initialTokens(vocabulary, model.hyper().textContext, options.language, previous);

        // Every pass of the window shares one budget, so that a short
        // command never decodes hundreds of tokens.
        int frames = std::min(windowLength, std::max(0, mel.audioFrames - seek));
        int budget = tokenBudget(frames * static_cast<double>(hopLength) / sampleRate);
        // A pass gets half of it at most: one that runs that long without
        // an end is looping, and the fallback still has a turn.
        const int passBudget = (budget + 1) / 2;
        WindowResult best = decodeWindow(model, cross, start, 0.0f, 0, passBudget);
        int spent = best.steps;
        int passes = 1;
        // Silence is judged from the greedy pass alone, and a silent window is never retried.
        bool silence = best.noSpeechProbability > noSpeechThreshold;
        if (options.temperatureFallback && !silence) {
            // At most five retries, at 0.2 to 1.0. Each stops at the smaller of the pass budget
            // and what is left.
            for (int attempt = 1; attempt <= 5 && !acceptable(best) && spent < budget; ++attempt) {
                WindowResult next = decodeWindow(model, cross, start, 0.2f * static_cast<float>(attempt),
                    static_cast<unsigned>(attempt), std::min(passBudget, budget - spent));
                spent += next.steps;
                ++passes;
                // A pass cut short by the budget never replaces a finished one.
                if (next.reachedEnd || !best.reachedEnd)
                    best = std::move(next);
            }
        }
        spentOn.passes += passes;
        spentOn.tokens += spent;
        // The window is dropped only if also improbable. A dropped window adds nothing to the text
        // or to the context of later windows.
        if (silence && best.averageLogProbability <= lowestAverageLogProbability) {
            ++spentOn.silentWindows;
            continue;
        }
        for (int token : best.tokens) {
            text += vocabulary.text(token);
            previous.push_back(token);
        }
    }
    return text;
}

}

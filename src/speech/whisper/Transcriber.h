#pragma once

#include "speech/whisper/WhisperModel.h"

#include <limits>
#include <string>
#include <vector>

namespace tarvio::whisper {

struct DecodingOptions {
    // A code of the model's language list; ignored by English-only models.
    std::string language = "en";
    // Text the decoder takes as already said, so that its words come out
    // spelled this way.
    std::string prompt;
    // Retry at rising temperatures when the output repeats itself or is
    // improbable; without it the greedy result stands.
    bool temperatureFallback = true;
    int threads = 2;
};

// The tokens the decoder starts a window with: the previous text after
// <|startofprev|> (at most half the context), then <|startoftranscript|>,
// the language and <|transcribe|> (multilingual models only) and
// <|notimestamps|>.
std::vector<int> initialTokens(const Vocabulary& vocabulary, int textContext, const std::string& language,
    const std::vector<int>& previous);

// Logits that must never win: special tokens, timestamps, languages, and at
// the first step end-of-text and the blank.
void suppressTokens(const Vocabulary& vocabulary, std::vector<float>& logits, bool firstStep);

struct WindowResult {
    std::vector<int> tokens;
    double averageLogProbability = 0.0;
    bool reachedEnd = false;
    // Tokens decoded, end-of-text included.
    int steps = 0;
    // Probability of <|nospeech|> at the <|startoftranscript|> position,
    // before any suppression or temperature.
    double noSpeechProbability = 0.0;
};

// Decodes one window from its audio keys and values at `temperature`
// (0: greedy), at most `budget` tokens.
WindowResult decodeWindow(const WhisperModel& model, const CrossCache& cross, const std::vector<int>& start,
    float temperature, unsigned seed, int budget = std::numeric_limits<int>::max());

// Tokens a window of `seconds` of audio may cost, over all its decoding
// passes, each of which gets half of it at most: 16 plus 20 a second (fast
// speech says about 3 words a second, 5 to 8 tokens).
int tokenBudget(double seconds);

// What decoding cost over every window.
struct DecodingCost {
    int passes = 0;
    int tokens = 0;
    // Windows dropped as silence by the no-speech rule.
    int silentWindows = 0;
};

struct WindowStart {
    int seek = 0;
    // Whether the text so far (and the prompt) goes before this window.
    bool keepsPrevious = true;
};

// Where the windows over `audioFrames` frames of audio start.
std::vector<WindowStart> windowStarts(int audioFrames, int windowLength);

// 16 kHz mono samples to text, window by window; text is the concatenated
// token bytes, untrimmed. A window whose <|nospeech|> probability is over
// 0.6 says nothing (and is not retried) unless its text's average
// log-probability is over -1.
std::string transcribeSamples(const WhisperModel& model, const std::vector<float>& samples, const DecodingOptions& options,
    DecodingCost* cost = nullptr);

}

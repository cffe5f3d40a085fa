/*
 * Checks the Whisper decoder on small generated models. It compares cached token-by-token decoding
 * with decoding the whole sequence, runs full transcription with models built to say chosen words,
 * and checks how long audio is split into windows. It also checks which start tokens each
 * vocabulary size produces and which special tokens are suppressed. loadRecipe writes a recipe to
 * a temporary folder and loads it back, so every test goes through the real file reader. tone
 * supplies a 440 Hz sine at sampleRate as audio.
 */
#include "GeneratedModel.h"
#include "speech/whisper/Transcriber.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <gtest/gtest.h>

namespace tarvio::testing {
namespace {

using namespace tarvio::whisper;

std::shared_ptr<const WhisperModel> loadRecipe(const ModelRecipe& recipe)
{
    TemporaryFolder folder;
    writeModel(folder / "model.bin", recipe);
    return WhisperModel::load(GgmlFile::open(folder / "model.bin"));
}

std::vector<float> tone(double seconds)
{
    // An amplitude of 0.3 keeps every sample well inside [-1, 1].
    std::vector<float> samples(static_cast<size_t>(seconds * sampleRate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / sampleRate));
    return samples;
}

// Feeding one token at a time through the cache gives the logits of the
// whole sequence computed at once.
TEST(WhisperDecoder, CachedStepsEqualRecomputing)
{
    ModelRecipe recipe;
    recipe.shape.textLayers = 2;
    recipe.scale = 0.3f;
    auto model = loadRecipe(recipe);
    LogMel mel = logMelSpectrogram(tone(0.2), model->melFilters(), 80, 2);
    CrossCache cross = model->crossAttention(model->encode(mel, 0));
    // The first four tokens are decoded together as a prompt; the rest are then fed one at a time
    // through the same cache.
    std::vector<int> tokens = {50258, 50267, 50360, 50364, 300, 7, 9000, 257};

    SelfCache whole = model->emptyCache();
    Matrix all = model->decode(tokens, whole, cross, false);
    SelfCache stepwise = model->emptyCache();
    Matrix prompt = model->decode({tokens.begin(), tokens.begin() + 4}, stepwise, cross, false);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const float* expected = all.row(static_cast<int>(i));
        const float* actual = nullptr;
        Matrix step;
        if (i < 4) {
            actual = prompt.row(static_cast<int>(i));
        } else {
            step = model->decode({tokens[i]}, stepwise, cross, true);
            actual = step.row(0);
        }
        // Every 97th column is compared, with a tolerance that grows with the size of the expected
        // value.
        for (int v = 0; v < all.columns; v += 97)
            ASSERT_NEAR(actual[v], expected[v], 1e-4f * (1.0f + std::fabs(expected[v]))) << "token " << i;
    }
    // Both ways of decoding must leave their caches with equal length.
    EXPECT_EQ(stepwise.length, whole.length);
    // The logits depend on the audio at all.
    Matrix silentEncoded = model->encode(logMelSpectrogram(std::vector<float>(3200, 0.0f), model->melFilters(), 80, 1), 0);
    CrossCache silent = model->crossAttention(silentEncoded);
    SelfCache other = model->emptyCache();
    Matrix silentLogits = model->decode(tokens, other, silent, false);
    EXPECT_NE(silentLogits.values, all.values);
}

TEST(WhisperDecoder, ModelSaysItsChosenWords)
{
    auto model = loadRecipe(sayingModel({wordToken(" Olá"), wordToken(" mundo"), wordToken(" e")}));
    DecodingOptions options;
    options.language = "pt";
    EXPECT_EQ(transcribeSamples(*model, tone(0.1), options), " Olá mundo e");
    // Empty audio gives empty text, not the words.
    EXPECT_EQ(transcribeSamples(*model, {}, options), "");
}

// Audio of several windows is heard window by window, each saying the words.
TEST(WhisperDecoder, LongAudioGoesWindowByWindow)
{
    auto model = loadRecipe(sayingModel({wordToken(" Zé")}));
    // Windows of 16 frames (0.16 s): 0.5 s makes three, the rest is too
    // short for a fourth.
    EXPECT_EQ(transcribeSamples(*model, tone(0.5), {}), " Zé Zé Zé");
}

// Past a 30 s boundary any remainder of 100 ms or more is a window; a last
// window under 5 s starts without the text before it.
TEST(WhisperDecoder, WindowsReachTheAudiosEnd)
{
    struct Case {
        int frames;
        std::vector<std::pair<int, bool>> starts;
    };
    // With 3000-frame windows, 3010 frames stay one window while 3011 adds a second. A last window
    // of 500 frames or fewer (3500) drops the previous text, and one of 501 (3501) keeps it.
    for (const auto& [frames, expected] : std::vector<Case>{
             {5, {{0, true}}},
             {3010, {{0, true}}},
             {3011, {{0, true}, {3000, false}}},
             {3090, {{0, true}, {3000, false}}},
             {3500, {{0, true}, {3000, false}}},
             {3501, {{0, true}, {3000, true}}},
             {6100, {{0, true}, {3000, true}, {6000, false}}},
             {9050, {{0, true}, {3000, true}, {6000, true}, {9000, false}}},
         }) {
        std::vector<std::pair<int, bool>> starts;
        for (auto start : windowStarts(frames, 3000))
            starts.emplace_back(start.seek, start.keepsPrevious);
        EXPECT_EQ(starts, expected) << frames;
    }

    // Full-length windows: 30.9 s of audio, the last 0.9 s heard too.
    ModelShape shape = smallShape();
    // smallShape's audioContext of 8 gives 16-frame windows, so 1500 gives full 3000-frame windows
    // and 30.9 s makes two.
    shape.audioContext = 1500;
    auto model = loadRecipe(sayingModel({wordToken(" Zé")}, shape));
    EXPECT_EQ(transcribeSamples(*model, tone(30.9), {}), " Zé Zé");
}

TEST(WhisperDecoder, StartTokensCarryPromptLanguageAndTask)
{
    Vocabulary multilingual(generatedTokens(51865), 51865);
    auto prompt = multilingual.tokenize(" Tarvio e Zé");
    EXPECT_EQ(prompt, (std::vector<int>{wordToken(" Tarvio"), wordToken(" e"), wordToken(" Zé")}));
    // Previous text sits between a leading marker token and the four start tokens; only the
    // language token changes between pt and en.
    EXPECT_EQ(initialTokens(multilingual, 448, "pt", prompt),
        (std::vector<int>{50361, wordToken(" Tarvio"), wordToken(" e"), wordToken(" Zé"), 50258, 50267, 50359, 50363}));
    EXPECT_EQ(initialTokens(multilingual, 448, "en", {}), (std::vector<int>{50258, 50259, 50359, 50363}));
    // Only the newest half context of previous text is kept.
    std::vector<int> longPrompt(300, wordToken(" agenda"));
    longPrompt.back() = wordToken(" Tarvio");
    // Half of the 448 context, minus the marker, is 223, so the oldest 77 of 300 prompt tokens are
    // dropped and the newest ends up last.
    auto start = initialTokens(multilingual, 448, "pt", longPrompt);
    EXPECT_EQ(start.size(), 1u + 223u + 4u);
    EXPECT_EQ(start[223], wordToken(" Tarvio"));

    // English-only: no language or task; large-v3's extra language moves the
    // task tokens.
    Vocabulary english(generatedTokens(51864), 51864);
    EXPECT_EQ(initialTokens(english, 448, "pt", {}), (std::vector<int>{50257, 50362}));
    EXPECT_EQ(english.languages(), (std::vector<std::string>{"en"}));
    Vocabulary large(generatedTokens(51866), 51866);
    // With 51866 tokens the language list holds 100, so the two tokens after the language sit one
    // higher than in the 51865 vocabulary.
    EXPECT_EQ(initialTokens(large, 448, "yue", {}), (std::vector<int>{50258, 50358, 50360, 50364}));
    EXPECT_EQ(large.languageCount(), 100);
}

TEST(WhisperDecoder, SpecialTokensNeverWin)
{
    Vocabulary vocabulary(generatedTokens(51865), 51865);
    std::vector<float> first(51865, 1.0f);
    // At the first step, end-of-text and the blank are suppressed as well; later steps allow both.
    // Suppression makes a logit infinite, and ordinary words are left at 1.
    suppressTokens(vocabulary, first, true);
    EXPECT_TRUE(std::isinf(first[50257])) << "end of text at the first step";
    EXPECT_TRUE(std::isinf(first[' '])) << "blank at the first step";
    for (int token : {50258, 50259, 50357, 50358, 50359, 50360, 50361, 50362, 50363, 50364, 51864})
        EXPECT_TRUE(std::isinf(first[static_cast<size_t>(token)])) << token;
    EXPECT_EQ(first[wordToken(" Olá")], 1.0f);

    std::vector<float> later(51865, 1.0f);
    suppressTokens(vocabulary, later, false);
    EXPECT_EQ(later[50257], 1.0f);
    EXPECT_EQ(later[' '], 1.0f);
}

}
}

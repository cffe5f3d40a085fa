/*
 * Tests three guards of the transcriber on generated models and synthetic audio. The no-speech
 * rule drops improbable windows, the token budget bounds every decoding pass of a window, and the
 * speech gate keeps silence and very short payloads away from the encoder when there is no VAD.
 * Audio is built from sine tones and seeded Gaussian noise. DecodingCost reports the passes,
 * tokens and silent windows of each transcription.
 */
#include "GeneratedModel.h"
#include "speech/whisper/SpeechGate.h"
#include "speech/whisper/Transcriber.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace tarvio::testing {
namespace {

using namespace tarvio::whisper;

// Each call writes and loads its own file, so no two cases share a model.
std::shared_ptr<const WhisperModel> loadRecipe(const ModelRecipe& recipe)
{
    TemporaryFolder folder;
    writeModel(folder / "model.bin", recipe);
    return WhisperModel::load(GgmlFile::open(folder / "model.bin"));
}

// A 440 Hz sine; at the default amplitude of 0.3 its RMS is 0.3 / sqrt(2).
std::vector<float> tone(double seconds, double amplitude = 0.3)
{
    std::vector<float> samples(static_cast<size_t>(seconds * sampleRate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * i / sampleRate));
    return samples;
}

ModelRecipe hearing(float noSpeech, bool sure)
{
    return noSpeechModel({wordToken(" Olá"), wordToken(" mundo")}, noSpeech, sure);
}

TEST(NoSpeechRule, SkipsImprobableWindowsThatHoldNoSpeech)
{
    struct Case {
        const char* name;
        float noSpeech;
        bool sure;
        const char* prompt;
        bool silent;
        const char* text;
    };
    // Only the unsure no-speech cases expect empty text. A sure model keeps its words even while
    // the no-speech token is likely.
    const Case cases[] = {
        {"no speech, unsure", 4.0f, false, "", true, ""},
        // The start-of-transcript row is not the last one fed then.
        {"no speech, unsure, after a prompt", 4.0f, false, "Tarvio e Zé", true, ""},
        {"no speech but sure of its words", 4.0f, true, "", true, " Olá mundo"},
        {"speech, unsure: the fallback decides", 0.0f, false, "", false, " Olá mundo"},
        {"speech, unsure, after a prompt", 0.0f, false, "Tarvio", false, " Olá mundo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = loadRecipe(hearing(c.noSpeech, c.sure));
        DecodingOptions options;
        options.language = "pt";
        options.prompt = c.prompt;
        std::vector<int> previous;
        // A non-empty prompt is tokenized with a leading space and passed as previous text to
        // initialTokens.
        if (*c.prompt)
            previous = model->vocabulary().tokenize(std::string(" ") + c.prompt);
        auto start = initialTokens(model->vocabulary(), model->hyper().textContext, "pt", previous);
        LogMel mel = logMelSpectrogram(tone(0.2), model->melFilters(), 80, 1);
        CrossCache cross = model->crossAttention(model->encode(mel, 0));
        // One greedy pass at temperature 0 over a 0.2 s tone measures the no-speech probability
        // directly, separately from the full transcription below.
        WindowResult greedy = decodeWindow(*model, cross, start, 0.0f, 0);
        if (c.silent)
            EXPECT_GT(greedy.noSpeechProbability, 0.99);
        else
            EXPECT_LT(greedy.noSpeechProbability, 0.01);

        DecodingCost cost;
        EXPECT_EQ(transcribeSamples(*model, tone(0.1), options, &cost), c.text);
        // Silence is never retried at higher temperatures.
        if (c.silent)
            EXPECT_EQ(cost.passes, 1);
        // Only a window that is both silent and unsure is counted as a silent window.
        EXPECT_EQ(cost.silentWindows, c.silent && !c.sure ? 1 : 0);
    }
}

// A decoder with every weight zero never ends: each pass runs to its
// limit and every fallback is taken, all within the window's budget.
TEST(TokenBudget, BoundsEveryPassOfAWindow)
{
    ModelRecipe babbling;
    babbling.adjust = [](GeneratedTensor& tensor) {
        if (tensor.name.starts_with("decoder."))
            std::fill(tensor.values.begin(), tensor.values.end(), 0.0f);
    };
    auto model = loadRecipe(babbling);
    DecodingCost cost;
    // One window of 16 frames: a budget of 16 + 20 x 0.16 s.
    transcribeSamples(*model, tone(0.16), {}, &cost);
    // The budget covers all passes of the window together; 16 + 20 x 0.16 = 19.2 comes out as the
    // 20 asserted next.
    EXPECT_EQ(cost.tokens, tokenBudget(0.16));
    EXPECT_EQ(cost.tokens, 20);
    EXPECT_GT(cost.passes, 1);

    // Fast speech fits: 3 s of it, 8 words a second of 2 tokens each.
    EXPECT_GE(tokenBudget(3.0), 3 * 8 * 2 + 1);
    EXPECT_LE(tokenBudget(3.0), 100);
}

// Gaussian noise whose standard deviation is the requested RMS, from a fixed seed so the cases
// repeat.
std::vector<float> noise(double seconds, double rms, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(rms));
    std::vector<float> samples(static_cast<size_t>(seconds * sampleRate));
    for (auto& sample : samples)
        sample = normal(random);
    return samples;
}

// Level relative to a full scale of 1: an RMS of 0.01 gives -40.
double decibels(double rms) { return 20.0 * std::log10(rms); }

TEST(SpeechGate, WithoutAVadSilenceAndTinyPayloadsReachNoEncoder)
{
    // A constant 0.2 carries energy, yet the cases below require it not to count as sound.
    std::vector<float> offset(3 * sampleRate, 0.2f);
    std::vector<float> blip(3 * sampleRate, 0.0f);
    auto loud = tone(0.05);
    std::copy(loud.begin(), loud.end(), blip.begin() + sampleRate);
    // A single NaN in otherwise digital silence.
    std::vector<float> nonFinite(sampleRate, 0.0f);
    nonFinite[100] = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool heard;
    };
    // The cases bracket the gate: 99 ms against 100 ms of tone, and noise 10 dB under against 6 dB
    // over quietestLevel. The noise RMS is 10^(dB / 20).
    const Case cases[] = {
        {"empty", {}, false},
        {"one sample", {0.5f}, false},
        {"99 ms of a loud tone", tone(0.099), false},
        {"100 ms of a loud tone", tone(0.1), true},
        {"3 s of digital silence", std::vector<float>(3 * sampleRate, 0.0f), false},
        {"a constant offset", offset, false},
        {"noise 10 dB under the level", noise(3.0, std::pow(10.0, (quietestLevel - 10) / 20)), false},
        {"noise 6 dB over the level", noise(3.0, std::pow(10.0, (quietestLevel + 6) / 20)), true},
        {"a quiet voice's level, -40 dBFS", tone(3.0, 0.01 * std::sqrt(2.0)), true},
        {"50 ms of sound in 3 s of silence", blip, true},
        {"a non-finite sample", nonFinite, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = speechToTranscribe(c.samples, nullptr);
        EXPECT_EQ(!kept.empty(), c.heard);
        // Without a VAD nothing is trimmed, so heard audio passes whole.
        if (c.heard)
            EXPECT_EQ(kept.size(), c.samples.size());
    }
    // A tone with peak 0.01 x sqrt(2) has RMS 0.01, so its level must read -40 dB within 0.1.
    EXPECT_NEAR(loudestLevel(tone(1.0, 0.01 * std::sqrt(2.0))), decibels(0.01), 0.1);
}

}
}

/*
 * Tests Silero VAD support using files from GeneratedVad. It covers strict reading of the file,
 * the choice among several VAD files, the turning of per-window probabilities into padded speech
 * segments and their joining, and the VAD's effect on what the transcriber hears. The tone VAD
 * reports speech only for a 1 kHz tone, and pattern builds audio that alternates between silence
 * and that tone, so expected segments can be worked out from the timings. The last test runs the
 * whole service with a saying model and counts its repeated words to measure how much audio
 * reached it.
 */
#include "GeneratedModel.h"
#include "GeneratedVad.h"
#include "speech/AnalyzerBackend.h"
#include "speech/AudioPayload.h"
#include "speech/whisper/ModelShelf.h"
#include "speech/whisper/SpeechGate.h"
#include "speech/whisper/WhisperAnalysis.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

namespace tarvio::testing {
namespace {

using namespace tarvio::whisper;

// `seconds` of silence, of a 1 kHz tone, of silence, and so on.
std::vector<float> pattern(std::initializer_list<double> seconds)
{
    // The first length is silence, and the lengths alternate after that.
    std::vector<float> samples;
    bool loud = false;
    for (double length : seconds) {
        auto count = static_cast<size_t>(length * sampleRate);
        for (size_t i = 0; i < count; ++i) {
            // The phase comes from the running sample count, so every stretch of tone continues
            // the same sine.
            double phase = 2 * M_PI * 1000.0 * static_cast<double>(samples.size()) / sampleRate;
            samples.push_back(loud ? static_cast<float>(0.3 * std::sin(phase)) : 0.0f);
        }
        loud = !loud;
    }
    return samples;
}

// Overwrites four bytes in place; opening for both input and output keeps the rest of the file.
void patch(const std::filesystem::path& path, int64_t offset, int32_t value)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file.write(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST(SileroVad, ReadsOnlyWhatTheFileHolds)
{
    TemporaryFolder folder;
    auto good = folder / "ggml-silero-v6.2.0.bin";
    writeRandomVad(good);
    auto vad = SileroVad::load(good);
    EXPECT_EQ(vad->version(), (SileroVad::Version{6, 2, 0}));
    // 1000 samples make two 512-sample windows, the second of them partial.
    EXPECT_EQ(vad->speechProbabilities(std::vector<float>(1000, 0.1f)).size(), 2u);
    auto size = static_cast<int64_t>(std::filesystem::file_size(good));

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
    };
    // Offset 8 falls inside the type string, 30 is the 512 window field and 46 a channel field
    // (128). Past firstTensorOffset, +0 is the dim count, +4 the name length, +8 the kind, and +12
    // onward the first tensor's dims, whose second dim is 129. Three dims of 2^24 claim 2^72
    // elements.
    const Case cases[] = {
        {"truncated in a tensor", [&](auto& path) { std::filesystem::resize_file(path, size - 100); }},
        {"truncated in the header", [&](auto& path) { std::filesystem::resize_file(path, 60); }},
        {"another model type", [](auto& path) { patch(path, 8, 0x12345678); }},
        {"another window", [](auto& path) { patch(path, 30, 256); }},
        {"other channels", [](auto& path) { patch(path, 46, 130); }},
        {"dims of 16M elements each", [](auto& path) {
             for (int i = 0; i < 3; ++i)
                 patch(path, firstTensorOffset + 12 + 4 * i, 1 << 24);
         }},
        {"a name of 2 GB", [](auto& path) { patch(path, firstTensorOffset + 4, 0x7fffffff); }},
        {"a negative dimension count", [](auto& path) { patch(path, firstTensorOffset, -3); }},
        {"a quantized tensor", [](auto& path) { patch(path, firstTensorOffset + 8, 8); }},
        {"a tensor of another shape", [](auto& path) { patch(path, firstTensorOffset + 16, 64); }},
        {"bytes after the last tensor", [](auto& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "junk";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = folder / "spoiled.bin";
        // Each case spoils a fresh copy of the good file.
        std::filesystem::copy_file(good, path, std::filesystem::copy_options::overwrite_existing);
        c.spoil(path);
        EXPECT_THROW(SileroVad::load(path), ModelFileError);
    }

    // A Whisper model is no VAD, and a VAD no Whisper model.
    writeModel(folder / "ggml-tiny.bin", ModelRecipe{});
    // identify does not take a Whisper file for a VAD.
    EXPECT_EQ(SileroVad::identify(folder / "ggml-tiny.bin"), std::nullopt);
    std::filesystem::remove(folder / "spoiled.bin");
    // Once the spoiled file is removed, the folder holds one Whisper model and one VAD: the shelf
    // lists only the model, and vadModelFiles lists only the VAD.
    EXPECT_EQ(ModelShelf({folder.path}).models().size(), 1u);
    EXPECT_EQ(vadModelFiles({folder.path}), std::vector<std::filesystem::path>{good});
}

TEST(SileroVad, NewestVersionThenEarlierFolderIsTried)
{
    TemporaryFolder root;
    auto user = root / "user";
    auto system = root / "system";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(system);
    // user gets a 5.1.2 and a 6.2.0 file; system gets a 6.2.0 file and a text file that merely
    // contains the type string.
    writeToneVad(user / "ggml-silero-v5.1.2.bin", 5);
    writeToneVad(system / "vad.bin", 6);
    writeToneVad(user / "z.bin", 6);
    std::ofstream(system / "notes.txt") << "silero-16k";
    // Files are ordered by version, newest first, and equal versions keep folder order, so user's
    // z.bin comes before system's vad.bin. The text file is not listed.
    EXPECT_EQ(vadModelFiles({user, system}),
        (std::vector<std::filesystem::path>{user / "z.bin", system / "vad.bin", user / "ggml-silero-v5.1.2.bin"}));
}

TEST(SpeechSegments, FollowProbabilitiesWithHysteresisAndMinimumDurations)
{
    // One value per 32 ms window; h: speech (0.9), m: between the thresholds
    // (0.4), l: silence (0.1).
    auto probabilities = [](const std::string& windows) {
        std::vector<float> values;
        for (char window : windows)
            values.push_back(window == 'h' ? 0.9f : window == 'm' ? 0.4f : 0.1f);
        return values;
    };
    struct Case {
        const char* name;
        std::string windows;
        std::vector<SpeechSegment> expected;
    };
    // Windows are 512 samples, and each segment is padded by 480. Ten h windows from window 4 give
    // 4 x 512 - 480 = 1568 to 14 x 512 + 480 = 7648. Seven windows (224 ms) are too short. Three l
    // windows (96 ms) do not end speech, six (192 ms) are merged, and eight (256 ms) split the
    // segment.
    const Case cases[] = {
        {"silence", "llllllllllllllllllll", {}},
        {"speech in the middle, padded 30 ms", "llllhhhhhhhhhhllllllll", {{4 * 512 - 480, 14 * 512 + 480}}},
        {"250 ms or less is no speech", "llllhhhhhhhllllllll", {}},
        {"between the thresholds speech goes on", "llllhhhhmmmmmmmmhhllllll", {{4 * 512 - 480, 18 * 512 + 480}}},
        {"a pause under 100 ms goes on", "llllhhhhhhlllhhhhhhlllllll", {{4 * 512 - 480, 19 * 512 + 480}}},
        {"pauses under 200 ms are merged", "hhhhhhhhhhllllllhhhhhhhhhhlllll", {{0, 26 * 512 + 480}}},
        {"pauses of 200 ms part", "hhhhhhhhhhllllllllhhhhhhhhhhllllll",
            {{0, 10 * 512 + 480}, {18 * 512 - 480, 28 * 512 + 480}}},
        {"speech to the end, cut at the audio's end", "llllllllhhhhhhhhhh", {{8 * 512 - 480, 18 * 512 - 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = probabilities(c.windows);
        // Each case's audio ends 100 samples before its last window does, so a segment that
        // reaches the end is cut to the audio length.
        int64_t samples = static_cast<int64_t>(values.size()) * 512 - 100;
        EXPECT_EQ(speechSegments(values, samples), c.expected);
    }

    // Each sample holds its own index, so the joined values show which samples were taken.
    std::vector<float> samples(40000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i);
    // The third segment starts 5 samples before the end of the 40000 and is clipped to those 5.
    auto joined = joinSegments(samples, {{100, 5000}, {20000, 39990}, {39995, 50000}});
    // 4900 + 1600 of overlap + 1600 of silence, 19990 + 1600 of overlap
    // clipped to the audio + 1600 of silence, then 5.
    ASSERT_EQ(joined.size(), 4900u + 1600 + 1600 + 20000 + 1600 + 5);
    EXPECT_EQ(joined[0], 100.0f);
    // 6499 is the last kept sample of the first part (100 + 6499 = 6599). 6500 begins 1600 zeros,
    // and 8100 begins the second segment.
    EXPECT_EQ(joined[6499], 6599.0f);
    EXPECT_EQ(joined[6500], 0.0f);
    EXPECT_EQ(joined[8100], 20000.0f);
}

TEST(SileroVad, HearsTheToneAndOnlyTheTone)
{
    TemporaryFolder folder;
    writeToneVad(folder / "vad.bin");
    auto vad = SileroVad::load(folder / "vad.bin");
    auto samples = pattern({1.0, 1.0, 1.0});
    auto probabilities = vad->speechProbabilities(samples);
    // 3 s is 48000 samples, or 93.75 windows of 512, so there are 94 windows and the last is
    // partial.
    ASSERT_EQ(probabilities.size(), 94u);
    for (size_t i = 0; i < probabilities.size(); ++i) {
        // Windows 31 and 62 straddle the tone's start at 16000 and its end at 32000, and 93 is the
        // partial one; those windows are not checked.
        bool boundary = i == 31 || i == 62 || i == 93;
        bool inside = i > 31 && i < 62;
        if (!boundary)
            EXPECT_EQ(probabilities[i] > 0.9f, inside) << "window " << i << ": " << probabilities[i];
    }
    auto segments = speechSegments(probabilities, static_cast<int64_t>(samples.size()));
    ASSERT_EQ(segments.size(), 1u);
    // A segment is known only to within a window, hence the 512 tolerance around the 480-sample
    // padding.
    EXPECT_NEAR(segments[0].start, 16000 - 480, 512);
    EXPECT_NEAR(segments[0].end, 32000 + 480, 512);
    // About 16000 samples of tone plus 2 x 480 of padding.
    EXPECT_NEAR(static_cast<double>(speechToTranscribe(samples, vad.get()).size()), 16960.0, 1024.0);
    // pattern({3.0}) is 3 s of silence only, since the first length is silent.
    EXPECT_TRUE(speechToTranscribe(pattern({3.0}), vad.get()).empty());
    // The state starts afresh each call.
    EXPECT_EQ(vad->speechProbabilities(samples), probabilities);
}

TEST(SileroVad, ChoosesWhatTheTranscriberHears)
{
    TemporaryFolder root;
    auto folder = root / "models";
    std::filesystem::create_directories(folder);
    writeModel(folder / "ggml-tiny.bin", sayingModel({wordToken(" Olá"), wordToken(" mundo")}));
    WhisperAnalysis service({folder});
    // The model says its words once a window of 0.16 s: how often it does
    // tells how much audio it heard.
    auto windowsHeard = [&](const std::vector<float>& samples) -> int {
        auto buffer = makePcmFloatBuffer(samples, sampleRate);
        auto outcome = transcribeWithSpeechTranscriber(service, *buffer, "pt-BR", {});
        EXPECT_EQ(outcome.kind, AnalyzerOutcome::Kind::text);
        int count = 0;
        for (size_t at = outcome.value.find("Olá mundo"); at != std::string::npos; at = outcome.value.find("Olá mundo", at + 1))
            ++count;
        return outcome.value.empty() ? 0 : count;
    };
    // Without a VAD only digital silence and tiny payloads are refused.
    EXPECT_EQ(windowsHeard(pattern({3.0})), 0);
    // 20 ms of silence and then 50 ms of tone, too short for the gate.
    EXPECT_EQ(windowsHeard(pattern({0.02, 0.05})), 0);
    // Without a VAD the whole 1.5 s is heard: 1.5 / 0.16 = 9.4, which gives ten windows.
    EXPECT_EQ(windowsHeard(pattern({0.5, 0.5, 0.5})), 10);

    writeToneVad(folder / "ggml-silero-v6.2.0.bin");
    // The VAD file is written after the service was created and is still found on request.
    auto vad = service.vadModel();
    ASSERT_NE(vad, nullptr);
    EXPECT_EQ(service.vadModel(), vad) << "loaded once";
    EXPECT_TRUE(service.skippedModels().empty()) << "a VAD file is no skipped model";
    // 0.5 s of tone and 60 ms of padding: four windows.
    EXPECT_EQ(windowsHeard(pattern({0.5, 0.5, 0.5})), 4);
    // Audible, but not speech to the VAD.
    auto hum = pattern({3.0});
    // A 60 Hz hum at 0.2 replaces the silence; it is loud enough for the gate but is not the tone
    // the VAD hears.
    for (size_t i = 0; i < hum.size(); ++i)
        hum[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 60.0 * static_cast<double>(i) / sampleRate));
    EXPECT_EQ(windowsHeard(hum), 0);
    EXPECT_TRUE(speechToTranscribe(hum, vad.get()).empty());

    // A replaced file is read again; a broken one is no VAD.
    std::filesystem::resize_file(folder / "ggml-silero-v6.2.0.bin", 500);
    EXPECT_EQ(service.vadModel(), nullptr);
    EXPECT_EQ(windowsHeard(pattern({0.5, 0.5, 0.5})), 10);
}

}
}

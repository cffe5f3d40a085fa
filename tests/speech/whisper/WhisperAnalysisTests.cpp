/*
 * Exercises the Whisper speech service against synthetic ggml model files written into fresh
 * temporary folders. Tests cover locale mapping, transcription and the model cache, fallback to
 * the system recognizer when a model cannot serve, and reloading or re-judging files when they
 * change. They also cover the debug list of skipped files, the rule for picking among installed
 * models, and the folders derived from XDG_DATA_HOME. Shelves gives each test its own user and
 * system folders, tone supplies audio, and base64 packs that audio for the JSON request path.
 */
#include "GeneratedModel.h"
#include "speech/AnalyzerBackend.h"
#include "speech/AudioPayload.h"
#include "speech/FakeSpeechRecognition.h"
#include "speech/SpeechMethods.h"
#include "speech/whisper/WhisperAnalysis.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tarvio::testing {
namespace {

using whisper::InstalledModel;
using whisper::WhisperAnalysis;

// Makes a 300 Hz sine at amplitude 0.3; the sample count is truncated, so 0.15 s at 48000 Hz gives
// 7200 samples and at 16000 Hz gives 2400.
std::vector<float> tone(double seconds, double rate)
{
    std::vector<float> samples(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 300.0 * i / rate));
    return samples;
}

// Encodes the raw float bytes in host byte order, so the receiver sees native 32-bit floats.
std::string base64(const std::vector<float>& samples)
{
    // Base64 output length is 4 per started group of 3 bytes: 2400 samples are 9600 bytes, so 3200
    // groups and 12800 characters.
    std::string text(4 * ((samples.size() * 4 + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(samples.data()),
        static_cast<int>(samples.size() * 4));
    return text;
}

// A user folder and a system folder, empty until a test fills them.
struct Shelves {
    // Declared before user and system because members are initialised in declaration order, and
    // both paths are built from root.
    TemporaryFolder root;
    std::filesystem::path user = root / "user";
    std::filesystem::path system = root / "system";
    Shelves()
    {
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(system);
    }
    // The service receives the user folder before the system folder.
    WhisperAnalysis service() { return WhisperAnalysis({user, system}); }
};

// Maps each word to its token and builds a small model that emits those tokens; the English-only
// cases pass a vocabulary of 51864 instead of the default 51865.
ModelRecipe saying(std::vector<std::string> words, int vocabularySize = 51865)
{
    std::vector<int> tokens;
    for (const auto& word : words)
        tokens.push_back(wordToken(word));
    ModelShape shape = smallShape();
    shape.vocabularySize = vocabularySize;
    return sayingModel(tokens, shape);
}

TEST(WhisperAnalysis, TranscribesInstalledLanguagesThroughTheBackEnd)
{
    Shelves shelves;
    writeModel(shelves.system / "ggml-tiny.bin", saying({" Olá", " mundo"}));
    auto service = shelves.service();
    // Region and case are dropped and both "_" and "-" separate the region, so "pt_BR" and "EN-us"
    // reduce to bare language codes.
    EXPECT_EQ(service.supportedLocale("pt_BR"), "pt");
    EXPECT_EQ(service.supportedLocale("EN-us"), "en");
    EXPECT_EQ(service.supportedLocale("xx-YY"), std::nullopt);
    EXPECT_EQ(service.supportedLocale(""), std::nullopt);
    // Codes that Whisper's list spells otherwise.
    for (auto [locale, language] : {std::pair{"nb-NO", "no"}, std::pair{"jv_ID", "jw"}, std::pair{"fil-PH", "tl"},
             std::pair{"iw-IL", "he"}, std::pair{"nn-NO", "nn"}, std::pair{"he", "he"}})
        EXPECT_EQ(service.supportedLocale(locale), language) << locale;
    // A single multilingual file makes all 99 languages installed.
    auto installed = service.installedLocales();
    EXPECT_EQ(installed.size(), 99u);
    EXPECT_EQ(installedTranscriberLocale(service, "pt-PT"), "pt");

    // 48 kHz input is converted to the model's rate; the text is trimmed.
    auto buffer = makePcmFloatBuffer(tone(0.15, 48000), 48000);
    // The second list is passed as hint words; the model's leading space before each token is
    // removed from the result.
    auto outcome = transcribeWithSpeechTranscriber(service, *buffer, "pt-BR", {"Tarvio", "Zé"});
    EXPECT_EQ(outcome.kind, AnalyzerOutcome::Kind::text);
    EXPECT_EQ(outcome.value, "Olá mundo");
    // The model stays loaded between requests.
    auto first = service.modelFor("pt");
    // Repeated lookups for the same language return the same loaded model.
    EXPECT_EQ(service.modelFor("pt"), first);

    FakeSpeechRecognition recognition;
    // With status 1 the fake recognizer is reported as authorized.
    recognition.status = 1;
    SpeechServices services{service, recognition};
    EXPECT_EQ(speechStatus(services, Json::object()),
        (Json{{"available", true}, {"backend", "speech_transcriber"}, {"authorization", "authorized"}}));
    Json request = {{"audioBase64", base64(tone(0.15, 16000))}, {"locale", "pt-BR"}};
    EXPECT_EQ(speechTranscribe(services, request), (Json{{"text", "Olá mundo"}, {"backend", "speech_transcriber"}}));
    // No recognition call means the JSON transcribe path was served entirely by the Whisper model.
    EXPECT_EQ(recognition.recognitions, 0);
}

// Whatever keeps a model from serving sends the request to the recognizer.
TEST(WhisperAnalysis, UnusableModelsGiveNoOutcome)
{
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> install;
        std::string locale;
    };
    // Writes a sound model first, then applies the damage to that same file.
    auto writeThen = [](std::function<void(const std::filesystem::path&)> damage) {
        return [damage](const std::filesystem::path& folder) {
            writeModel(folder / "ggml-tiny.bin", saying({" Olá"}));
            damage(folder / "ggml-tiny.bin");
        };
    };
    std::vector<Case> cases = {
        {"no model at all", [](const std::filesystem::path&) {}, "pt-BR"},
        {"truncated", writeThen([](auto path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2); }), "pt-BR"},
        {"corrupt header", writeThen([](auto path) { std::filesystem::resize_file(path, 0); std::ofstream out(path); out << "not a model at all"; }), "pt-BR"},
        {"not a .bin", [](auto folder) { writeModel(folder / "ggml-tiny.gguf", saying({" Olá"})); }, "pt-BR"},
        {"English-only model, Portuguese asked", [](auto folder) { writeModel(folder / "ggml-tiny.en.bin", saying({" hello"}, 51864)); }, "pt-BR"},
        {"a language no model knows", [](auto folder) { writeModel(folder / "ggml-tiny.bin", saying({" Olá"})); }, "tlh"},
        {"one NaN weight", [](auto folder) {
            // The NaN is added on top of the recipe's own adjustment, which is still run first so
            // the rest of the model stays as generated.
            auto recipe = saying({" Olá"});
            recipe.adjust = [inner = recipe.adjust](GeneratedTensor& tensor) {
                inner(tensor);
                if (tensor.name == "encoder.blocks.0.attn.value.weight")
                    tensor.values[3] = NAN;
            };
            writeModel(folder / "ggml-tiny.bin", recipe);
        }, "pt-BR"},
    };
    // Each case gets fresh folders and a fresh service, so no cached model or refusal carries over
    // between cases; files go into the user folder.
    for (const auto& testCase : cases) {
        Shelves shelves;
        testCase.install(shelves.user);
        auto service = shelves.service();
        auto buffer = makePcmFloatBuffer(tone(0.15, 16000), 16000);
        auto outcome = transcribeWithSpeechTranscriber(service, *buffer, testCase.locale, {});
        // An unusable model yields no outcome rather than an error, which lets the caller fall
        // back.
        EXPECT_EQ(outcome.kind, AnalyzerOutcome::Kind::none) << testCase.name;

        FakeSpeechRecognition recognition;
        // The fake recognizer serves the asked locale on device, so the fallback is available and
        // answers with its fixed text "ok".
        recognition.servedLocales = recognition.onDeviceLocales = {testCase.locale};
        SpeechServices services{service, recognition};
        EXPECT_EQ(speechStatus(services, Json{{"locale", testCase.locale}}),
            (Json{{"available", true}, {"backend", "sf_speech_recognizer"}, {"authorization", "authorized"}}))
            << testCase.name;
        Json request = {{"audioBase64", base64(tone(0.15, 16000))}, {"locale", testCase.locale}};
        EXPECT_EQ(speechTranscribe(services, request), (Json{{"text", "ok"}, {"backend", "sf_speech_recognizer"}}))
            << testCase.name;
    }
}

TEST(WhisperAnalysis, EnglishOnlyModelServesEnglish)
{
    Shelves shelves;
    // The ".en" name together with the 51864 vocabulary makes the file count as English-only.
    writeModel(shelves.user / "ggml-tiny.en.bin", saying({" hello", " world"}, 51864));
    auto service = shelves.service();
    EXPECT_EQ(service.installedLocales(), (std::vector<std::string>{"en"}));
    auto buffer = makePcmFloatBuffer(tone(0.15, 16000), 16000);
    auto outcome = transcribeWithSpeechTranscriber(service, *buffer, "en-US", {});
    EXPECT_EQ(outcome.value, "hello world");
}

// A model is its file's content: a file replaced by copying over it or by
// renaming another into place is loaded afresh at the next request.
TEST(WhisperAnalysis, ReplacedModelFileIsLoadedAgain)
{
    Shelves shelves;
    auto path = shelves.user / "ggml-base.bin";
    writeModel(path, saying({" Olá"}));
    auto service = shelves.service();
    // Each call builds a new buffer and goes through the service again, so the answer shows which
    // file content is loaded now.
    auto transcribe = [&] {
        auto buffer = makePcmFloatBuffer(tone(0.15, 16000), 16000);
        return transcribeWithSpeechTranscriber(service, *buffer, "pt-BR", {}).value;
    };
    EXPECT_EQ(transcribe(), "Olá");

    // Same size, same inode, new content.
    writeModel(shelves.root / "other.bin", saying({" Zé"}));
    // Overwriting keeps the file's identity, while the rename below swaps in a different file;
    // both must be picked up.
    std::filesystem::copy_file(shelves.root / "other.bin", path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(transcribe(), "Zé");

    writeModel(shelves.root / "third.bin", saying({" mundo"}));
    std::filesystem::rename(shelves.root / "third.bin", path);
    EXPECT_EQ(transcribe(), "mundo");
}

// A refused file is judged once per version: changed back to a sound file
// behind the same version it stays refused, and once its version changes it
// is judged again.
TEST(WhisperAnalysis, RefusalIsRememberedForThatVersionOfTheFile)
{
    Shelves shelves;
    auto path = shelves.user / "ggml-tiny.bin";
    writeModel(path, saying({" Olá"}));
    // Overwrites the 32-bit value at byte offset 20 in host byte order; the test treats it as the
    // audio layer count.
    auto restore = [&](int32_t layers) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file.write(reinterpret_cast<const char*>(&layers), sizeof layers);
    };
    // An absurd layer count makes the header invalid; the modification time is saved so it can be
    // restored after the repair.
    restore(4000000);
    auto stamp = std::filesystem::last_write_time(path);
    auto service = shelves.service();
    EXPECT_TRUE(service.installedLocales().empty());
    auto skipped = service.skippedModels();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].first, path.string());
    EXPECT_EQ(skipped[0].second, "cabeçalho do modelo inválido");

    // The file is sound again, but with the old modification time put back the cached refusal
    // still applies.
    restore(1);
    std::filesystem::last_write_time(path, stamp);
    EXPECT_TRUE(service.installedLocales().empty());

    // Moving the time forward one second counts as a new version, so the file is read again and
    // the refusal disappears.
    std::filesystem::last_write_time(path, stamp + std::chrono::seconds(1));
    EXPECT_EQ(service.installedLocales().size(), 99u);
    EXPECT_TRUE(service.skippedModels().empty());
}

// Files of kinds the engine does not read are passed over; "debug" names
// each with why.
TEST(WhisperAnalysis, StatusWithDebugNamesFilesPassedOver)
{
    Shelves shelves;
    writeModel(shelves.user / "ggml-base.bin", saying({" Olá"}));
    ModelRecipe fourBit = saying({" Olá"});
    // Tensor kind 2 is reported as q4_0, a kind the engine refuses.
    fourBit.kind = static_cast<whisper::TensorKind>(2);
    writeModel(shelves.user / "ggml-base-q4_0.bin", fourBit);
    // A plain text file in the system folder is refused as not ggml.
    std::ofstream(shelves.system / "ggml-tiny.bin") << "not a model";
    auto service = shelves.service();
    FakeSpeechRecognition recognition;
    recognition.servedLocales = recognition.onDeviceLocales = {"pt-BR"};
    SpeechServices services{service, recognition};

    Json plain = {{"available", true}, {"backend", "speech_transcriber"}, {"authorization", "authorized"}};
    // Without "debug" the status has no skippedModels key, even though two files were skipped.
    EXPECT_EQ(speechStatus(services, Json::object()), plain);
    Json debug = plain;
    // User-folder entries come before system-folder entries, and the sound base model is not
    // listed.
    debug["skippedModels"] = Json::array({
        {{"file", (shelves.user / "ggml-base-q4_0.bin").string()}, {"reason", "tipo de tensor não suportado: q4_0"}},
        {{"file", (shelves.system / "ggml-tiny.bin").string()}, {"reason", "não é um modelo ggml"}},
    });
    EXPECT_EQ(speechStatus(services, Json{{"debug", true}}), debug);

    // With no usable model the recognizer answers, and the list stays.
    std::filesystem::remove(shelves.user / "ggml-base.bin");
    // Once no usable model remains, the recognizer becomes the backend for pt-BR, while the
    // skipped list still reports both refused files.
    auto answer = speechStatus(services, Json{{"debug", true}, {"locale", "pt-BR"}});
    EXPECT_EQ(answer["backend"], "sf_speech_recognizer");
    EXPECT_EQ(answer["skippedModels"], debug["skippedModels"]);
}

TEST(ModelShelf, PickRulePrefersTheLargestFastModel)
{
    // Builds an entry directly, without any file; multilingual entries know "en" and "pt",
    // English-only ones only "en", and folder 0 is the user folder.
    auto model = [](std::string name, int layers, bool multilingual, uint64_t bytes, size_t folder = 0) {
        InstalledModel entry;
        entry.path = name;
        entry.audioLayers = layers;
        entry.multilingual = multilingual;
        entry.languages = multilingual ? std::vector<std::string>{"en", "pt"} : std::vector<std::string>{"en"};
        entry.bytes = bytes;
        entry.folder = folder;
        return entry;
    };
    struct Case {
        std::string name;
        std::vector<InstalledModel> models;
        std::string language;
        std::string expected;
    };
    // Together these cases fix the order: 6 layers beat both 4 and 12, and 12 beats 32. At equal
    // layers an English-only model wins for English, more bytes win, and folder 0 wins over folder
    // 1.
    std::vector<Case> cases = {
        {"base over tiny", {model("tiny", 4, true, 75), model("base", 6, true, 142)}, "pt", "base"},
        {"base over small", {model("small", 12, true, 466), model("base", 6, true, 142)}, "pt", "base"},
        {"small over large when none is fast", {model("large", 32, true, 3000), model("small", 12, true, 466)}, "pt", "small"},
        {"English-only for English", {model("base", 6, true, 142), model("base.en", 6, false, 142)}, "en", "base.en"},
        {"English-only never for Portuguese", {model("base.en", 6, false, 142), model("tiny", 4, true, 75)}, "pt", "tiny"},
        {"less quantized first", {model("base-q5_1", 6, true, 57), model("base", 6, true, 142)}, "pt", "base"},
        {"user folder over system folder", {model("system", 6, true, 142, 1), model("user", 6, true, 142, 0)}, "pt", "user"},
    };
    for (const auto& testCase : cases) {
        auto picked = whisper::pickModel(testCase.models, testCase.language);
        ASSERT_TRUE(picked) << testCase.name;
        EXPECT_EQ(picked->path, testCase.expected) << testCase.name;
    }
    // With only an English-only model, Portuguese gets no pick at all.
    EXPECT_FALSE(whisper::pickModel({model("base.en", 6, false, 142)}, "pt"));
}

TEST(ModelShelf, FoldersFollowXdgDataHome)
{
    // The value is copied into a string because the pointer returned by getenv may not survive the
    // setenv call below.
    auto saved = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/tmp/data", 1);
    // The user folder is built under XDG_DATA_HOME and comes first; the system folder is fixed.
    EXPECT_EQ(whisper::standardModelFolders(),
        (std::vector<std::filesystem::path>{"/tmp/data/tarvio-helper/whisper", "/usr/share/tarvio-helper/whisper"}));
    // Puts the environment back as it was, unsetting the variable if it was not set before.
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

}
}

/*
 * Tests transcribeWithSpeechTranscriber and its locale helpers against FakeSpeechAnalysis, whose
 * fields set the service's availability, supported locale pairs, installed models, results,
 * preferred format and errors. The fake also records what the code did: sessions opened, session
 * locale, input rates and frames, the context, and child cancellation. Each case configures a
 * fresh fake, runs a 4800-frame constant buffer through it, and checks the outcome kind and value.
 * The cases cover locale matching, the joining of final results, one-time format conversion, the
 * vocabulary context, and failures.
 */
#include "FakeSpeechAnalysis.h"
#include "speech/AnalyzerBackend.h"
#include "speech/AudioPayload.h"

#include <gtest/gtest.h>

using namespace tarvio;
using tarvio::testing::FakeSpeechAnalysis;
using Kind = AnalyzerOutcome::Kind;

namespace {

AnalyzerOutcome run(FakeSpeechAnalysis& service, const std::vector<std::string>& vocabulary = {},
    double rate = 16000, const std::string& locale = "pt-BR")
{
    // 4800 frames at 0.1: 0.3 s at 16 kHz, or 0.1 s at 48 kHz.
    auto buffer = makePcmFloatBuffer(std::vector<float>(4800, 0.1f), rate);
    return transcribeWithSpeechTranscriber(service, *buffer, locale, vocabulary);
}

}

TEST(AnalyzerBackendTest, NormalizedLocaleIdentifiers)
{
    // Case is lowered and underscores become hyphens; an empty identifier stays empty.
    EXPECT_EQ(normalizedLocaleId("pt_BR"), "pt-br");
    EXPECT_EQ(normalizedLocaleId("EN-us"), "en-us");
    EXPECT_EQ(normalizedLocaleId(""), "");
}

TEST(AnalyzerBackendTest, MissingServiceLocaleOrModelGivesNoOutcome)
{
    struct Case {
        std::string name;
        bool available;
        std::vector<std::pair<std::string, std::string>> supported;
        std::vector<std::string> installed;
        Kind expected;
    };
    // The first member of a supported pair is matched against "pt-BR", and the second is the
    // locale the session and the installed check use. A case that yields none must also open no
    // session.
    std::vector<Case> cases = {
        {"service unavailable", false, {{"pt-BR", "pt_BR"}}, {"pt_BR"}, Kind::none},
        {"no supported equivalent", true, {}, {"pt_BR"}, Kind::none},
        {"model not installed", true, {{"pt-BR", "pt_BR"}}, {"en_US", "pt_PT"}, Kind::none},
        {"installed, other case and separator", true, {{"pt-BR", "pt-BR"}}, {"en_US", "PT_br"}, Kind::text},
    };
    for (const auto& testCase : cases) {
        FakeSpeechAnalysis service;
        service.available = testCase.available;
        service.supported = testCase.supported;
        service.installed = testCase.installed;
        AnalyzerOutcome outcome = run(service);
        EXPECT_EQ(outcome.kind, testCase.expected) << testCase.name;
        EXPECT_EQ(service.sessions, testCase.expected == Kind::none ? 0 : 1) << testCase.name;
    }
}

TEST(AnalyzerBackendTest, ModelCheckReturnsTheSupportedLocale)
{
    FakeSpeechAnalysis service;
    service.supported = {{"pt-BR", "pt_BR"}};
    service.installed = {"pt-br"};
    // The result is the supported pair's second member; "en-US" has no pair, so the result is
    // nullopt.
    EXPECT_EQ(installedTranscriberLocale(service, "pt-BR"), "pt_BR");
    EXPECT_EQ(installedTranscriberLocale(service, "en-US"), std::nullopt);
    run(service);
    EXPECT_EQ(service.sessionLocale, "pt_BR");
}

TEST(AnalyzerBackendTest, FinalResultsAreJoinedAsTheyAreThenTrimmed)
{
    struct Case {
        std::vector<TranscriptionResult> results;
        std::string text;
    };
    // Only results flagged true are kept, concatenated without separators and then trimmed:
    // "abrir" + " agenda " gives "abrir agenda". With no final result the text is empty but the
    // kind is still text.
    std::vector<Case> cases = {
        {{{"abrir", true}, {"xx", false}, {" agenda ", true}}, "abrir agenda"},
        {{{"meio", false}, {"fim", false}}, ""},
        {{}, ""},
        {{{"a", true}, {"b", true}}, "ab"},
    };
    for (const auto& [results, text] : cases) {
        FakeSpeechAnalysis service;
        service.results = results;
        AnalyzerOutcome outcome = run(service);
        EXPECT_EQ(outcome.kind, Kind::text);
        EXPECT_EQ(outcome.value, text);
    }
}

TEST(AnalyzerBackendTest, AudioIsConvertedOnceToTheAnalyzersFormat)
{
    FakeSpeechAnalysis service;
    // 4800 frames at 48 kHz become 1600 at 16 kHz; ±2 frames allow for the resampler's rounding.
    run(service, {}, 48000);
    ASSERT_EQ(service.inputRates.size(), 1u);
    EXPECT_EQ(service.inputRates[0], 16000);
    EXPECT_NEAR(service.inputFrames[0], 1600, 2);

    // No preferred format: the buffer goes as it is.
    FakeSpeechAnalysis unconverted;
    unconverted.bestFormat = std::nullopt;
    run(unconverted, {}, 48000);
    ASSERT_EQ(unconverted.inputRates.size(), 1u);
    EXPECT_EQ(unconverted.inputRates[0], 48000);
    EXPECT_EQ(unconverted.inputFrames[0], 4800u);

    // A buffer handed over becomes the converted audio, or stays as it is.
    for (bool converting : {true, false}) {
        FakeSpeechAnalysis owning;
        if (!converting)
            owning.bestFormat = std::nullopt;
        auto buffer = makePcmFloatBuffer(std::vector<float>(4800, 0.1f), 48000);
        const audio::PcmBuffer* original = buffer.get();
        EXPECT_EQ(transcribeWithSpeechTranscriber(owning, buffer, "pt-BR", {}).kind, Kind::text);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer.get() == original, !converting);
        EXPECT_EQ(buffer->format().sampleRate(), converting ? 16000 : 48000);
        ASSERT_EQ(owning.inputFrames.size(), 1u);
        EXPECT_EQ(buffer->frameLength(), owning.inputFrames[0]);
    }
}

TEST(AnalyzerBackendTest, VocabularyBecomesOneGeneralEntryOnlyWhenNotEmpty)
{
    FakeSpeechAnalysis service;
    // Non-empty vocabulary becomes one general entry; an empty one still creates a context, but
    // with that entry left unset.
    run(service, {"um", "dois", "três"});
    ASSERT_TRUE(service.context);
    EXPECT_EQ(service.context->generalContextualStrings, (std::vector<std::string>{"um", "dois", "três"}));
    run(service, {});
    ASSERT_TRUE(service.context);
    EXPECT_FALSE(service.context->generalContextualStrings);
}

TEST(AnalyzerBackendTest, FailuresInsideTheRunAreReportedAsFailures)
{
    FakeSpeechAnalysis finalizing;
    finalizing.finalizeError = "análise interrompida";
    AnalyzerOutcome outcome = run(finalizing);
    EXPECT_EQ(outcome.kind, Kind::failure);
    EXPECT_EQ(outcome.value, "análise interrompida");
    // The child was cancelled and had ended before the outcome came back.
    EXPECT_TRUE(finalizing.childCancelled);

    FakeSpeechAnalysis iterating;
    iterating.resultsError = "resultados perdidos";
    outcome = run(iterating);
    EXPECT_EQ(outcome.kind, Kind::failure);
    EXPECT_EQ(outcome.value, "resultados perdidos");

    // A conversion the platform refuses (far too many frames to upsample).
    FakeSpeechAnalysis converting;
    // 100 000 frames at 1 Hz upsampled to 1e9 Hz would need about 1e14 frames, so the conversion
    // fails before the service receives any input.
    converting.bestFormat = audio::AudioFormat::makeFloat(1e9, 1);
    auto buffer = makePcmFloatBuffer(std::vector<float>(100000, 0.0f), 1);
    outcome = transcribeWithSpeechTranscriber(converting, *buffer, "pt-BR", {});
    EXPECT_EQ(outcome.kind, Kind::failure);
    EXPECT_EQ(outcome.value, "falha ao alocar buffer convertido");
    EXPECT_TRUE(converting.inputRates.empty());
}

/*
 * Checks the Base64 decoder and the path that turns a JSON params object into audio. The path
 * decodes audioBase64 into little-endian float samples, reads sampleRate, wraps them in a mono
 * float PCM buffer, resamples that with convertBuffer and hands it out in slices with SlicedInput.
 * The helpers below encode with OpenSSL as an independent reference and catch HelperError, so each
 * test can compare a failure's code and message. Across the tests, malformed input gives
 * invalid_params, and a buffer, converter or allocation that cannot be made gives internal.
 */
#include "channel/HelperError.h"
#include "speech/AudioPayload.h"
#include "speech/Base64.h"

#include <cmath>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>

using namespace tarvio;

namespace {

std::string encode(const std::string& bytes)
{
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, so 5
    // bytes need 4 * ((5 + 2) / 3) + 1 = 9 characters; the resize then drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::optional<std::string> decode(const std::string& text)
{
    // The size is computed first so the decoder can write straight into a string of exactly that
    // length; a missing size means the text was refused before any buffer was made.
    auto size = base64DecodedSize(text);
    if (!size)
        return std::nullopt;
    std::string bytes(*size, '\0');
    if (!decodeBase64Into(text, reinterpret_cast<std::byte*>(bytes.data())))
        return std::nullopt;
    return bytes;
}

// Returns the HelperError that decodeAudioPayload throws; an empty code and message mean nothing
// was thrown, and no expected error compares equal to that.
HelperError payloadError(const Json& params)
{
    try {
        decodeAudioPayload(params);
    } catch (const HelperError& error) {
        return error;
    }
    return {"", ""};
}

// Takes params by value because decodeAudioBuffer changes them: the buffer test expects
// audioBase64 to be gone afterwards.
HelperError bufferError(Json params)
{
    try {
        decodeAudioBuffer(params);
    } catch (const HelperError& error) {
        return error;
    }
    return {"", ""};
}

}

// Random bytes of every length from 0 to 40 cover all three remainders mod 3, and so every padding
// shape. Each encoding must round-trip. Then every position is overwritten with every byte outside
// the alphabet, and each result must be refused. The fixed seed makes failures reproducible.
TEST(Base64Test, RoundTripsEveryLengthAndRefusesEveryForeignCharacterAnywhere)
{
    std::mt19937 random(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t length = 0; length <= 40; ++length) {
        std::string bytes(length, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        std::string text = encode(bytes);
        ASSERT_EQ(decode(text), bytes) << text;
        for (size_t position = 0; position < text.size(); ++position) {
            for (int character = 0; character < 256; ++character) {
                bool allowed = alphabet.find(static_cast<char>(character)) != std::string::npos;
                // Padding is allowed where the encoder put it.
                if (allowed || text[position] == '=' || character == '=')
                    continue;
                std::string broken = text;
                broken[position] = static_cast<char>(character);
                ASSERT_FALSE(decode(broken)) << "byte " << character << " at " << position << " of " << text;
            }
        }
    }
}

TEST(Base64Test, RefusesMalformedShapes)
{
    // Refused: missing or extra padding, padding before data, data after padding, whitespace
    // anywhere (a trailing newline included), and the URL-safe characters - and _.
    for (std::string text : {"YQ", "YQ=", "YQ===", "Y===", "=YQ=", "Y=Q=", "YQ==YQ==", "YQ== ", " YQ==", "YQ==\n",
             "YWJj\nYWJj", "YW Jj", "YW-j", "YW_j"}) {
        EXPECT_FALSE(decode(text)) << text;
    }
    EXPECT_EQ(decode("YQ=="), "a");
    EXPECT_EQ(decode("YWI="), "ab");
    EXPECT_EQ(decode("YWJj"), "abc");
    EXPECT_EQ(decode(""), "");
}

TEST(AudioPayloadTest, RefusesBadPayloadsWithTheirMessages)
{
    struct Case {
        Json params;
        std::string message;
    };
    const std::string badText = "audioBase64 inválido";
    const std::string badLength = "áudio Float32 inválido";
    // Missing, non-string, empty, null or malformed audioBase64 gives the text message.
    // Well-formed Base64 of 3, 6 or 1 bytes, none a multiple of 4, gives the Float32 length
    // message instead.
    std::vector<Case> cases = {
        {Json::object(), badText},
        {{{"audioBase64", 12}}, badText},
        {{{"audioBase64", ""}}, badText},
        {{{"audioBase64", nullptr}}, badText},
        {{{"audioBase64", "AACAPw==\n"}}, badText},
        {{{"audioBase64", "AACA Pw=="}}, badText},
        {{{"audioBase64", "AACAPw"}}, badText},
        {{{"audioBase64", "-_-_"}}, badText},
        {{{"audioBase64", encode("abc")}}, badLength},
        {{{"audioBase64", encode("abcdef")}}, badLength},
        {{{"audioBase64", encode("a")}}, badLength},
    };
    for (const auto& [params, message] : cases) {
        // Both entry points must refuse each case with the same code and message.
        for (const HelperError& error : {payloadError(params), bufferError(params)}) {
            EXPECT_EQ(error.code, "invalid_params") << params.dump();
            EXPECT_EQ(error.message, message) << params.dump();
        }
    }
}

TEST(AudioPayloadTest, BufferHoldsTheSamplesAtTheRateAndTheTextIsReleased)
{
    // Three little-endian floats, 1.0, -1.0 and 0.5, as the asserts below expect.
    std::string bytes("\x00\x00\x80\x3F\x00\x00\x80\xBF\x00\x00\x00\x3F", 12);
    Json params = {{"audioBase64", encode(bytes)}, {"sampleRate", 48000}, {"locale", "pt-BR"}};
    auto buffer = decodeAudioBuffer(params);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format(), *audio::AudioFormat::makeFloat(48000, 1));
    ASSERT_EQ(buffer->frameLength(), 3u);
    EXPECT_EQ(std::vector<float>(buffer->floatChannel(0), buffer->floatChannel(0) + 3),
        (std::vector<float>{1.0f, -1.0f, 0.5f}));
    // After decoding, params no longer hold audioBase64, so the text is not kept next to the
    // samples; the other keys stay untouched.
    EXPECT_EQ(params, (Json{{"sampleRate", 48000}, {"locale", "pt-BR"}}));

    // A rate no buffer takes fails after the payload's own faults.
    for (Json rate : {Json(0), Json(-8000), Json(false), Json(2e9)}) {
        HelperError error = bufferError({{"audioBase64", encode(bytes)}, {"sampleRate", rate}});
        EXPECT_EQ(error.code, "internal") << rate;
        EXPECT_EQ(error.message, "falha ao criar buffer de áudio") << rate;
        EXPECT_EQ(bufferError({{"audioBase64", "AACA"}, {"sampleRate", rate}}).message, "áudio Float32 inválido");
    }
}

TEST(AudioPayloadTest, AudioBeyondTheLimitIsRefusedFromItsLengthAlone)
{
    // At 2 Hz the limit is 600 samples.
    const std::string limit(600 * 4, '\0');
    // 600 samples at 2 Hz is exactly 300 s, so the limit is inclusive.
    EXPECT_EQ(decodeAudioPayload({{"audioBase64", encode(limit)}, {"sampleRate", 2}}).samples.size(), 600u);
    struct Case {
        std::string base64;
        Json rate;
    };
    // One float over the limit is refused at an integer or a double rate. So are 3600 non-Base64
    // characters, which would be 2700 bytes or 675 samples and are judged by length before any
    // character is checked. So is a single sample at 1e-9 Hz.
    const std::vector<Case> overlong = {
        {encode(limit + std::string(4, '\0')), 2},
        {encode(limit + std::string(4, '\0')), 2.0},
        // Not even valid Base64: nothing of it is decoded.
        {std::string(4 * 900, '*'), 2},
        {encode(std::string(4, '\0')), 1e-9},
    };
    for (const auto& [base64, rate] : overlong) {
        HelperError error = payloadError({{"audioBase64", base64}, {"sampleRate", rate}});
        EXPECT_EQ(error.code, "invalid_params") << rate;
        EXPECT_EQ(error.message, "áudio longo demais para reconhecimento (máximo de 300 s)") << rate;
    }
    // Rates that are not positive numbers are no length to measure against.
    for (Json rate : {Json(0), Json(-8000), Json(false)})
        EXPECT_EQ(decodeAudioPayload({{"audioBase64", encode(limit)}, {"sampleRate", rate}}).samples.size(), 600u);
}

TEST(AudioPayloadTest, SamplesAreLittleEndianFloatsTakenAsTheyAre)
{
    // The last two patterns are a NaN and an infinity; they pass through unchanged, neither
    // rejected nor clamped.
    std::string bytes("\x00\x00\x80\x3F\x00\x00\x80\xBF\x00\x00\xC0\x7F\x00\x00\x80\x7F", 16);
    AudioPayload payload = decodeAudioPayload({{"audioBase64", encode(bytes)}});
    ASSERT_EQ(payload.samples.size(), 4u);
    EXPECT_EQ(payload.samples[0], 1.0f);
    EXPECT_EQ(payload.samples[1], -1.0f);
    EXPECT_TRUE(std::isnan(payload.samples[2]));
    EXPECT_TRUE(std::isinf(payload.samples[3]));
}

TEST(AudioPayloadTest, SampleRateIsAnyNumberOrBooleanElse16000)
{
    struct Case {
        Json rate;
        double expected;
    };
    // Integers and doubles count as numbers, booleans as 1 and 0, and negatives are kept. Strings,
    // null and arrays fall back to 16000. 2^53 + 1 comes out as 2^53, so the rate is held as a
    // double.
    std::vector<Case> cases = {
        {48000, 48000.0},
        {48000.0, 48000.0},
        {2.5, 2.5},
        {true, 1.0},
        {false, 0.0},
        {-8000, -8000.0},
        {"48000", 16000.0},
        {nullptr, 16000.0},
        {Json::array({48000}), 16000.0},
        {Json(int64_t(9007199254740993)), 9007199254740992.0},
    };
    for (const auto& [rate, expected] : cases) {
        Json params = {{"audioBase64", "AACAPw=="}, {"sampleRate", rate}};
        EXPECT_EQ(decodeAudioPayload(params).sampleRate, expected) << rate.dump();
    }
    EXPECT_EQ(decodeAudioPayload({{"audioBase64", "AACAPw=="}}).sampleRate, 16000.0);
}

TEST(PcmFloatBufferTest, HoldsTheSamplesAtTheRate)
{
    // Capacity equals length: the buffer is sized to the samples exactly.
    auto buffer = makePcmFloatBuffer({0.5f, -0.25f, 1.0f}, 22050);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format(), *audio::AudioFormat::makeFloat(22050, 1));
    EXPECT_EQ(buffer->frameLength(), 3u);
    EXPECT_EQ(buffer->frameCapacity(), 3u);
    EXPECT_EQ(buffer->floatChannel(0)[1], -0.25f);
}

TEST(PcmFloatBufferTest, RefusesEmptyAudioAndImpossibleRates)
{
    try {
        makePcmFloatBuffer({}, 16000);
        FAIL();
    } catch (const HelperError& error) {
        EXPECT_EQ(error.code, "invalid_params");
        EXPECT_EQ(error.message, "áudio vazio");
    }
    // Empty audio is a params fault, but a zero, negative or NaN rate is internal, because the
    // buffer itself cannot be made.
    for (double rate : {0.0, -16000.0, std::nan("")}) {
        try {
            makePcmFloatBuffer({1.0f}, rate);
            FAIL() << rate;
        } catch (const HelperError& error) {
            EXPECT_EQ(error.code, "internal");
            EXPECT_EQ(error.message, "falha ao criar buffer de áudio");
        }
    }
}

TEST(ConvertBufferTest, CapacityIsTheRatioTimesTheFramesPlusHeadroom)
{
    struct Case {
        double from, to;
        uint32_t frames;
        std::optional<uint32_t> capacity;
    };
    // The cases fit the whole part of frames * to / from plus 128. For 100 frames from 48000 to
    // 16000, 33.3 becomes 33 and gives 161. For 1 Hz to 16000 over 300000 frames, 4.8e9 exceeds
    // uint32 and gives nullopt.
    std::vector<Case> cases = {
        {48000, 16000, 100, 161},
        {48000, 16000, 48000, 16128},
        {8000, 16000, 100, 328},
        {44100, 16000, 0, 128},
        {1, 16000, 300000, std::nullopt},
    };
    for (const auto& [from, to, frames, capacity] : cases)
        EXPECT_EQ(convertedCapacity(from, to, frames), capacity) << from << " " << frames;
}

TEST(ConvertBufferTest, SameFormatGivesTheVeryBufferAndOtherFormatsAreResampled)
{
    auto buffer = makePcmFloatBuffer(std::vector<float>(4800, 0.25f), 48000);
    std::unique_ptr<audio::PcmBuffer> owned;
    // The same format returns the input itself and leaves owned empty. Any other format stores a
    // new buffer in owned and returns a reference into it, so owned must outlive that reference.
    EXPECT_EQ(&convertBuffer(*buffer, buffer->format(), owned), buffer.get());
    EXPECT_FALSE(owned);

    const audio::PcmBuffer& converted = convertBuffer(*buffer, *audio::AudioFormat::makeFloat(16000, 1), owned);
    EXPECT_EQ(&converted, owned.get());
    // 4800 frames at 48 kHz become 1600 at 16 kHz, plus 128 of headroom.
    EXPECT_EQ(converted.frameCapacity(), 1600u + 128u);
    EXPECT_NEAR(converted.frameLength(), 1600, 2);
    // A constant signal stays constant; frame 800 is checked because it is far from both edges.
    EXPECT_NEAR(converted.floatChannel(0)[800], 0.25f, 1e-3);
}

TEST(ConvertBufferTest, RefusalsAreInternalErrors)
{
    auto slow = makePcmFloatBuffer(std::vector<float>(300000, 0.0f), 1);
    auto buffer = makePcmFloatBuffer({1.0f}, 48000);
    struct Case {
        const audio::PcmBuffer& input;
        audio::AudioFormat target;
        std::string message;
    };
    // An int16 target fails when the converter is made. The 1 Hz input fails when the buffer is
    // allocated, because its capacity is the nullopt case above.
    std::vector<Case> cases = {
        {*buffer, *audio::AudioFormat::make(audio::SampleType::int16, 16000, 1, false), "falha ao criar conversor de áudio"},
        {*slow, *audio::AudioFormat::makeFloat(16000, 1), "falha ao alocar buffer convertido"},
    };
    for (const auto& [input, target, message] : cases) {
        std::unique_ptr<audio::PcmBuffer> owned;
        try {
            convertBuffer(input, target, owned);
            FAIL() << message;
        } catch (const HelperError& error) {
            EXPECT_EQ(error.code, "internal");
            EXPECT_EQ(error.message, message);
        }
    }
}

TEST(ConvertBufferTest, SlicedInputHandsOverViewsInOrderThenEndsForGood)
{
    std::vector<float> samples(SlicedInput::sliceFrames + 1000);
    for (size_t index = 0; index < samples.size(); ++index)
        samples[index] = static_cast<float>(index);
    auto buffer = makePcmFloatBuffer(samples, 48000);
    SlicedInput input(*buffer);
    // Frames asked for, frames handed over.
    std::vector<std::pair<uint32_t, uint32_t>> calls = {
        {512, 512}, {0, 1}, {UINT32_MAX, SlicedInput::sliceFrames}, {5000, 487}};
    size_t offset = 0;
    for (auto [wanted, given] : calls) {
        // The status starts at a value other than the expected one, so each assert shows the call
        // really set it.
        audio::InputStatus status = audio::InputStatus::noDataNow;
        // Each slice holds at most sliceFrames and at most what is left, and asking for 0 still
        // yields 1 frame, so 512 + 1 + sliceFrames + 487 covers every sample.
        const audio::PcmBuffer* slice = input(wanted, status);
        ASSERT_TRUE(slice) << wanted;
        EXPECT_EQ(status, audio::InputStatus::haveData);
        EXPECT_EQ(slice->format(), buffer->format());
        ASSERT_EQ(slice->frameLength(), given);
        // Pointer equality shows each slice is a view into the buffer's own memory at the running
        // offset, not a copy.
        EXPECT_EQ(slice->floatChannel(0), buffer->floatChannel(0) + offset);
        offset += given;
    }
    EXPECT_EQ(offset, samples.size());
    // Once drained, every call returns null with endOfStream, not only the first.
    for (int call = 0; call < 2; ++call) {
        audio::InputStatus status = audio::InputStatus::haveData;
        EXPECT_EQ(input(512, status), nullptr);
        EXPECT_EQ(status, audio::InputStatus::endOfStream);
    }
}

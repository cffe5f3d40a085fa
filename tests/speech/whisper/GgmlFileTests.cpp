/*
 * Tests the ggml Whisper file reader. Block dequantization and half-float conversion are checked
 * against hand-built bytes. Whole files from writeModel are then read back, alongside damaged,
 * oversized and non-finite variants that must raise ModelFileError. Most checks write a generated
 * model into a TemporaryFolder, adjust or patch it, and call GgmlFile::open followed by
 * WhisperModel::checkTensors or load. A refusal may come from either step, which is why several
 * expectations wrap both calls together.
 */
#include "GeneratedModel.h"
#include "speech/whisper/GgmlFile.h"
#include "speech/whisper/WhisperModel.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

namespace tarvio::testing {
namespace {

using whisper::TensorKind;

// Dequantizes `count` values from raw block bytes; the caller must supply enough bytes for that
// many values of the kind.
std::vector<float> decode(TensorKind kind, const std::vector<uint8_t>& bytes, int64_t count)
{
    std::vector<float> out(static_cast<size_t>(count));
    whisper::dequantize(kind, bytes.data(), count, out.data());
    return out;
}

// Hand-built blocks, against each kind's defining formula.
TEST(GgmlBlocks, Q8ZeroIsScaleTimesSignedByte)
{
    // A q8_0 block is a half-precision scale followed by 32 signed bytes, and each value is the
    // scale times its byte: j = 0 gives 0.5 x -16 = -8.
    std::vector<uint8_t> block = {0x00, 0x38}; // d = 0.5
    for (int j = 0; j < 32; ++j)
        block.push_back(static_cast<uint8_t>(static_cast<int8_t>(j - 16)));
    auto values = decode(TensorKind::q8_0, block, 32);
    for (int j = 0; j < 32; ++j)
        EXPECT_FLOAT_EQ(values[j], 0.5f * static_cast<float>(j - 16)) << j;
}

TEST(GgmlBlocks, Q5BlocksJoinNibbleAndHighBit)
{
    // Low nibble of byte j is value j, high nibble value j + 16; bit j of
    // the high word is the fifth bit of value j.
    std::vector<uint8_t> low(16);
    uint32_t high = 0;
    std::vector<int> levels(32);
    // Multiplying by 7 (odd) permutes 0..31, so the fifth bits differ from value to value. For
    // example, j = 0 gives 3 and j = 16 gives 115 % 32 = 19, so low[0] is 0x33 and bit 16 of high
    // is set.
    for (int j = 0; j < 32; ++j)
        levels[j] = (j * 7 + 3) % 32;
    for (int j = 0; j < 16; ++j) {
        low[j] = static_cast<uint8_t>((levels[j] & 15) | ((levels[j + 16] & 15) << 4));
        high |= static_cast<uint32_t>(levels[j] >> 4) << j;
        high |= static_cast<uint32_t>(levels[j + 16] >> 4) << (j + 16);
    }
    // The 32-bit high word is stored lowest byte first in both block kinds.
    auto highBytes = [&] {
        return std::vector<uint8_t>{static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8),
            static_cast<uint8_t>(high >> 16), static_cast<uint8_t>(high >> 24)};
    };

    // In q5_0 the scale is followed by the four high-bit bytes and then 16 nibble bytes; value = d
    // x (level - 16), so level 3 gives -13.
    std::vector<uint8_t> q50 = {0x00, 0x3c}; // d = 1
    auto hb = highBytes();
    q50.insert(q50.end(), hb.begin(), hb.end());
    q50.insert(q50.end(), low.begin(), low.end());
    // q5_1 puts a scale and a minimum before the same bits; value = d x level + m, so level 3
    // gives 2 x 3 - 1 = 5.
    std::vector<uint8_t> q51 = {0x00, 0x40, 0x00, 0xbc}; // d = 2, m = -1
    q51.insert(q51.end(), hb.begin(), hb.end());
    q51.insert(q51.end(), low.begin(), low.end());

    auto zero = decode(TensorKind::q5_0, q50, 32);
    auto one = decode(TensorKind::q5_1, q51, 32);
    for (int j = 0; j < 32; ++j) {
        EXPECT_FLOAT_EQ(zero[j], static_cast<float>(levels[j] - 16)) << j;
        EXPECT_FLOAT_EQ(one[j], 2.0f * static_cast<float>(levels[j]) - 1.0f) << j;
    }
}

TEST(GgmlBlocks, HalvesConvertBothWays)
{
    struct Case {
        uint16_t half;
        float value;
    };
    // Each pair must convert exactly in both directions. The pairs are one, a negative power of
    // two, the half nearest a third, the smallest subnormal (2^-24), the largest finite half, and
    // zero.
    for (auto [half, value] : {Case{0x3c00, 1.0f}, Case{0xc000, -2.0f}, Case{0x3555, 0.333251953125f},
             Case{0x0001, 5.9604644775390625e-08f}, Case{0x7bff, 65504.0f}, Case{0x0000, 0.0f}}) {
        EXPECT_EQ(whisper::halfToFloat(half), value) << half;
        EXPECT_EQ(whisper::floatToHalf(value), half) << value;
    }
}

// Every kind loads, and each matrix comes back within its kind's step.
TEST(GgmlFile, EveryKindLoadsItsMatrices)
{
    TemporaryFolder folder;
    std::vector<float> original;
    {
        // Every recipe uses the same default seed, so the f32 query weights captured here are the
        // reference that each encoded kind is compared against.
        ModelRecipe recipe;
        recipe.adjust = [&](GeneratedTensor& tensor) {
            if (tensor.name == "decoder.blocks.0.attn.query.weight")
                original = tensor.values;
        };
        writeModel(folder / "f32.bin", recipe);
    }
    struct Case {
        TensorKind kind;
        float tolerance;
    };
    // The tolerances grow with each kind's coarseness, and f32 must round-trip exactly.
    for (auto [kind, tolerance] : {Case{TensorKind::f32, 0.0f}, Case{TensorKind::f16, 1e-3f},
             Case{TensorKind::q8_0, 0.004f}, Case{TensorKind::q5_0, 0.03f}, Case{TensorKind::q5_1, 0.02f}}) {
        ModelRecipe recipe;
        recipe.kind = kind;
        writeModel(folder / "model.bin", recipe);
        auto file = whisper::GgmlFile::open(folder / "model.bin");
        EXPECT_EQ(file.tensors.at("decoder.blocks.0.attn.query.weight").kind, kind);
        auto values = file.readTensor("decoder.blocks.0.attn.query.weight");
        ASSERT_EQ(values.size(), original.size());
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_NEAR(values[i], original[i], tolerance) << static_cast<int>(kind) << " at " << i;
        // The full loader must also accept every kind, not just the raw reader.
        EXPECT_NO_THROW(whisper::WhisperModel::load(file));
    }
}

TEST(GgmlFile, HeaderFiltersAndVocabularyAreRead)
{
    TemporaryFolder folder;
    writeModel(folder / "model.bin", ModelRecipe{});
    auto file = whisper::GgmlFile::open(folder / "model.bin");
    // The default recipe uses smallShape. The stored token list (50257) is shorter than the
    // vocabulary size in the header.
    EXPECT_EQ(file.hyper.vocabularySize, 51865);
    EXPECT_EQ(file.hyper.audioContext, 8);
    EXPECT_EQ(file.hyper.textLayers, 1);
    EXPECT_EQ(file.filterBands, 80);
    EXPECT_EQ(file.filterBins, 201);
    EXPECT_EQ(file.melFilters.size(), 80u * 201u);
    ASSERT_EQ(file.tokens.size(), 50257u);
    // Tokens begin with the 256 single bytes, so the entry at the space character's code is a lone
    // space.
    EXPECT_EQ(file.tokens[' '], " ");
    EXPECT_EQ(file.tokens[wordToken(" mundo")], " mundo");
    // Dims are innermost first: 3 taps, 80 mel bands, 32 states.
    EXPECT_EQ(file.tensors.at("encoder.conv1.weight").dims, (std::vector<int64_t>{3, 80, 32}));
}

// Damage of every kind is caught before any weight is used.
TEST(GgmlFile, DamagedFilesAreRefused)
{
    TemporaryFolder folder;
    auto good = folder / "good.bin";
    writeModel(good, ModelRecipe{});
    auto size = std::filesystem::file_size(good);

    auto damaged = [&](auto damage) {
        std::filesystem::copy_file(good, folder / "bad.bin", std::filesystem::copy_options::overwrite_existing);
        damage(folder / "bad.bin");
        return folder / "bad.bin";
    };
    // Opening the file for both reading and writing patches it in place rather than truncating it.
    auto overwrite = [](const std::filesystem::path& path, std::streamoff offset, std::string bytes) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    // Offset 12 holds the audio state, which the four 0xff bytes turn into -1. The last case names
    // a file that is never created.
    std::vector<std::pair<std::string, std::filesystem::path>> cases = {
        {"truncated in the last tensor", damaged([&](auto path) { std::filesystem::resize_file(path, size - 10); })},
        {"truncated in the header", damaged([&](auto path) { std::filesystem::resize_file(path, 20); })},
        {"empty", damaged([&](auto path) { std::filesystem::resize_file(path, 0); })},
        {"trailing bytes", damaged([&](auto path) { std::ofstream(path, std::ios::app) << "xyz"; })},
        {"wrong magic", damaged([&](auto path) { overwrite(path, 0, "GGUF"); })},
        {"negative state", damaged([&](auto path) { overwrite(path, 12, std::string("\xff\xff\xff\xff", 4)); })},
        {"missing", folder / "absent.bin"},
    };
    // open and checkTensors share one expectation, so a refusal by either one counts.
    for (const auto& [name, path] : cases) {
        EXPECT_THROW(
            {
                auto file = whisper::GgmlFile::open(path);
                whisper::WhisperModel::checkTensors(file);
            },
            whisper::ModelFileError)
            << name;
    }

    // A consistent file whose tensors do not match its header.
    ModelRecipe wrongShape;
    // Renaming a tensor keeps every byte count consistent; only the set of names no longer matches
    // what the header calls for.
    wrongShape.adjust = [](GeneratedTensor& tensor) {
        if (tensor.name == "decoder.ln.bias")
            tensor.name = "decoder.ln.bias2";
    };
    writeModel(folder / "renamed.bin", wrongShape);
    EXPECT_THROW(whisper::WhisperModel::checkTensors(whisper::GgmlFile::open(folder / "renamed.bin")),
        whisper::ModelFileError);
}

// A valid small model with one claim changed: each is refused from the
// header or the table of tensors alone, before anything it claims is
// allocated or read (whisper_hostile_bench measures the cost).
TEST(GgmlFile, ClaimsBeyondTheFileOrTheEngineAreRefused)
{
    TemporaryFolder folder;
    auto good = folder / "good.bin";
    writeModel(good, ModelRecipe{});
    // Magic, ten header fields and the file type, the filter block's two
    // dimensions and its 80 x 201 floats, then the stored token count.
    const std::streamoff tokenCount = 56 + 80 * 201 * 4;
    struct Field {
        std::string name;
        std::streamoff offset;
        int32_t value;
    };
    // By header order: 4 is vocabulary, 8 audio context, 12 audio state, 20 audio layers, 24 text
    // context, 36 text layers, 48 bands and 52 bins. tokenCount + 4 is the length of the first
    // token.
    std::vector<Field> fields = {
        {"n_vocab 16777216", 4, 1 << 24},
        {"n_audio_ctx 30000", 8, 30000},
        {"n_audio_state 1 << 20", 12, 1 << 20},
        {"n_audio_layer 4000000", 20, 4000000},
        {"n_audio_layer 100 (more than the tensors)", 20, 100},
        {"n_text_ctx 20000", 24, 20000},
        {"n_text_layer 1 << 30", 36, 1 << 30},
        {"mel filter bins 8388608", 52, 8388608},
        {"mel filter bands 81", 48, 81},
        {"stored tokens 16777216", tokenCount, 1 << 24},
        {"first token 1 GB long", tokenCount + 4, 1 << 30},
    };
    for (const auto& field : fields) {
        // Each field is patched into a fresh copy, so only one claim differs from the good file.
        std::filesystem::copy_file(good, folder / "bad.bin", std::filesystem::copy_options::overwrite_existing);
        {
            std::fstream file(folder / "bad.bin", std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(field.offset);
            file.write(reinterpret_cast<const char*>(&field.value), sizeof field.value);
        }
        EXPECT_THROW(whisper::WhisperModel::checkTensors(whisper::GgmlFile::open(folder / "bad.bin")),
            whisper::ModelFileError)
            << field.name;
    }

    // Consistent files whose contexts pass the network's 30 s and 448 tokens.
    for (auto resize : {+[](ModelShape& shape) { shape.audioContext = 30000; },
             +[](ModelShape& shape) { shape.textContext = 20000; }}) {
        ModelRecipe recipe;
        resize(recipe.shape);
        writeModel(folder / "huge.bin", recipe);
        // Here open alone must refuse, without checkTensors being called.
        EXPECT_THROW(whisper::GgmlFile::open(folder / "huge.bin"), whisper::ModelFileError);
    }

    // Dimensions whose product passes 64 bits, or whose bytes pass the
    // file's end.
    struct Table {
        std::string name;
        std::vector<int64_t> dims;
        std::string message;
    };
    // Four dims of 2^24 multiply to 2^96, which overflows int64 and must be reported as an invalid
    // tensor. 2^62 and 2^48 fit in 64 bits, but their bytes pass the end of the small file, so
    // they must report truncation.
    for (const auto& table : {Table{"2^96 values", {1 << 24, 1 << 24, 1 << 24, 1 << 24}, "tensor inválido"},
             Table{"2^62 values", {1 << 24, 1 << 24, 1 << 14}, "truncado"},
             Table{"2^48 values", {1 << 24, 1 << 24}, "truncado"}}) {
        ModelRecipe recipe;
        recipe.adjust = [&](GeneratedTensor& tensor) {
            if (tensor.name == "decoder.token_embedding.weight")
                tensor.dims = table.dims;
        };
        writeModel(folder / "bad.bin", recipe);
        // If open returns at all, the oversized dims were accepted and the case fails. Otherwise
        // the error message must name the kind of refusal.
        try {
            whisper::GgmlFile::open(folder / "bad.bin");
            ADD_FAILURE() << table.name << " accepted";
        } catch (const whisper::ModelFileError& error) {
            EXPECT_NE(std::string(error.what()).find(table.message), std::string::npos) << table.name << ": " << error.what();
        }
    }
}

// NaN or infinite weights of any kind are found by a pass over the data
// and at load.
TEST(GgmlFile, NonFiniteWeightsAreFound)
{
    TemporaryFolder folder;
    // A quantized block holds an infinity as its scale.
    struct Case {
        TensorKind kind;
        float bad;
    };
    // f32 and f16 store the bad value itself. In q8_0 and q5_1, an infinite value turns its
    // block's scale into an infinity.
    for (auto [kind, bad] : {Case{TensorKind::f32, NAN}, Case{TensorKind::f32, -INFINITY}, Case{TensorKind::f16, NAN},
             Case{TensorKind::f16, INFINITY}, Case{TensorKind::q8_0, INFINITY}, Case{TensorKind::q5_1, INFINITY}}) {
        ModelRecipe recipe;
        recipe.kind = kind;
        recipe.adjust = [bad](GeneratedTensor& tensor) {
            if (tensor.name == "encoder.blocks.0.mlp.2.weight")
                tensor.values[77] = bad;
        };
        writeModel(folder / "model.bin", recipe);
        auto file = whisper::GgmlFile::open(folder / "model.bin");
        // checkFinite finds the value by a pass over the data, and load must refuse the same file
        // on its own.
        EXPECT_THROW(file.checkFinite(), whisper::ModelFileError) << static_cast<int>(kind) << " " << bad;
        EXPECT_THROW(whisper::WhisperModel::load(file), whisper::ModelFileError) << static_cast<int>(kind) << " " << bad;
    }
    // The unchanged random model must pass, so the check does not reject ordinary finite weights.
    writeModel(folder / "model.bin", ModelRecipe{});
    EXPECT_NO_THROW(whisper::GgmlFile::open(folder / "model.bin").checkFinite());
}

}
}

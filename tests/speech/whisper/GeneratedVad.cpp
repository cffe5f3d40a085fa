/*
 * Writes ggml Silero VAD files for the tests. layout builds the fixed table of tensor names, dims
 * and kinds, with every value zeroed. write emits a header and then each tensor, after a caller's
 * fill callback has set that tensor's values. writeToneVad sets a few weights by hand so the
 * network responds to a 1 kHz tone, while writeRandomVad fills every value from a seeded normal
 * distribution. Each call of write builds a fresh layout, so no state is shared between files.
 */
#include "GeneratedVad.h"

#include "GeneratedModel.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

namespace tarvio::testing {

namespace {

using whisper::TensorKind;

// Writes the four bytes of the int32 in host byte order, with no conversion.
void put(std::ofstream& out, int32_t value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); }

struct VadTensor {
    std::string name;
    std::vector<int64_t> dims;
    TensorKind kind;
    std::vector<float> values;
};

// Dims are listed innermost first, as they are written. The empty dims of the decoder bias make a
// scalar, because the product over no dims is 1.
std::vector<VadTensor> layout()
{
    std::vector<VadTensor> tensors;
    // Five sizes chain four convolutions: block i reads channels[i] and writes channels[i + 1],
    // each with 3 taps.
    const int64_t channels[5] = {129, 128, 64, 64, 128};
    for (int i = 0; i < 4; ++i) {
        std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        tensors.push_back({prefix + "weight", {3, channels[i], channels[i + 1]}, TensorKind::f16, {}});
        tensors.push_back({prefix + "bias", {channels[i + 1]}, TensorKind::f32, {}});
    }
    tensors.push_back({"_model.decoder.rnn.weight_ih", {128, 512}, TensorKind::f32, {}});
    tensors.push_back({"_model.decoder.rnn.weight_hh", {128, 512}, TensorKind::f32, {}});
    tensors.push_back({"_model.decoder.rnn.bias_ih", {512}, TensorKind::f32, {}});
    tensors.push_back({"_model.decoder.rnn.bias_hh", {512}, TensorKind::f32, {}});
    tensors.push_back({"_model.decoder.decoder.2.weight", {128}, TensorKind::f16, {}});
    tensors.push_back({"_model.decoder.decoder.2.bias", {}, TensorKind::f32, {}});
    tensors.push_back({"_model.stft.forward_basis_buffer", {256, 1, 258}, TensorKind::f16, {}});
    for (auto& tensor : tensors) {
        int64_t count = 1;
        for (auto dim : tensor.dims)
            count *= dim;
        tensor.values.assign(static_cast<size_t>(count), 0.0f);
    }
    return tensors;
}

// After the magic number and the length-prefixed type string come 22 int32 fields, so the header
// ends at byte 18 + 88 = 106 (firstTensorOffset). The first three fields are read back as the
// version: 6.2.0 for major 6 and 5.1.2 for major 5. The fourth field is the 512-sample window.
void write(const std::filesystem::path& path, int32_t major, const std::function<void(VadTensor&)>& fill)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    put(out, 0x67676d6c);
    std::string type = "silero-16k";
    put(out, static_cast<int32_t>(type.size()));
    out.write(type.data(), static_cast<std::streamsize>(type.size()));
    for (int32_t value : {major, major == 5 ? 1 : 2, major == 5 ? 2 : 0, 512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3,
             64, 128, 3, 128, 128, 128, 1})
        put(out, value);
    // Each tensor is written as its dim count, name length, kind, dims, name and encoded bytes.
    // fill runs first, on the zeroed values, so whatever it sets is what gets encoded.
    for (auto& tensor : layout()) {
        fill(tensor);
        auto bytes = encodeTensor(tensor.kind, tensor.values);
        put(out, static_cast<int32_t>(tensor.dims.size()));
        put(out, static_cast<int32_t>(tensor.name.size()));
        put(out, static_cast<int32_t>(tensor.kind));
        for (auto dim : tensor.dims)
            put(out, static_cast<int32_t>(dim));
        out.write(tensor.name.data(), static_cast<std::streamsize>(tensor.name.size()));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Once a write fails the stream stays failed, so this one check covers every write above.
    if (!out)
        throw std::runtime_error("não foi possível escrever " + path.string());
}

}

void writeToneVad(const std::filesystem::path& path, int32_t versionMajor)
{
    // Every value not set below stays zero from layout.
    write(path, versionMajor, [](VadTensor& tensor) {
        auto& v = tensor.values;
        const std::string& name = tensor.name;
        if (name == "_model.stft.forward_basis_buffer") {
            // Channel 0 is the 1 kHz bin (16 of 256 at 16 kHz).
            for (int k = 0; k < 256; ++k) {
                v[static_cast<size_t>(k)] = static_cast<float>(std::cos(2 * M_PI * 16 * k / 256));
                // Row 129 of the basis holds the matching negative sine, so channels 0 and 129
                // together give the real and imaginary parts of that one bin.
                v[static_cast<size_t>(129 * 256 + k)] = static_cast<float>(-std::sin(2 * M_PI * 16 * k / 256));
            }
        } else if (name.ends_with("reparam_conv.weight")) {
            // Channel 0 passes through the middle tap.
            v[1] = 1.0f;
        } else if (name == "_model.decoder.rnn.weight_ih") {
            // The cell candidate of unit 0 is tanh(x - 5).
            v[256 * 128] = 1.0f;
        } else if (name == "_model.decoder.rnn.bias_ih") {
            // Four groups of 128 biases. The first and fourth are set to +10 and the second to
            // -10; in the usual input, forget, candidate, output order this keeps the input and
            // output gates open and the forget gate shut. The third group supplies the -5 of the
            // candidate's tanh(x - 5).
            for (int j = 0; j < 128; ++j) {
                v[static_cast<size_t>(j)] = 10.0f;
                v[static_cast<size_t>(128 + j)] = -10.0f;
                v[static_cast<size_t>(256 + j)] = -5.0f;
                v[static_cast<size_t>(384 + j)] = 10.0f;
            }
        } else if (name == "_model.decoder.decoder.2.weight") {
            // Only unit 0 of the state reaches the output: it is scaled by 20, and the scalar bias
            // below adds -5.
            v[0] = 20.0f;
        } else if (name == "_model.decoder.decoder.2.bias") {
            v[0] = -5.0f;
        }
    });
}

void writeRandomVad(const std::filesystem::path& path, unsigned seed)
{
    // Seeded, so the same seed always gives the same file. The values are drawn in layout order,
    // tensor by tensor, under a version-6 header.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    write(path, 6, [&](VadTensor& tensor) {
        for (auto& value : tensor.values)
            value = noise(random);
    });
}

}

#pragma once

#include "speech/whisper/GgmlFile.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tarvio::whisper {

// Samples a speech probability covers (32 ms at 16 kHz).
constexpr int vadWindow = 512;

// The Silero voice activity network of a ggml VAD file ("silero-16k": an
// STFT, four convolutions, one LSTM cell, a sigmoid), every weight as a
// float. Probabilities agree with whisper.cpp's on the same file: its
// convolutions see their inputs rounded to half precision, and so do ours.
class SileroVad {
public:
    struct Version {
        int32_t major = 0;
        int32_t minor = 0;
        int32_t patch = 0;
        auto operator<=>(const Version&) const = default;
    };

    // Checks every count and size against the file before reading; throws
    // ModelFileError.
    static std::shared_ptr<const SileroVad> load(const std::filesystem::path& path);
    // The version when the file's header says it is a Silero VAD model;
    // reads nothing more.
    static std::optional<Version> identify(const std::filesystem::path& path);

    Version version() const { return fileVersion; }

    // One probability per 512 samples, the last window zero-padded; the
    // LSTM's state starts at zero for each call.
    std::vector<float> speechProbabilities(const std::vector<float>& samples) const;

    struct Conv {
        int inputs = 0;
        int outputs = 0;
        int stride = 1;
        // outputs x (inputs x 3).
        std::vector<float> weight;
        std::vector<float> bias;
    };

private:
    Version fileVersion;
    // 258 x 256: 129 real rows, then 129 imaginary ones.
    std::vector<float> basis;
    std::array<Conv, 4> encoder;
    // 512 x 128 each; gates in the order input, forget, cell, output.
    std::vector<float> inputWeight;
    std::vector<float> hiddenWeight;
    std::vector<float> gateBias;
    std::vector<float> outWeight;
    float outBias = 0.0f;
};

// The "*.bin" files of `folders` whose header says they are VAD models, the
// one to try first first: the newest version, then the earlier folder, then
// the name.
std::vector<std::filesystem::path> vadModelFiles(const std::vector<std::filesystem::path>& folders);

}

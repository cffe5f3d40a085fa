#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvio::testing {

// A ggml Silero VAD file of the real layout whose network hears a tone of
// 1 kHz above about 0.04 of full scale as speech (probability near 1) and
// anything else as silence (near 0).
void writeToneVad(const std::filesystem::path& path, int32_t versionMajor = 6);

// The same with every weight random (scale 0.1): for the file checks.
void writeRandomVad(const std::filesystem::path& path, unsigned seed = 1);

// Offset of the first tensor's header in those files.
constexpr int64_t firstTensorOffset = 106;

}

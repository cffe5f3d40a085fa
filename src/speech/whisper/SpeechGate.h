#pragma once

#include "speech/whisper/LogMel.h"
#include "speech/whisper/SileroVad.h"

#include <cstdint>
#include <vector>

namespace tarvio::whisper {

// A payload shorter than this (100 ms) is never transcribed.
constexpr size_t shortestPayload = 1600;
// Without a VAD, audio whose loudest 32 ms stays below this level (RMS
// about its mean, in dB of full scale) is silence.
constexpr double quietestLevel = -55.0;

// Speech from `start` to `end`, in samples.
struct SpeechSegment {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const SpeechSegment&) const = default;
};

// Speech segments from VAD probabilities (one per 512 samples), with
// whisper.cpp's defaults: speech from 0.5, ending below 0.35 after 100 ms;
// segments closer than 200 ms merged, those under 250 ms dropped, 30 ms
// added at each side within `samples`.
std::vector<SpeechSegment> speechSegments(const std::vector<float>& probabilities, int64_t samples);

// The segments' audio one after another, each but the last with 100 ms
// more of the audio and 100 ms of silence after it.
std::vector<float> joinSegments(const std::vector<float>& samples, const std::vector<SpeechSegment>& segments);

// The level of the loudest 512 samples of `samples`, in dBFS.
double loudestLevel(const std::vector<float>& samples);

// What of `samples` goes to the encoder; empty when nothing should: a
// payload under 100 ms, no speech by `vad`, or without one, audio quieter
// than quietestLevel.
std::vector<float> speechToTranscribe(const std::vector<float>& samples, const SileroVad* vad);

}

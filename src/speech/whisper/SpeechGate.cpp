/*
 * Decides what audio the transcriber hears. With a VAD, per-window speech probabilities become
 * sample ranges, which are merged, padded and joined with short silences between them. Without
 * one, a loudness test keeps or drops the whole payload. speechSegments works in multiples of
 * vadWindow, and joinSegments clamps every range to the audio, so probabilities and sample counts
 * that disagree still copy only samples that exist.
 */
#include "speech/whisper/SpeechGate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvio::whisper {

namespace {

constexpr float threshold = 0.5f;
// 0.35: a window from here up to 0.5 neither starts speech nor counts toward ending it.
constexpr float endThreshold = threshold - 0.15f;
// At 16 kHz these come to 4000, 1600, 480, 3200, 1600 and 1600 samples.
constexpr int64_t minimumSpeech = sampleRate * 250 / 1000;
constexpr int64_t minimumSilence = sampleRate * 100 / 1000;
constexpr int64_t padding = sampleRate * 30 / 1000;
constexpr int64_t mergedGap = sampleRate * 200 / 1000;
constexpr int64_t joinOverlap = sampleRate / 10;
constexpr int64_t joinSilence = sampleRate / 10;

}

std::vector<SpeechSegment> speechSegments(const std::vector<float>& probabilities, int64_t samples)
{
    // The probabilities cover whole windows, the last one padded.
    const int64_t covered = static_cast<int64_t>(probabilities.size()) * vadWindow;
    // Offsets are never negative, so -1 marks "not in speech" or "no silence yet".
    constexpr int64_t none = -1;
    std::vector<SpeechSegment> found;
    int64_t speechFrom = none;
    int64_t silenceFrom = none;
    for (size_t i = 0; i < probabilities.size(); ++i) {
        float probability = probabilities[i];
        int64_t at = static_cast<int64_t>(i) * vadWindow;
        // Any speech window cancels a pending silence, so the silence must be unbroken.
        if (probability >= threshold) {
            silenceFrom = none;
            if (speechFrom == none)
                speechFrom = at;
            continue;
        }
        // Between the two thresholds neither starts nor ends anything.
        if (speechFrom == none || probability >= endThreshold)
            continue;
        if (silenceFrom == none)
            silenceFrom = at;
        // Time runs from the start of the first quiet window, so at 16 kHz the fifth window after
        // it ends the segment (4 x 512 = 2048 >= 1600, while 3 x 512 = 1536 is not). In-between
        // windows count as part of that silence.
        if (at - silenceFrom < minimumSilence)
            continue;
        // The segment ends where the silence began. It needs strictly more than 4000 samples: 8
        // windows (4096) stay, 7 (3584) do not.
        if (silenceFrom - speechFrom > minimumSpeech)
            found.push_back({speechFrom, silenceFrom});
        speechFrom = none;
        silenceFrom = none;
    }
    if (speechFrom != none && covered - speechFrom > minimumSpeech)
        found.push_back({speechFrom, covered});

    std::vector<SpeechSegment> merged;
    for (const auto& segment : found) {
        // Gaps under 3200 samples are bridged: the earlier segment takes the later one's end.
        if (!merged.empty() && segment.start - merged.back().end < mergedGap)
            merged.back().end = segment.end;
        else
            merged.push_back(segment);
    }
    std::erase_if(merged, [](const SpeechSegment& segment) { return segment.end - segment.start < minimumSpeech; });
    // Merged segments are over 200 ms apart: padding never makes them meet.
    for (auto& segment : merged) {
        segment.start = std::max<int64_t>(0, segment.start - padding);
        segment.end = std::min(std::min(covered, samples), segment.end + padding);
    }
    return merged;
}

std::vector<float> joinSegments(const std::vector<float>& samples, const std::vector<SpeechSegment>& segments)
{
    const auto size = static_cast<int64_t>(samples.size());
    std::vector<float> joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        bool last = i + 1 == segments.size();
        int64_t start = std::clamp<int64_t>(segments[i].start, 0, size);
        // Clamping the end to at least `start` makes an inverted or out-of-range segment copy
        // nothing. Example: segments {0, 8000} and {16000, 24000} give 0..9600, 1600 zeros, then
        // 16000..24000: 19200 samples.
        int64_t end = std::clamp<int64_t>(segments[i].end + (last ? 0 : joinOverlap), start, size);
        joined.insert(joined.end(), samples.begin() + start, samples.begin() + end);
        if (!last)
            joined.insert(joined.end(), static_cast<size_t>(joinSilence), 0.0f);
    }
    return joined;
}

double loudestLevel(const std::vector<float>& samples)
{
    double loudest = 0.0;
    for (size_t first = 0; first < samples.size(); first += vadWindow) {
        size_t end = std::min(samples.size(), first + vadWindow);
        double sum = 0.0;
        for (size_t i = first; i < end; ++i)
            sum += samples[i];
        // Subtracting each frame's mean keeps a DC offset from reading as loudness. The last frame
        // may be shorter than 512.
        double mean = sum / static_cast<double>(end - first);
        double squares = 0.0;
        for (size_t i = first; i < end; ++i)
            squares += (samples[i] - mean) * (samples[i] - mean);
        double power = squares / static_cast<double>(end - first);
        // A frame of non-finite samples is no quieter than full scale.
        loudest = std::isfinite(power) ? std::max(loudest, power) : std::max(loudest, 1.0);
    }
    // Power is squared RMS, so 10 log10 gives dB of amplitude: a power of 1e-6 is -60 dB, below
    // quietestLevel. Empty or all-zero audio yields minus infinity.
    return loudest > 0.0 ? 10.0 * std::log10(loudest) : -std::numeric_limits<double>::infinity();
}

std::vector<float> speechToTranscribe(const std::vector<float>& samples, const SileroVad* vad)
{
    // The length check comes first, so a short payload never reaches the VAD.
    if (samples.size() < shortestPayload)
        return {};
    if (!vad)
        return loudestLevel(samples) < quietestLevel ? std::vector<float>() : samples;
    // No segments means joinSegments returns an empty vector, which callers take as "do not
    // transcribe".
    auto segments = speechSegments(vad->speechProbabilities(samples), static_cast<int64_t>(samples.size()));
    return joinSegments(samples, segments);
}

}

/*
 * Turns 16 kHz samples into a log-mel spectrogram. The samples are sanitized and padded, and
 * frames are split among threads. Each thread windows a frame, runs the one shared FFTW plan on it
 * and projects the power spectrum through the mel filters into log10 values. The whole result is
 * then clamped and rescaled, and each thread writes only its own frames' rows, so no locking is
 * needed.
 */
#include "speech/whisper/LogMel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fftw3.h>
#include <mutex>
#include <thread>

namespace tarvio::whisper {

namespace {

constexpr int bins = fftSize / 2 + 1;

// Planning is not thread-safe in FFTW; executing a plan is.
fftwf_plan sharedPlan()
{
    // call_once builds the plan a single time however many threads ask. The scratch arrays only
    // give it its shape, and FFTW_UNALIGNED lets the new-array execute call run it on each
    // thread's own buffers.
    static std::once_flag planned;
    static fftwf_plan plan = nullptr;
    std::call_once(planned, [] {
        std::vector<float> input(fftSize);
        std::vector<fftwf_complex> output(bins);
        plan = fftwf_plan_dft_r2c_1d(fftSize, input.data(), output.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
    });
    return plan;
}

// Audio at full scale is within [-1, 1]. A NaN or infinite sample is
// silence, and values far past full scale are held at a level whose power
// spectrum stays finite in floats (the window sums to 200).
constexpr float loudest = 1e6f;

float heard(float sample)
{
    return std::isfinite(sample) ? std::clamp(sample, -loudest, loudest) : 0.0f;
}

// Periodic: divides by fftSize rather than fftSize - 1, so the 400 weights sum to 200.
std::vector<float> hannWindow()
{
    std::vector<float> window(fftSize);
    for (int i = 0; i < fftSize; ++i)
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / fftSize)));
    return window;
}

}

LogMel logMelSpectrogram(const std::vector<float>& samples, const std::vector<float>& filters, int bands, int threads)
{
    const int64_t count = static_cast<int64_t>(samples.size());
    const int64_t edge = fftSize / 2;
    // Reflected start, the audio, then silence: 30 s plus the other edge.
    std::vector<float> padded(static_cast<size_t>(count + sampleRate * 30 + 2 * edge), 0.0f);
    std::transform(samples.begin(), samples.end(), padded.begin() + edge, heard);
    // Mirrors up to 200 samples around the first one without repeating it. For 100 samples,
    // samples 1..99 fill padded[101..199] in reverse and padded[0..100] stays zero.
    int64_t reflected = std::min<int64_t>(edge, std::max<int64_t>(0, count - 1));
    std::reverse_copy(padded.begin() + edge + 1, padded.begin() + edge + 1 + reflected, padded.begin() + (edge - reflected));

    LogMel mel;
    mel.bands = bands;
    // With no samples, padded holds 480400 values and (480400 - 400) / 160 = 3000 frames, one full
    // window.
    mel.frames = static_cast<int>((static_cast<int64_t>(padded.size()) - fftSize) / hopLength);
    mel.audioFrames = static_cast<int>(std::min<int64_t>(mel.frames, count / hopLength));
    // Starts every value at -10, the log of the 1e-10 floor, which is exactly what a frame of pure
    // silence computes, so untouched frames need no pass.
    mel.values.assign(static_cast<size_t>(mel.frames) * bands, -10.0f);
    // Frames past this one see only silence.
    const int64_t soundEnd = count + edge;
    // Frame f begins at f * 160, so from soundEnd / 160 + 1 on every frame begins past soundEnd
    // and would only recompute -10.
    const int lastSounding = static_cast<int>(std::min<int64_t>(soundEnd / hopLength + 1, mel.frames));

    const std::vector<float> window = hannWindow();
    fftwf_plan plan = sharedPlan();
    auto work = [&](int first) {
        std::vector<float> input(fftSize);
        std::vector<fftwf_complex> output(bins);
        std::vector<float> power(bins);
        for (int frame = first; frame < lastSounding; frame += threads) {
            int64_t offset = static_cast<int64_t>(frame) * hopLength;
            for (int j = 0; j < fftSize; ++j)
                input[j] = offset + j < soundEnd ? window[j] * padded[offset + j] : 0.0f;
            fftwf_execute_dft_r2c(plan, input.data(), output.data());
            for (int k = 0; k < bins; ++k)
                power[k] = output[k][0] * output[k][0] + output[k][1] * output[k][1];
            float* target = mel.values.data() + static_cast<size_t>(frame) * bands;
            for (int band = 0; band < bands; ++band) {
                const float* filter = filters.data() + static_cast<size_t>(band) * bins;
                double sum = 0.0;
                for (int k = 0; k < bins; ++k)
                    sum += power[k] * filter[k];
                target[band] = static_cast<float>(std::log10(std::max(sum, 1e-10)));
            }
        }
    };
    // The lambda captures threads by reference, so this clamp, done before any call, keeps the
    // frame stride at least 1.
    threads = std::max(1, threads);
    {
        // jthreads join when this scope ends, so every frame is written before the maximum is
        // taken.
        std::vector<std::jthread> helpers;
        for (int index = 1; index < threads; ++index)
            helpers.emplace_back(work, index);
        work(0);
    }

    float ceiling = *std::max_element(mel.values.begin(), mel.values.end());
    // For a maximum of 2 the floor is -6: a silent -10 becomes (-6 + 4) / 4 = -0.5 and the maximum
    // becomes 1.5.
    float floor = ceiling - 8.0f;
    for (auto& value : mel.values)
        value = (std::max(value, floor) + 4.0f) / 4.0f;
    return mel;
}

}

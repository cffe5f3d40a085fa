/*
 * Checks logMelSpectrogram against referenceMel, a slow double-precision restatement of the front
 * end that uses a direct DFT. The input is a short chirp with narrow hand-made filters, run with
 * one thread and with two. A second test feeds non-finite and huge samples and requires finite
 * output, with non-finite samples treated exactly like zeros.
 */
#include "speech/whisper/LogMel.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace tarvio::testing {
namespace {

using namespace tarvio::whisper;

// The front end by its definition, in double precision with a direct DFT.
std::vector<double> referenceMel(const std::vector<float>& samples, const std::vector<float>& filters, int bands,
    int frames)
{
    // Half an FFT of padding, so the frame at hop f is centred on sample f x hopLength.
    const int edge = fftSize / 2;
    // Reflection does not repeat sample 0: padded index edge - 1 maps to samples[1], and edge maps
    // to samples[0]. The input must hold more than edge samples for the reflection to stay in
    // range.
    auto padded = [&](int64_t index) -> double {
        // Reflected before the start; silence after the end.
        if (index < edge)
            return samples[static_cast<size_t>(edge - index)];
        index -= edge;
        return index < static_cast<int64_t>(samples.size()) ? samples[static_cast<size_t>(index)] : 0.0;
    };
    std::vector<double> mel(static_cast<size_t>(frames) * bands);
    for (int frame = 0; frame < frames; ++frame) {
        // One power per bin from 0 to fftSize/2; both these 201 entries and the 201-wide filter
        // rows assume that count.
        std::vector<double> power(201);
        for (int k = 0; k <= fftSize / 2; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (int n = 0; n < fftSize; ++n) {
                // A periodic Hann window times the padded sample, accumulated into the DFT's real
                // and imaginary sums.
                double windowed = 0.5 * (1 - std::cos(2 * M_PI * n / fftSize)) * padded(frame * hopLength + n);
                re += windowed * std::cos(2 * M_PI * k * n / fftSize);
                im -= windowed * std::sin(2 * M_PI * k * n / fftSize);
            }
            power[static_cast<size_t>(k)] = re * re + im * im;
        }
        for (int band = 0; band < bands; ++band) {
            double sum = 0.0;
            for (int k = 0; k < 201; ++k)
                sum += power[static_cast<size_t>(k)] * filters[static_cast<size_t>(band * 201 + k)];
            // The 1e-10 floor on power keeps log10 finite for silent frames.
            mel[static_cast<size_t>(frame * bands + band)] = std::log10(std::max(sum, 1e-10));
        }
    }
    // Values are clamped to 8 below the loudest and then mapped by (x + 4) / 4, so the floor lands
    // 2 below the top. The ceiling here is taken over the computed frames only.
    double ceiling = *std::max_element(mel.begin(), mel.end());
    for (auto& value : mel)
        value = (std::max(value, ceiling - 8.0) + 4.0) / 4.0;
    return mel;
}

TEST(LogMel, MatchesTheDefinitionAndAppendsSilence)
{
    const int bands = 4;
    std::vector<float> filters(static_cast<size_t>(bands) * 201, 0.0f);
    // Band b weights bins 10b to 10b + 29 with a ramp from 0 to 0.29, so neighbouring bands
    // overlap by 20 bins.
    for (int band = 0; band < bands; ++band)
        for (int k = band * 10; k < band * 10 + 30; ++k)
            filters[static_cast<size_t>(band * 201 + k)] = 0.01f * static_cast<float>(k - band * 10);
    // A chirp with a quiet start, 0.1 s.
    std::vector<float> samples(1600);
    // The phase 0.0005 i^2 sweeps the frequency upward, and the amplitude rises linearly over the
    // first 400 samples.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(0.0005 * i * i) * std::min(1.0, i / 400.0));

    for (int threads : {1, 2}) {
        LogMel mel = logMelSpectrogram(samples, filters, bands, threads);
        // 1600 samples plus 480000 appended zeros, at 160 samples per frame, give 10010 frames; of
        // these, 1600 / 160 = 10 hold the sound.
        EXPECT_EQ(mel.frames, (1600 + 480000) / 160);
        EXPECT_EQ(mel.audioFrames, 10);
        // The frames up to the end of the sound, and a few of the silence.
        auto reference = referenceMel(samples, filters, bands, 16);
        for (int frame = 0; frame < 16; ++frame)
            for (int band = 0; band < bands; ++band)
                ASSERT_NEAR(mel.frame(frame)[band], reference[static_cast<size_t>(frame * bands + band)], 1e-4)
                    << "frame " << frame << " band " << band << " threads " << threads;
        // Silence sits at the floor, 2 below the loudest value.
        float top = *std::max_element(mel.values.begin(), mel.values.end());
        EXPECT_FLOAT_EQ(mel.frame(mel.frames - 1)[0], top - 2.0f);
    }
}

// Non-finite samples are silence; samples far past full scale leave the
// front end finite.
TEST(LogMel, HostileSamplesStayFinite)
{
    // The filters are flat over all 201 bins for all 80 bands, so any energy reaches every band.
    std::vector<float> filters(80 * 201, 0.001f);
    std::vector<float> clean(3200);
    for (size_t i = 0; i < clean.size(); ++i)
        clean[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
    auto finite = [](const LogMel& mel) {
        return std::all_of(mel.values.begin(), mel.values.end(), [](float value) { return std::isfinite(value); });
    };
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        auto samples = clean;
        samples[0] = bad;
        samples[1000] = bad;
        auto silenced = clean;
        silenced[0] = silenced[1000] = 0.0f;
        LogMel mel = logMelSpectrogram(samples, filters, 80, 2);
        // The results must be exactly equal: a non-finite sample has to act as a zero, not merely
        // stay finite.
        EXPECT_EQ(mel.values, logMelSpectrogram(silenced, filters, 80, 2).values) << bad;
    }
    for (float loud : {1e30f, -3.4e38f, 1e6f}) {
        auto samples = clean;
        std::fill(samples.begin() + 800, samples.begin() + 1600, loud);
        EXPECT_TRUE(finite(logMelSpectrogram(samples, filters, 80, 2))) << loud;
    }
    // An input that is entirely NaN becomes all silence and must still give finite values.
    EXPECT_TRUE(finite(logMelSpectrogram(std::vector<float>(1600, NAN), filters, 80, 1)));
}

}
}

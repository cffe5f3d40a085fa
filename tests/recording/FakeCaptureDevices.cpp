/*
 * Fake capture sources and a device factory that records what the recording asked for. start
 * either throws the failure set beforehand, or marks the source running and, when a stream value
 * is set, delivers 160-sample blocks from a jthread about once a millisecond. stop ends that
 * thread and counts only stops of a running source.
 */
#include "recording/FakeCaptureDevices.h"

namespace tarvio::testing {

// A configured failure is thrown before the source is marked running, so a failed start never
// counts as a stop.
void FakeSource::start()
{
    if (failure)
        throw *failure;
    isRunning = true;
    if (!streamValue)
        return;
    // The value is copied into the thread, which stops when stop() requests it; every block is
    // counted after delivery.
    streamer = std::jthread([this, value = *streamValue](std::stop_token stop) {
        std::vector<float> block(160, value);
        while (!stop.stop_requested()) {
            onSamples(block);
            ++streamed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// The streaming thread is joined before the running flag is cleared, so no block arrives after
// stop returns; a second stop adds nothing to the count.
void FakeSource::stop()
{
    if (streamer.joinable()) {
        streamer.request_stop();
        streamer.join();
    }
    if (isRunning)
        ++stops;
    isRunning = false;
}

// Keeps the callback and a non-owning pointer to the source, which the caller owns.
std::unique_ptr<CaptureSource> FakeCaptureDevices::microphone(SamplesCallback onSamples)
{
    micCallback = onSamples;
    auto source = std::make_unique<FakeSource>(std::move(onSamples), micFailure, micStream);
    mic = source.get();
    return source;
}

// Records the excluded pids and a non-owning pointer to the new source.
std::unique_ptr<CaptureSource> FakeCaptureDevices::systemSound(SamplesCallback onSamples, std::vector<int32_t> excludePids)
{
    excluded = std::move(excludePids);
    auto source = std::make_unique<FakeSource>(std::move(onSamples), systemFailure, systemStream);
    system = source.get();
    return source;
}

}

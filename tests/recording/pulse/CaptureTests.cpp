/*
 * Exercises the PulseAudio capture sources against a private audio server that the CaptureTest
 * fixture starts for each test. Each source gets a Collector callback and is started, left running
 * for a while and stopped. The test then examines the float samples gathered, measuring single
 * frequencies with toneAmplitude; the first test expects them at 16 kHz. The server's default
 * microphone carries a 440 Hz tone, so mic tests look for 440, and system-sound tests play WAV
 * tones through Player. Error paths check HelperError codes and messages.
 */
#include "channel/HelperError.h"
#include "recording/pulse/MicSource.h"
#include "recording/WavFile.h"
#include "recording/pulse/PulseServer.h"
#include "recording/pulse/SystemTapSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace tarvio;
using namespace tarvio::pulse;
using namespace tarvio::testing;
using namespace std::chrono_literals;

namespace {

// Gathers what a source delivers, from its capture thread.
class Collector {
public:
    // The lambda captures this, so the Collector must outlive any source using it; it runs on the
    // capture thread, hence the mutex.
    SamplesCallback callback()
    {
        return [this](std::span<const float> block) {
            std::lock_guard guard(mutex);
            samples.insert(samples.end(), block.begin(), block.end());
            ++blocks;
        };
    }
    size_t blockCount()
    {
        std::lock_guard guard(mutex);
        return blocks;
    }
    std::vector<float> take()
    {
        std::lock_guard guard(mutex);
        // Empties the buffer under the lock, so successive calls split the samples by time.
        return std::exchange(samples, {});
    }

private:
    std::mutex mutex;
    std::vector<float> samples;
    // Counts callback calls, not samples.
    size_t blocks = 0;
};

// Returns the HelperError the action throws. If nothing is thrown it returns one with an empty
// code and "no error", so code checks fail visibly. Exceptions of other types propagate.
template<typename Error>
HelperError errorOf(Error&& action)
{
    try {
        action();
    } catch (const HelperError& error) {
        return error;
    }
    return {"", "no error"};
}

// The server is declared first, so it is up (and PULSE_SERVER set) before the test body builds any
// source, and destroyed last.
class CaptureTest : public ::testing::Test {
protected:
    PulseServer server;
    TemporaryFolder files;
    Collector collected;
};

TEST_F(CaptureTest, MicrophoneDeliversItsToneAtSixteenKilohertz)
{
    MicSource mic(collected.callback());
    mic.start();
    std::this_thread::sleep_for(1500ms);
    mic.stop();
    size_t blocks = collected.blockCount();
    auto samples = collected.take();
    // 1.5 s at 16000 samples per second is 24000 samples, with a tolerance of 5600 either way.
    EXPECT_NEAR(double(samples.size()), 1.5 * 16000, 0.35 * 16000);
    // 4096 frames at 48 kHz are about 1365 samples at 16 kHz.
    ASSERT_GT(blocks, 0u);
    // Average samples per callback.
    EXPECT_NEAR(double(samples.size()) / double(blocks), 1365, 300);
    double tone = toneAmplitude(samples, 440);
    EXPECT_GT(tone, 0.05);
    // Energy at 1000 Hz must be under a hundredth of the 440 Hz tone.
    EXPECT_LT(toneAmplitude(samples, 1000), tone / 100);
    // Nothing arrives once stop has returned.
    std::this_thread::sleep_for(200ms);
    // Anything that arrived during this sleep would mean the capture thread outlived stop.
    EXPECT_TRUE(collected.take().empty());
}

TEST_F(CaptureTest, SystemSoundCapturesWhatIsPlayed)
{
    writeTone((files / "tone.wav").string(), 1000, 3);
    // The list holds process ids whose sound is left out; the test's own process is listed, while
    // its Player children are separate processes and are captured.
    SystemTapSource system(collected.callback(), {getpid()});
    system.start();
    Player player(server, (files / "tone.wav").string());
    std::this_thread::sleep_for(1500ms);
    system.stop();
    auto samples = collected.take();
    EXPECT_GT(samples.size(), 16000u);
    double tone = toneAmplitude(samples, 1000);
    EXPECT_GT(tone, 0.1);
    EXPECT_LT(toneAmplitude(samples, 440), tone / 100);
}

TEST_F(CaptureTest, ExcludedPlayerIsLeftOutWhileOthersComeAndGo)
{
    writeTone((files / "excluded.wav").string(), 600, 8);
    writeTone((files / "first.wav").string(), 1000, 1);
    writeTone((files / "second.wav").string(), 2500, 3);
    writeTone((files / "third.wav").string(), 1700, 3);
    Player excluded(server, (files / "excluded.wav").string());
    std::this_thread::sleep_for(300ms);
    // The excluded player is already playing after 300 ms; a further id matching no player must
    // not disturb capture.
    SystemTapSource system(collected.callback(), {getpid(), 999999, excluded.pid()});
    system.start();
    {
        Player first(server, (files / "first.wav").string());
        // wait returns when the one-second tone has ended, so this stream is gone before the next
        // two start.
        first.wait();
    }
    auto whileFirst = collected.take();
    // Two at once are captured apart and summed.
    Player second(server, (files / "second.wav").string());
    Player third(server, (files / "third.wav").string());
    std::this_thread::sleep_for(1500ms);
    system.stop();
    auto whileSecond = collected.take();

    double firstTone = toneAmplitude(whileFirst, 1000);
    EXPECT_GT(firstTone, 0.05);
    // The excluded 600 Hz tone must stay under a fiftieth of what was captured.
    EXPECT_LT(toneAmplitude(whileFirst, 600), firstTone / 50);
    double secondTone = toneAmplitude(whileSecond, 2500);
    EXPECT_GT(secondTone, 0.05);
    EXPECT_GT(toneAmplitude(whileSecond, 1700), 0.05);
    EXPECT_LT(toneAmplitude(whileSecond, 600), secondTone / 50);
}

TEST_F(CaptureTest, CaptureComesBackAfterTheServerRestarts)
{
    MicSource mic(collected.callback());
    mic.start();
    std::this_thread::sleep_for(700ms);
    EXPECT_GT(toneAmplitude(collected.take(), 440), 0.05);

    server.kill();
    std::this_thread::sleep_for(300ms);
    // Discards what was buffered before the server went down.
    collected.take();
    std::this_thread::sleep_for(500ms);
    // With the server dead, half a second brings no samples.
    EXPECT_TRUE(collected.take().empty());

    server.restart();
    // Time for the source to reconnect to the restarted server.
    std::this_thread::sleep_for(2500ms);
    auto start = std::chrono::steady_clock::now();
    mic.stop();
    // stop must not hang on a reconnecting capture thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The last second: a server may take a while to set its devices up.
    auto samples = collected.take();
    // Keeps the last 16000 samples (one second at 16 kHz), or all of them if fewer arrived.
    samples.erase(samples.begin(), samples.end() - std::min<std::ptrdiff_t>(16000, std::ssize(samples)));
    EXPECT_GT(toneAmplitude(samples, 440), 0.05);
}

TEST_F(CaptureTest, NewDefaultDevicesAreFollowed)
{
    Collector computer;
    MicSource mic(collected.callback());
    SystemTapSource system(computer.callback(), {getpid()});
    mic.start();
    system.start();
    std::this_thread::sleep_for(500ms);
    // A second microphone built as the first one is.
    server.pactl("load-module module-null-sink sink_name=othermicsink rate=44100 channels=1");
    // PipeWire's pulse server has no sine generator: a player feeds it.
    writeTone((files / "880.wav").string(), 880, 5);
    std::optional<Player> otherMicTone;
    // The pulseaudio server uses module-sine instead.
    if (server.isPipeWire())
        otherMicTone.emplace(server, (files / "880.wav").string(), "othermicsink");
    else
        server.pactl("load-module module-sine sink=othermicsink frequency=880");
    server.pactl("load-module module-remap-source source_name=othermic master=othermicsink.monitor");
    server.pactl("load-module module-null-sink sink_name=othersink rate=44100 channels=2");
    // Kept at a low latency as the test server's own devices are.
    server.pactl("load-module module-loopback source=othersink.monitor sink=drain latency_msec=40 source_dont_move=1 sink_dont_move=1");
    server.pactl("load-module module-loopback source=othermicsink.monitor sink=drain latency_msec=40 source_dont_move=1 sink_dont_move=1");
    server.pactl("suspend-sink othersink 1; pactl suspend-sink othersink 0");
    server.pactl("suspend-sink othermicsink 1; pactl suspend-sink othermicsink 0");
    // Moving both defaults: running sources must switch to the new devices without a restart.
    server.pactl("set-default-source othermic");
    server.pactl("set-default-sink othersink");
    std::this_thread::sleep_for(300ms);
    // Drops what arrived from the old devices before the switch settled.
    collected.take();
    computer.take();
    writeTone((files / "tone.wav").string(), 1000, 3);
    Player player(server, (files / "tone.wav").string());
    std::this_thread::sleep_for(1500ms);
    mic.stop();
    system.stop();
    auto micSamples = collected.take();
    auto computerSamples = computer.take();
    EXPECT_GT(micSamples.size(), 8000u);
    EXPECT_GT(computerSamples.size(), 8000u);
    EXPECT_GT(toneAmplitude(micSamples, 880), 0.05);
    // The old microphone's 440 Hz must be mostly gone from the mic samples.
    EXPECT_LT(toneAmplitude(micSamples, 440), toneAmplitude(micSamples, 880) / 20);
    EXPECT_GT(toneAmplitude(computerSamples, 1000), 0.05);
}

TEST_F(CaptureTest, SourcesStopPromptlyWhenTheServerIsGone)
{
    SystemTapSource system(collected.callback(), {getpid()});
    system.start();
    server.kill();
    std::this_thread::sleep_for(1500ms);
    auto start = std::chrono::steady_clock::now();
    system.stop();
    // With the server killed right after start, stop must still return within half a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(CaptureTest, MonitorStandingInForAMicrophoneIsRefused)
{
    // A sink's monitor made the default source must not be taken for a microphone.
    server.pactl("set-default-source testsink.monitor");
    MicSource mic(collected.callback());
    HelperError error = errorOf([&] { mic.start(); });
    EXPECT_EQ(error.code, "unavailable");
    EXPECT_EQ(error.message, "nenhum microfone disponível");
}

TEST(CaptureWithoutServer, SourcesReportTheMissingDevice)
{
    TemporaryFolder folder;
    // An address whose socket does not exist, so both sources find no server; there is no fixture
    // here.
    setenv("PULSE_SERVER", ("unix:" + (folder / "none").string()).c_str(), 1);
    Collector collected;
    MicSource mic(collected.callback());
    SystemTapSource system(collected.callback(), {getpid()});
    HelperError micError = errorOf([&] { mic.start(); });
    HelperError systemError = errorOf([&] { system.start(); });
    EXPECT_EQ(micError.code, "unavailable");
    EXPECT_EQ(micError.message, "nenhum microfone disponível");
    EXPECT_EQ(systemError.code, "unavailable");
    EXPECT_EQ(systemError.message, "sem dispositivo de saída de áudio");
}

TEST(SystemSoundMessages, StatusesAreSignedDecimals)
{
    // The status appears as a signed decimal; the server address is named only when it is not
    // empty, as the -5 case shows, and the reason after "recusou:" depends on the status.
    EXPECT_EQ(tapRefusedMessage(-1, "/run/user/1000/pulse/native"),
        "não foi possível capturar o som do computador (código -1); o servidor de áudio /run/user/1000/pulse/native "
        "recusou: Access denied");
    EXPECT_EQ(tapRefusedMessage(-5, ""),
        "não foi possível capturar o som do computador (código -5); o servidor de áudio recusou: No such entity");
    EXPECT_EQ(captureDeviceFailedMessage(-17), "falha ao criar o dispositivo de captura (código -17)");
    EXPECT_EQ(captureStartFailedMessage(0), "falha ao iniciar a captura do sistema (código 0)");
}

}

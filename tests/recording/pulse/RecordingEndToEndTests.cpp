/*
 * End-to-end tests that drive a helper process through JSON calls (start, status, pause, resume,
 * stop, selftest, permission) while a private audio server from PulseServer supplies a 440 Hz fake
 * microphone and test players supply system tones. Each fixture builds the server, then a
 * temporary folder, then the helper with the server's environment, so the helper always reaches
 * this test's own server. Each test then reads the WAV file back and checks that the header's data
 * size matches the sample count, that durationMs fits between clock readings taken before and
 * after calls, and tone strengths from toneAmplitude at 16 kHz. Some tests also kill, freeze or
 * restart the server, signal the helper, or limit its file size, to check that the file and the
 * timeline stay whole.
 */
#include "recording/WavFile.h"
#include "recording/pulse/PulseServer.h"
#include "support/HelperProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <sys/resource.h>
#include <thread>

using namespace tarvio;
using namespace tarvio::testing;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Divides by 32768, so -32768 maps to -1.0 and 32767 to about 0.99997; this is the scale of the
// thresholds (0.02, 0.05) that tone amplitudes and levels are compared with.
std::vector<float> asFloats(const std::vector<int16_t>& samples)
{
    std::vector<float> result;
    result.reserve(samples.size());
    for (int16_t sample : samples)
        result.push_back(float(sample) / 32768.0f);
    return result;
}

// A WAV file as the host reads it after the recording.
struct Recorded {
    // `bytes` is declared before `samples`, so it is filled first and the samples can be parsed
    // from it.
    explicit Recorded(const std::filesystem::path& path) : bytes(readBytes(path)), samples(wavSamples(bytes)) {}
    // The data-chunk size sits at offset 40 of the 44-byte header; a shorter file yields 0, so
    // header checks fail instead of reading past the end. At two bytes per sample it should equal
    // samples.size() * 2.
    uint32_t headerDataBytes() const { return bytes.size() >= 44 ? le32At(bytes, 40) : 0; }
    double tone(double frequency) const { return toneAmplitude(asFloats(samples), frequency); }

    std::vector<uint8_t> bytes;
    std::vector<int16_t> samples;
};

class RecordingEndToEndTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return (folder / name).string(); }
    // Records a failure when the call returned no "result" but still returns a null Json, so the
    // test can go on and report later mismatches too.
    Json result(const Json& response)
    {
        EXPECT_TRUE(response.contains("result")) << response;
        return response.value("result", Json());
    }

    // Declaration order matters: the server exists before the helper asks for its environment, and
    // the helper is destroyed before the folder and the server.
    PulseServer server;
    TemporaryFolder folder;
    HelperProcess helper {server.environment()};
};

TEST_F(RecordingEndToEndTest, BothSidesOfACallAtTheWallClockPace)
{
    writeTone(file("call.wav"), 1000, 8);
    // The player gets 200 ms to be audibly playing before the recording starts, so the system side
    // hears the 1000 Hz tone from its first samples.
    Player player(server, file("call.wav"));
    std::this_thread::sleep_for(200ms);

    // The clock readings before and after start and stop bracket the real recording span for the
    // sample-count bounds below.
    auto beforeStart = SteadyClock::now();
    Json started = result(helper.call("recording.start", {{"path", file("rec.wav")}}));
    auto afterStart = SteadyClock::now();
    EXPECT_EQ(started["sources"], (Json {{"system", true}, {"mic", true}}));
    EXPECT_EQ(started["warnings"], Json::array());

    double systemLevel = 0, micLevel = 0;
    // Twelve polls of 250 ms record about 3 s. Each level only has to exceed zero once, so the
    // maximum over all polls is kept.
    for (int poll = 0; poll < 12; ++poll) {
        std::this_thread::sleep_for(250ms);
        Json status = result(helper.call("recording.status"));
        EXPECT_EQ(status["state"], "recording");
        systemLevel = std::max(systemLevel, status["levels"]["system"].get<double>());
        micLevel = std::max(micLevel, status["levels"]["mic"].get<double>());
    }
    EXPECT_GT(systemLevel, 0.0);
    EXPECT_GT(micLevel, 0.0);

    auto beforeStop = SteadyClock::now();
    Json stopped = result(helper.call("recording.stop"));
    auto afterStop = SteadyClock::now();
    EXPECT_EQ(stopped["path"], file("rec.wav"));

    Recorded recording(file("rec.wav"));
    // This is an assertion because every later check reads `samples`, which assumes the header and
    // the data agree.
    ASSERT_EQ(recording.headerDataBytes(), recording.samples.size() * 2);
    // Integer division at 16 kHz: for example, 48 000 samples give exactly 3000 ms, and 48 015
    // also give 3000.
    EXPECT_EQ(stopped["durationMs"], int64_t(recording.samples.size()) * 1000 / 16000);
    // Within one tick of the active wall-clock time.
    double shortest = Seconds(beforeStop - afterStart).count() * 16000;
    // 1600 samples is 100 ms at 16 kHz. If 3.0 s pass between afterStart and beforeStop, the file
    // needs at least 46 400 samples.
    double longest = Seconds(afterStop - beforeStart).count() * 16000;
    EXPECT_GE(double(recording.samples.size()), shortest - 1600);
    EXPECT_LE(double(recording.samples.size()), longest + 1600);
    // 440 Hz can only come from the microphone and 1000 Hz only from the player, so each check
    // proves one side was captured.
    EXPECT_GT(recording.tone(440), 0.02);
    EXPECT_GT(recording.tone(1000), 0.05);
}

TEST_F(RecordingEndToEndTest, AnExcludedPlayerIsAbsentAndTheOtherPresent)
{
    writeTone(file("excluded.wav"), 1000, 6);
    writeTone(file("other.wav"), 2500, 6);
    Player excluded(server, file("excluded.wav"));
    Player other(server, file("other.wav"));
    std::this_thread::sleep_for(200ms);
    // Only the system side is recorded, with the first player's pid excluded, so its 1000 Hz tone
    // must not appear.
    result(helper.call("recording.start",
        {{"path", file("rec.wav")}, {"sources", "system"}, {"excludePids", {excluded.pid()}}}));
    std::this_thread::sleep_for(2s);
    result(helper.call("recording.stop"));

    Recorded recording(file("rec.wav"));
    double present = recording.tone(2500);
    EXPECT_GT(present, 0.05);
    // The excluded tone must be under a fiftieth of the present one: if 2500 Hz measures 0.25,
    // 1000 Hz must stay below 0.005.
    EXPECT_LT(recording.tone(1000), present / 50);
}

TEST_F(RecordingEndToEndTest, PausedTimeIsAbsentFromFileAndDuration)
{
    result(helper.call("recording.start", {{"path", file("rec.wav")}, {"sources", "mic"}}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(result(helper.call("recording.pause"))["state"], "paused");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(result(helper.call("recording.resume"))["state"], "recording");
    std::this_thread::sleep_for(1s);
    Json stopped = result(helper.call("recording.stop"));
    // 1 s before the pause plus 1 s after it; the 1.5 s pause must add nothing, within 250 ms.
    EXPECT_NEAR(stopped["durationMs"].get<double>(), 2000, 250);
    Recorded recording(file("rec.wav"));
    EXPECT_EQ(stopped["durationMs"], int64_t(recording.samples.size()) * 1000 / 16000);
}

TEST_F(RecordingEndToEndTest, EachSourceAloneAndTheLifecycleRules)
{
    struct Case {
        std::string sources;
        Json started;
    };
    // `started` is the expected `sources` object, echoed both by start and by status.
    const std::vector<Case> cases {
        {"mic", {{"system", false}, {"mic", true}}},
        {"system", {{"system", true}, {"mic", false}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.sources);
        Json started = result(helper.call("recording.start", {{"path", file(test.sources + ".wav")}, {"sources", test.sources}}));
        EXPECT_EQ(started["sources"], test.started);
        // A second start while a recording is running is refused with invalid_params, whatever its
        // path.
        Json second = helper.call("recording.start", {{"path", file("second.wav")}});
        EXPECT_EQ(second["error"], (Json {{"code", "invalid_params"}, {"message", "já existe uma gravação em andamento"}}));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(result(helper.call("recording.status"))["sources"], test.started);
        // The sleep is 500 ms, so a duration above 400 ms leaves room for the capture starting
        // late.
        EXPECT_GT(result(helper.call("recording.stop"))["durationMs"].get<int64_t>(), 400);
        // Stopping again after a stop reports not_found, so the second loop case starts from an
        // idle helper.
        Json again = helper.call("recording.stop");
        EXPECT_EQ(again["error"], (Json {{"code", "not_found"}, {"message", "nenhuma gravação em andamento"}}));
    }
    // Only the microphone file is checked for the 440 Hz tone; the system-only file has no player
    // feeding it.
    Recorded mic(file("mic.wav"));
    EXPECT_GT(mic.tone(440), 0.02);
}

TEST_F(RecordingEndToEndTest, WithoutAMicrophoneBothRecordsTheComputerAlone)
{
    // When the default source is the sink's monitor, the helper counts no microphone, while the
    // system side still works.
    server.pactl("set-default-source testsink.monitor");
    Json started = result(helper.call("recording.start", {{"path", file("rec.wav")}}));
    EXPECT_EQ(started["sources"], (Json {{"system", true}, {"mic", false}}));
    EXPECT_EQ(started["warnings"], Json {"mic_unavailable"});
    // A mic-only start during a recording gets invalid_params, the in-progress refusal, and not
    // the unavailable error checked after the stop.
    EXPECT_EQ(helper.call("recording.start", {{"path", file("mic.wav")}, {"sources", "mic"}})["error"]["code"],
        "invalid_params");
    result(helper.call("recording.stop"));
    EXPECT_EQ(helper.call("recording.start", {{"path", file("mic.wav")}, {"sources", "mic"}})["error"],
        (Json {{"code", "unavailable"}, {"message", "nenhum microfone disponível"}}));
}

TEST_F(RecordingEndToEndTest, AMicrophoneReplacedByAMonitorIsLostUntilItReturns)
{
    result(helper.call("recording.start", {{"path", file("rec.wav")}, {"sources", "mic"}}));
    // Polls status every 50 ms, for at most 5 s, until lostSources.mic equals `lost`; it returns
    // false on timeout.
    auto lostIs = [&](bool lost) {
        auto asked = SteadyClock::now();
        while (SteadyClock::now() - asked < 5s) {
            if (result(helper.call("recording.status"))["lostSources"]["mic"] == lost)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(lostIs(false));
    // Pointing the default source at a monitor marks the microphone lost, yet the recording
    // carries on and recovers once testmic is the default again.
    server.pactl("set-default-source testsink.monitor");
    EXPECT_TRUE(lostIs(true));
    EXPECT_EQ(result(helper.call("recording.status"))["state"], "recording");
    server.pactl("set-default-source testmic");
    EXPECT_TRUE(lostIs(false));
    result(helper.call("recording.stop"));
}

TEST_F(RecordingEndToEndTest, TheRecordingOutlivesTheAudioServer)
{
    result(helper.call("recording.start", {{"path", file("rec.wav")}}));
    std::this_thread::sleep_for(800ms);
    // SIGKILL: the server gets no chance to close its clients, and it stays dead for the rest of
    // the test.
    server.kill();
    // Four polls: each status must still report recording and answer within 500 ms, although the
    // server is gone.
    for (int poll = 0; poll < 4; ++poll) {
        std::this_thread::sleep_for(300ms);
        auto asked = SteadyClock::now();
        EXPECT_EQ(result(helper.call("recording.status"))["state"], "recording");
        EXPECT_LT(SteadyClock::now() - asked, 500ms);
    }
    auto asked = SteadyClock::now();
    Json stopped = result(helper.call("recording.stop"));
    EXPECT_LT(SteadyClock::now() - asked, 1s);
    // 800 ms before the kill plus about 1.2 s of polling gives about 2000 ms, so the time without
    // a server still counts in the duration.
    EXPECT_NEAR(stopped["durationMs"].get<double>(), 2000, 400);
    Recorded recording(file("rec.wav"));
    EXPECT_EQ(recording.headerDataBytes(), recording.samples.size() * 2);
    EXPECT_EQ(stopped["durationMs"], int64_t(recording.samples.size()) * 1000 / 16000);
}

TEST_F(RecordingEndToEndTest, AHungAudioServerHoldsNoRequestUp)
{
    auto beforeStart = SteadyClock::now();
    result(helper.call("recording.start", {{"path", file("rec.wav")}}));
    auto afterStart = SteadyClock::now();
    std::this_thread::sleep_for(500ms);
    // SIGSTOP leaves the sockets open but unanswered; status and stop together must still come
    // back within 1 s.
    server.freeze();
    std::this_thread::sleep_for(1s);
    auto asked = SteadyClock::now();
    EXPECT_EQ(result(helper.call("recording.status"))["state"], "recording");
    Json stopped = result(helper.call("recording.stop"));
    auto answered = SteadyClock::now();
    EXPECT_LT(answered - asked, 1s);
    server.thaw();
    // The wall-clock time of the recording, within a tick and some room.
    auto durationMs = stopped["durationMs"].get<double>();
    // The lower bound runs from the start's answer to the status request, minus 150 ms; the upper
    // bound runs from before start to the stop's answer, plus 150 ms.
    EXPECT_GE(durationMs, Seconds(asked - afterStart).count() * 1000 - 150);
    EXPECT_LE(durationMs, Seconds(answered - beforeStart).count() * 1000 + 150);
    Recorded recording(file("rec.wav"));
    EXPECT_EQ(recording.headerDataBytes(), recording.samples.size() * 2);
}

TEST_F(RecordingEndToEndTest, TheHostGoingAwayLeavesAWholeFile)
{
    struct Case {
        const char* name;
        int signal; // 0: the host closes standard input
    };
    // Signal 0 stands for the host closing the helper's standard input instead of sending a
    // signal.
    const Case cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh helper of its own; the fixture's helper stays idle.
        HelperProcess host(server.environment());
        std::string path = file(std::string(row.name) + ".wav");
        auto beforeStart = SteadyClock::now();
        ASSERT_TRUE(host.call("recording.start", {{"path", path}})["result"].is_object());
        auto afterStart = SteadyClock::now();
        std::this_thread::sleep_for(1500ms);
        auto ended = SteadyClock::now();
        if (row.signal)
            ::kill(host.pid(), row.signal);
        int status = host.finish();
        auto exited = SteadyClock::now();
        // The test expects -1 from finish() after a signal and 0 after a clean end of input.
        EXPECT_EQ(status, row.signal ? -1 : 0);
        EXPECT_EQ(host.errorOutput(), "");
        Recorded recording(path);
        ASSERT_GE(recording.bytes.size(), 44u);
        // Both size fields were finalised: the data size is the file size minus the 44-byte
        // header, and the RIFF size at offset 4 is the file size minus 8.
        EXPECT_EQ(recording.headerDataBytes(), recording.bytes.size() - 44);
        EXPECT_EQ(le32At(recording.bytes, 4), recording.bytes.size() - 8);
        // The recorded time lies between the start's answer and the end,
        // and within the life of the request and the process.
        double fileMs = double(recording.samples.size()) / 16.0;
        // The samples must cover the span from the start's answer to the moment the host went
        // away, and no more than from before the start to the process's exit, each with 50 ms of
        // slack.
        EXPECT_GE(fileMs, Seconds(ended - afterStart).count() * 1000 - 50);
        EXPECT_LE(fileMs, Seconds(exited - beforeStart).count() * 1000 + 50);
    }
}

TEST_F(RecordingEndToEndTest, AKilledHelperLeavesAReadableFile)
{
    result(helper.call("recording.start", {{"path", file("rec.wav")}, {"sources", "mic"}}));
    std::this_thread::sleep_for(2500ms);
    ::kill(helper.pid(), SIGKILL);
    helper.finish();
    Recorded recording(file("rec.wav"));
    // 16 kHz at two bytes per sample is 32 000 bytes a second, so the header may lag the data by
    // at most 1.2 s, that is 38 400 bytes.
    size_t dataBytes = recording.bytes.size() - 44;
    EXPECT_GT(recording.headerDataBytes(), 0u);
    EXPECT_LE(recording.headerDataBytes(), dataBytes);
    // At most about a second behind its data.
    EXPECT_LE(dataBytes - recording.headerDataBytes(), 1.2 * 32000);
}

TEST_F(RecordingEndToEndTest, NothingElseWritesTheFileOfTheRecording)
{
    result(helper.call("recording.start", {{"path", file("rec.wav")}, {"sources", "mic"}}));
    // The link points at the live recording, so the selftest would otherwise write through it into
    // that file.
    std::filesystem::create_symlink(file("rec.wav"), file("link.wav"));
    std::this_thread::sleep_for(300ms);
    // The selftest is refused as unable to create the path, and the recording afterwards still has
    // a consistent header and the tone.
    EXPECT_EQ(helper.call("recording.selftest", {{"path", file("link.wav")}})["error"],
        (Json {{"code", "internal"}, {"message", "não foi possível criar " + file("link.wav")}}));
    std::this_thread::sleep_for(300ms);
    Json stopped = result(helper.call("recording.stop"));
    Recorded recording(file("rec.wav"));
    EXPECT_EQ(recording.headerDataBytes(), recording.bytes.size() - 44);
    EXPECT_EQ(stopped["durationMs"], int64_t(recording.samples.size()) * 1000 / 16000);
    EXPECT_GT(recording.tone(440), 0.02);
}

TEST_F(RecordingEndToEndTest, AFullDiskIsReportedAndTheTimelineStaysWhole)
{
    // /dev/full makes the start fail as a file that cannot be created.
    EXPECT_EQ(helper.call("recording.start", {{"path", "/dev/full"}})["error"],
        (Json {{"code", "internal"}, {"message", "não foi possível criar /dev/full"}}));
    result(helper.call("recording.start", {{"path", file("rec.wav")}, {"sources", "mic"}}));
    std::this_thread::sleep_for(600ms);
    // The file may not grow any more, as on a full disk.
    rlimit full {rlim_t(std::filesystem::file_size(file("rec.wav"))), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(helper.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    std::this_thread::sleep_for(1s);
    Json failing = result(helper.call("recording.status"));
    EXPECT_EQ(failing["state"], "recording");
    EXPECT_EQ(failing["writeFailing"], true);
    EXPECT_EQ(failing["writeError"], "File too large");
    // After 1 s under the limit, more than 700 ms must already be counted as lost while the state
    // stays recording.
    EXPECT_GT(failing["lostMs"].get<int>(), 700);
    rlimit lifted {RLIM_INFINITY, RLIM_INFINITY};
    // Lifting the limit must clear writeFailing and writeError within 600 ms.
    ASSERT_EQ(::prlimit(helper.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0);
    std::this_thread::sleep_for(600ms);
    Json working = result(helper.call("recording.status"));
    EXPECT_EQ(working["writeFailing"], false);
    EXPECT_EQ(working["writeError"], nullptr);
    Json stopped = result(helper.call("recording.stop"));
    // 600 + 1000 + 600 ms = 2200 ms. About 1000 ms were lost, yet the duration still equals the
    // sample count, so the lost stretch is in the file.
    EXPECT_NEAR(stopped["durationMs"].get<double>(), 2200, 250);
    EXPECT_NEAR(stopped["lostMs"].get<double>(), 1000, 200);
    Recorded recording(file("rec.wav"));
    EXPECT_EQ(recording.headerDataBytes(), recording.bytes.size() - 44);
    EXPECT_EQ(stopped["durationMs"], int64_t(recording.samples.size()) * 1000 / 16000);
}

namespace {

// The longest run of zero samples in [from, to).
size_t longestSilence(const std::vector<int16_t>& samples, size_t from, size_t to)
{
    // Zero samples lengthen the current run and any other sample resets it; `to` is clamped to the
    // vector's size, and an empty range gives 0.
    size_t longest = 0, run = 0;
    for (size_t index = from; index < std::min(to, samples.size()); ++index) {
        run = samples[index] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

}

// A continuous tone through the microphone stays continuous in the file:
// no gap beyond 2 ms once 300 ms have passed since the start or the return
// of the audio server, nor anywhere around a pause; while the server is
// away, the status says the microphone is lost.
TEST_F(RecordingEndToEndTest, AContinuousToneStaysContinuous)
{
    // At 16 samples per ms: 300 ms is 4800 samples and a 2 ms gap is 32.
    const size_t settle = 300 * 16, gap = 2 * 16;
    result(helper.call("recording.start", {{"path", file("rec.wav")}, {"sources", "mic"}}));
    std::this_thread::sleep_for(1500ms);
    result(helper.call("recording.pause"));
    std::this_thread::sleep_for(500ms);
    result(helper.call("recording.resume"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(result(helper.call("recording.status"))["lostSources"], (Json {{"system", false}, {"mic", false}}));
    // The elapsed duration in ms times 16 is the sample index in the file where the server dies.
    size_t killedAt = size_t(result(helper.call("recording.status"))["durationMs"].get<int64_t>()) * 16;
    server.kill();
    std::this_thread::sleep_for(500ms);
    // The recording is mic-only, so only the microphone is reported lost; system stays false.
    EXPECT_EQ(result(helper.call("recording.status"))["lostSources"], (Json {{"system", false}, {"mic", true}}));
    server.restart();
    // Back once the microphone is no longer lost and its tone arrives again.
    auto waited = SteadyClock::now();
    auto back = [&] {
        Json status = result(helper.call("recording.status"));
        return status["lostSources"]["mic"] == false && status["levels"]["mic"].get<double>() > 0.05;
    };
    // Polls every 50 ms for up to 8 s; the check after the loop catches a timeout.
    while (!back() && SteadyClock::now() - waited < 8s)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result(helper.call("recording.status"))["lostSources"]["mic"], false);
    std::this_thread::sleep_for(1500ms);
    result(helper.call("recording.stop"));

    Recorded recording(file("rec.wav"));
    const auto& samples = recording.samples;
    EXPECT_LE(longestSilence(samples, settle, killedAt), gap) << "after the start, around the pause";
    // The server's absence is silence; once it is back, the tone is whole.
    size_t returned = killedAt;
    // `returned` ends up just past the last run of more than 32 zeros after the kill, or stays at
    // killedAt when there is none.
    for (size_t index = killedAt, run = 0; index < samples.size(); ++index) {
        run = samples[index] == 0 ? run + 1 : 0;
        if (run > gap)
            returned = index + 1;
    }
    // The server was away about 500 ms, so the last silence must end at least 8000 samples after
    // the kill, and at least 1 s of samples must follow it.
    ASSERT_GT(returned, killedAt + 8000) << "no silence while the server was away";
    ASSERT_GT(samples.size(), returned + 16000);
    EXPECT_GT(recording.tone(440), 0.02);
}

// Where a resume lands, the file goes on with the sound as it was captured:
// no run of zeros, each tone as strong right after the resume as later on,
// and no dip in the sound's level where the two stretches join (20 ms
// windows, blind to the tone's phase). Steady tones on both devices, for
// each source alone and both together.
TEST_F(RecordingEndToEndTest, AResumeGoesOnWithTheSoundAsCaptured)
{
    // The 1000 Hz system tone plays through all three cases.
    server.playSystemTone(1000);
    struct Case {
        std::string sources;
        std::vector<double> tones;
    };
    const std::vector<Case> cases {{"mic", {440}}, {"system", {1000}}, {"both", {440, 1000}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.sources);
        std::string path = file(test.sources + ".wav");
        result(helper.call("recording.start", {{"path", path}, {"sources", test.sources}}));
        std::this_thread::sleep_for(2s);
        // Paused time is absent from the file, so the duration at the pause, times 16, is the
        // sample index where the resumed audio begins.
        size_t resumedAt = size_t(result(helper.call("recording.pause"))["durationMs"].get<int64_t>()) * 16;
        std::this_thread::sleep_for(500ms);
        result(helper.call("recording.resume"));
        std::this_thread::sleep_for(2s);
        result(helper.call("recording.stop"));

        const std::vector<int16_t> samples = Recorded(path).samples;
        ASSERT_GT(samples.size(), resumedAt + 16000);
        auto part = [&](size_t from, size_t count) {
            return asFloats({samples.begin() + long(from), samples.begin() + long(from + count)});
        };
        auto rms = [&](size_t from, size_t count) {
            double sum = 0;
            for (float sample : part(from, count))
                sum += double(sample) * sample;
            return std::sqrt(sum / double(count));
        };
        // Zero runs are checked from 0.5 s before the resume to 1 s after it; 2 s of recording
        // make resumedAt about 32 000, so the subtraction cannot go below zero.
        const size_t zeros = longestSilence(samples, resumedAt - 8000, resumedAt + 16000);
        double lowest = 1;
        // 320-sample windows (20 ms) step by 160 samples over the 8000 samples (500 ms) after the
        // resume, which gives 50 windows; RMS ignores the tone's phase.
        for (size_t from = resumedAt; from < resumedAt + 8000; from += 160)
            lowest = std::min(lowest, rms(from, 320));
        // The reference level is the RMS of the next 500 ms. Every early window must stay above 70
        // % of it, e.g. above 0.14 if it is 0.2.
        const double steady = rms(resumedAt + 8000, 8000);
        std::printf("%s, %s: longest zero run %zu samples; lowest level in the 500 ms after the resume %.3f, "
                    "later %.3f\n", server.isPipeWire() ? "PipeWire" : "PulseAudio", test.sources.c_str(), zeros,
            lowest, steady);
        EXPECT_LE(zeros, 32u);
        EXPECT_GT(lowest, 0.7 * steady);
        for (double frequency : test.tones) {
            // The 1600 samples (100 ms) after the resume are compared with 500 ms taken half a
            // second later.
            double after = toneAmplitude(part(resumedAt, 1600), frequency);
            double later = toneAmplitude(part(resumedAt + 8000, 8000), frequency);
            std::printf("  %.0f Hz at %.3f in the 100 ms after the resume, %.3f later\n", frequency, after, later);
            EXPECT_GT(later, 0.02) << frequency;
            EXPECT_GT(after, 0.7 * later) << frequency;
        }
    }
}

TEST(RecordingWithoutServer, EachSourcesValueGetsItsError)
{
    TemporaryFolder folder;
    // PULSE_SERVER names a socket that does not exist inside the empty folder, so no audio server
    // can be reached.
    HelperProcess helper({{"PULSE_SERVER", "unix:" + (folder / "none").string()}});
    struct Case {
        std::string sources;
        Json error;
    };
    const Json noMic = {{"code", "unavailable"}, {"message", "nenhum microfone disponível"}};
    const Json noOutput = {{"code", "unavailable"}, {"message", "sem dispositivo de saída de áudio"}};
    // "both" fails with the missing-output error, not with a recording of the microphone alone.
    const std::vector<Case> cases {{"mic", noMic}, {"system", noOutput}, {"both", noOutput}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.sources);
        std::string path = (folder / (test.sources + ".wav")).string();
        EXPECT_EQ(helper.call("recording.start", {{"path", path}, {"sources", test.sources}})["error"], test.error);
        EXPECT_EQ(helper.call("recording.status")["result"]["state"], "idle");
        // A refused start still leaves a 44-byte header-only file at its path.
        EXPECT_EQ(readBytes(path).size(), 44u);
    }
    EXPECT_EQ(helper.call("recording.permission")["result"],
        (Json {{"mic", "authorized"}, {"system", "unknown"}, {"systemSupported", true}}));
    // Even after the failures, the helper ends with status 0 and nothing on standard error.
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errorOutput(), "");
}

}

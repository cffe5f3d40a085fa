/*
 * Exercises RecordingSession, which writes a mono WAV of 16-bit samples at 16000 per second (1600
 * per 100 ms tick), summing the mic and system sources sample by sample. create opens the file,
 * and start opens the requested sources. Each tick of the clock's timer then writes whatever the
 * wall clock says is due, with silence where no source delivered. pause and stop write what is
 * due, and stop and finishAllForExit also finish the header. TestClock fires ticks and steps the
 * wall clock separately.
 */
#include "channel/HelperError.h"
#include "recording/FakeCaptureDevices.h"
#include "recording/RecordingSession.h"
#include "recording/TestClock.h"
#include "recording/WavFile.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace tarvio;
using namespace tarvio::testing;
using namespace std::chrono_literals;

namespace {

class RecordingSessionTest : public ::testing::Test {
protected:
    // An empty path falls back to the fixture's rec.wav.
    std::shared_ptr<RecordingSession> makeSession(bool system, bool mic, std::string path = {})
    {
        if (path.empty())
            path = file.string();
        return RecordingSession::create(path, system, mic, devices, clock);
    }
    std::vector<uint8_t> bytes() { return readBytes(file); }
    std::vector<int16_t> samples() { return wavSamples(bytes()); }

    TemporaryFolder folder;
    std::filesystem::path file = folder / "rec.wav";
    FakeCaptureDevices devices;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

}

// 25 ticks are 2500 ms, 40000 samples or 80000 bytes. The header's data size at offset 40 reads
// 80000, and the RIFF size at offset 4 reads 80036, the file size less 8. The id has 36
// characters, none of them a to f.
TEST_F(RecordingSessionTest, NoSourceFillsTheFileWithSilenceAtTheWallClockPace)
{
    auto session = makeSession(false, false);
    EXPECT_EQ(session->id().size(), 36u);
    EXPECT_EQ(session->id().find_first_of("abcdef"), std::string::npos);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(25));
    EXPECT_EQ(session->emitted(), 40000);
    EXPECT_EQ(session->stop(), 2500);
    auto data = bytes();
    ASSERT_EQ(data.size(), 44u + 80000u);
    EXPECT_EQ(le32At(data, 40), 80000u);
    EXPECT_EQ(le32At(data, 4), 80036u);
    EXPECT_EQ(wavSamples(data), std::vector<int16_t>(40000, 0));
}

// One 250 ms step takes the session from 100 ms to all 350 ms due, 1600 + 4000 samples, not just
// whole ticks.
TEST_F(RecordingSessionTest, LateTickWritesTheWholeGap)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advance(100ms));
    EXPECT_EQ(session->emitted(), 1600);
    ASSERT_TRUE(clock->advance(250ms));
    EXPECT_EQ(session->emitted(), 1600 + 4000);
    // The timer keeps its schedule: the next firing is at 400 ms.
    ASSERT_TRUE(clock->advance(50ms));
    EXPECT_EQ(session->emitted(), 6400);
    session->stop();
}

// The 40 ms with no tick is written by stop: 340 ms, 340 × 16 = 5440 samples.
TEST_F(RecordingSessionTest, StopWritesWhatIsDueSinceTheLastTick)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(3));
    clock->stepWall(40ms);
    EXPECT_EQ(session->stop(), 340);
    EXPECT_EQ(samples().size(), 340u * 16);
}

// The mic never delivers here, so the file is silence paced by the clock: 3000 + 2000 ms make 5000
// ms, 80000 samples.
TEST_F(RecordingSessionTest, PausedTimeIsExcluded)
{
    auto session = makeSession(false, true);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(30));
    session->pause();
    EXPECT_TRUE(session->isPaused());
    ASSERT_TRUE(clock->advance(10s));
    EXPECT_EQ(session->emitted(), 48000);
    session->resume();
    EXPECT_FALSE(session->isPaused());
    ASSERT_TRUE(clock->advanceTicks(20));
    EXPECT_EQ(session->stop(), 5000);
    EXPECT_EQ(samples().size(), 80000u);
}

// A microphone that captures all the time, in blocks of 85 ms that arrive as
// they end; each sample holds its capture time (in samples, counted from 1).
// After a resume the file goes on with what was captured from the resume on,
// right after what was captured before the pause: no silence between, and
// the sound no later in the file than before the pause.
TEST_F(RecordingSessionTest, AResumeGoesOnWithTheSoundCapturedFromItOn)
{
    // Values 1 to 30000 fit int16 and are never 0, so silence stands apart and each written sample
    // traces back to its capture index.
    constexpr int64_t period = 30000;
    auto captured = [](int64_t index) { return int16_t(index % period + 1); };
    auto session = makeSession(false, true);
    session->start({});
    int64_t now = 0; // milliseconds
    // Every 85 ms a block of 85 × 16 = 1360 samples is delivered. The +0.5 keeps each value above
    // its integer, so truncating back to int16 returns captured(index).
    auto runUntil = [&](int64_t end) {
        for (; now < end; now += 5) {
            ASSERT_TRUE(clock->advance(5ms));
            if ((now + 5) % 85 != 0)
                continue;
            std::vector<float> block;
            for (int64_t index = (now + 5 - 85) * 16; index < (now + 5) * 16; ++index)
                block.push_back((float(captured(index)) + 0.5f) / 32767.0f);
            devices.mic->deliver(block);
        }
    };
    // Paused from 1030 to 1550 ms, then 950 ms more: stop returns 1980.
    runUntil(1030);
    session->pause();
    session->pause(); // again: changes nothing
    EXPECT_EQ(session->emitted(), 1030 * 16);
    runUntil(1550);
    session->resume();
    session->resume(); // not paused: changes nothing
    runUntil(2500);
    EXPECT_EQ(session->stop(), 1030 + 950);

    // The first block (85 ms) comes after a cushion that makes 250 ms.
    const int64_t delay = 4000 - 85 * 16, pausedAt = 1030 * 16, paused = 520 * 16;
    // The leading silence is 4000 − 1360 = 2640 samples. Past the pause point plus that delay, the
    // index skips the 520 × 16 = 8320 samples captured while paused, keeping the same delay.
    std::vector<int16_t> expected;
    for (int64_t position = 0; position < (1030 + 950) * 16; ++position) {
        int64_t index = position - delay;
        if (position >= pausedAt + delay)
            index += paused;
        expected.push_back(index < 0 ? 0 : captured(index));
    }
    auto written = samples();
    ASSERT_EQ(written.size(), expected.size());
    for (size_t position = 0; position < written.size(); ++position)
        ASSERT_EQ(written[position], expected[position]) << position;
}

// 1000 ms by ticks plus 50 ms by pause give 1050 ms, 16800 samples.
TEST_F(RecordingSessionTest, PauseWritesWhatIsDueAndStopWhilePausedNothingMore)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(10));
    clock->stepWall(50ms); // under one tick's worth: written by the pause
    session->pause();
    ASSERT_TRUE(clock->advance(3s));
    EXPECT_EQ(session->stop(), 1050);
    EXPECT_EQ(samples().size(), 16800u);
    // A second stop only answers again.
    EXPECT_EQ(session->stop(), 1050);
    EXPECT_EQ(samples().size(), 16800u);
}

// The next tick fills the 30 s step with silence: 1600 + 480000 + 1600 samples. After the step
// back, the ten ticks only bring the wall clock back to where writing stopped.
TEST_F(RecordingSessionTest, WallClockStepsForwardAndBack)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advance(100ms));
    // The machine slept half a minute: the monotonic clock did not move.
    clock->stepWall(30s);
    ASSERT_TRUE(clock->advance(100ms));
    EXPECT_EQ(session->emitted(), 1600 + 30 * 16000 + 1600);
    int64_t reached = session->emitted();
    // Set back by one second: nothing is written until the target passes.
    clock->stepWall(-1s);
    ASSERT_TRUE(clock->advanceTicks(10));
    EXPECT_EQ(session->emitted(), reached);
    ASSERT_TRUE(clock->advance(100ms));
    EXPECT_EQ(session->emitted(), reached + 1600);
    session->stop();
    EXPECT_EQ(samples().size(), size_t(reached + 1600));
}

// One jump of the clock adds at most a minute, either way; afterwards the
// recording goes on at the pace of the clock.
TEST_F(RecordingSessionTest, ClockJumpsAreBounded)
{
    using Years = std::chrono::duration<int64_t, std::ratio<31556952>>;
    // Years are average Gregorian years of 31556952 s. A step ahead adds at most 960000 samples on
    // the next tick, that tick's own 100 ms included, so 59.9 s just reaches the cap. After a step
    // back of over a minute, the next tick writes nothing and later ticks write 1600 each, with no
    // wait for the wall clock to catch up.
    struct Case {
        const char* name;
        std::chrono::milliseconds step;
        int64_t added; // by the tick after the step
    };
    const int64_t minute = 60 * 16000;
    const Case cases[] = {
        {"five years ahead", Years(5), minute},
        {"just beyond a minute", 60s + 1ms, minute},
        {"a minute less a tick", 59900ms, minute},
        {"five years back", -Years(5), 0},
        {"beyond a minute back", -61s, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto session = makeSession(false, false);
        session->start({});
        ASSERT_TRUE(clock->advance(100ms));
        clock->stepWall(row.step);
        ASSERT_TRUE(clock->advance(100ms));
        EXPECT_EQ(session->emitted(), 1600 + row.added);
        ASSERT_TRUE(clock->advanceTicks(3));
        EXPECT_EQ(session->emitted(), 1600 + row.added + 3 * 1600);
        session->stop();
        EXPECT_EQ(samples().size(), size_t(1600 + row.added + 3 * 1600));
    }
}

// The ten ticks after the step back write nothing and are not counted. After stepping forward, the
// next tick is the tenth that writes, catching up 1100 ms, and its rewrite reports 2000 ms: 32000
// bytes of ticks plus 32000 for the second.
TEST_F(RecordingSessionTest, HeaderIsRewrittenEveryTenWritingTicks)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(9));
    EXPECT_EQ(le32At(bytes(), 40), 0u);
    // Ticks with nothing due do not count.
    clock->stepWall(-1s);
    ASSERT_TRUE(clock->advanceTicks(10));
    clock->stepWall(1s);
    EXPECT_EQ(le32At(bytes(), 40), 0u);
    ASSERT_TRUE(clock->advance(100ms));
    EXPECT_EQ(le32At(bytes(), 40), 2u * 1600 * 10 + 2u * 16000);
    session->stop();
}

// The pids reach the devices as given. The mic's 4400 samples of 0.5 add onto the system's 4800 of
// 0.25, the system alone fills 4400 to 4799, and silence follows up to 6400. Each source is
// stopped once.
TEST_F(RecordingSessionTest, SourcesAreMixedByIndex)
{
    auto session = makeSession(true, true);
    session->start({7, 9});
    EXPECT_EQ(devices.excluded, (std::vector<int32_t>{7, 9}));
    EXPECT_TRUE(session->hasMic());
    EXPECT_TRUE(session->hasSystemSource());
    // Blocks longer than the cushion a source starts with.
    devices.system->deliver(std::vector<float>(4800, 0.25f));
    devices.mic->deliver(std::vector<float>(4400, 0.5f));
    devices.mic->deliver({});
    ASSERT_TRUE(clock->advance(100ms));
    auto levels = session->levels();
    EXPECT_EQ(levels[0], 1.0f);
    EXPECT_EQ(levels[1], 1.0f);
    ASSERT_TRUE(clock->advanceTicks(3));
    session->stop();
    EXPECT_EQ(devices.mic->stopCount(), 1);
    EXPECT_EQ(devices.system->stopCount(), 1);
    auto written = samples();
    ASSERT_EQ(written.size(), 6400u);
    EXPECT_EQ(written[0], int16_t((0.25f + 0.5f) * 32767.0f));
    EXPECT_EQ(written[4399], int16_t((0.25f + 0.5f) * 32767.0f));
    EXPECT_EQ(written[4400], int16_t(0.25f * 32767.0f));
    EXPECT_EQ(written[4800], 0);
}

// 1600 + 8000 = 9600 samples carry sound; 16383 is 0.5 × 32767 truncated.
TEST_F(RecordingSessionTest, SourceDeliveringTooMuchIsCutToTheClock)
{
    auto session = makeSession(false, true);
    session->start({});
    // Five seconds at once: the push keeps 2 s, the first pull leaves 0.5 s.
    devices.mic->deliver(std::vector<float>(80000, 0.5f));
    ASSERT_TRUE(clock->advanceTicks(10));
    EXPECT_EQ(session->emitted(), 16000);
    session->stop();
    auto written = samples();
    ASSERT_EQ(written.size(), 16000u);
    const size_t carried = 1600 + 8000;
    for (size_t index = 0; index < written.size(); ++index)
        ASSERT_EQ(written[index], index < carried ? 16383 : 0) << index;
}

// Ticks and the level and pause queries on the test thread run alongside both fakes' threads.
// Pausing after the ninth tick and resuming after the thirteenth leave 900 + 700 = 1600 ms.
TEST_F(RecordingSessionTest, StreamingSourcesFromTheirOwnThreads)
{
    devices.micStream = 0.125f;
    devices.systemStream = 0.25f;
    auto session = makeSession(true, true);
    session->start({});
    for (int tick = 0; tick < 20; ++tick) {
        ASSERT_TRUE(clock->advance(100ms));
        session->levels();
        session->isPaused();
        if (tick == 8)
            session->pause();
        if (tick == 12)
            session->resume();
    }
    EXPECT_EQ(session->stop(), 1600);
    auto written = samples();
    ASSERT_EQ(written.size(), 25600u);
    // Mostly the sum of both; never beyond it.
    int16_t sum = int16_t((0.125f + 0.25f) * 32767.0f);
    for (int16_t sample : written)
        ASSERT_LE(sample, sum);
}

// Passes when the stored mic callback can still run after the session is destroyed.
TEST_F(RecordingSessionTest, CallbacksAfterTheSessionIsGoneAreDropped)
{
    auto session = makeSession(false, true);
    session->start({});
    session->stop();
    session.reset();
    std::vector<float> block(100, 0.5f);
    devices.micCallback(block);
}

// The two ticks' 3200 samples, 6400 bytes, were written before the reset.
TEST_F(RecordingSessionTest, DroppedWithoutStopEndsItsTimer)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(2));
    session.reset();
    // The header of the last rewrite stays: none happened yet.
    auto data = bytes();
    EXPECT_EQ(data.size(), 44u + 6400u);
    EXPECT_EQ(le32At(data, 40), 0u);
}

// mic_denied is added before start and stays first. A failing mic only warns when the system is
// also requested, and an unsupported system throws invalid_params once no mic is left. When both
// fail, the system's error is raised after the mic warning. Each row has its own fakes but shares
// the fixture's clock, and a successful start records 100 ms.
TEST_F(RecordingSessionTest, StartFailuresTable)
{
    const HelperError micError = unavailable("nenhum microfone disponível");
    const HelperError systemError = internalError("tap falhou");
    struct Case {
        const char* name;
        bool system, mic;
        bool micFails, systemFails, supported;
        std::optional<HelperError> raised;
        std::vector<std::string> warnings;
        bool hasSystem, hasMic;
    };
    const Case cases[] = {
        {"mic fails alone", false, true, true, false, true, micError, {}, false, false},
        {"mic fails with system", true, true, true, false, true, {}, {"mic_unavailable"}, true, false},
        {"unsupported with mic", true, true, false, false, false, {}, {"system_audio_unsupported"}, false, true},
        {"unsupported alone", true, false, false, false, false,
            invalidParams("o som do computador exige macOS 14.2 ou mais novo"), {}, false, false},
        {"unsupported, mic failed", true, true, true, false, false,
            invalidParams("o som do computador exige macOS 14.2 ou mais novo"), {"mic_unavailable"}, false, false},
        {"system fails with mic", true, true, false, true, true, {}, {"system_audio_unavailable"}, false, true},
        {"system fails alone", true, false, false, true, true, systemError, {}, false, false},
        {"both fail", true, true, true, true, true, systemError, {"mic_unavailable"}, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        FakeCaptureDevices fake;
        if (row.micFails)
            fake.micFailure = micError;
        if (row.systemFails)
            fake.systemFailure = systemError;
        fake.supported = row.supported;
        auto session = RecordingSession::create(file.string(), row.system, row.mic, fake, clock);
        session->addWarning("mic_denied");
        std::optional<HelperError> raised;
        try {
            session->start({});
        } catch (const HelperError& error) {
            raised = error;
        }
        EXPECT_EQ(raised.has_value(), row.raised.has_value());
        if (raised && row.raised) {
            EXPECT_EQ(raised->code, row.raised->code);
            EXPECT_EQ(raised->message, row.raised->message);
        }
        std::vector<std::string> warnings{"mic_denied"};
        warnings.insert(warnings.end(), row.warnings.begin(), row.warnings.end());
        EXPECT_EQ(session->warnings(), warnings);
        EXPECT_EQ(session->hasSystemSource(), row.hasSystem);
        EXPECT_EQ(session->hasMic(), row.hasMic);
        if (raised) {
            // A failed start leaves a finished, empty file.
            EXPECT_EQ(readBytes(file).size(), 44u);
            continue;
        }
        ASSERT_TRUE(clock->advance(100ms));
        EXPECT_EQ(session->stop(), 100);
    }
}

// create throws internal, naming the path, before any source opens, so the fake mic stays null.
TEST_F(RecordingSessionTest, FileThatCannotBeCreated)
{
    std::string path = (folder / "nowhere/rec.wav").string();
    try {
        makeSession(false, true, path);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.code, "internal");
        EXPECT_EQ(error.message, "não foi possível criar " + path);
    }
    EXPECT_EQ(devices.mic, nullptr);
}

// A full disk in the middle of a recording: the status says so while it
// lasts, the recording goes on, and once writing works again the file's
// timeline is whole, the lost part silent.
TEST_F(RecordingSessionTest, WriteFailuresLeaveSilenceAndAreCounted)
{
    // The first 4000-sample block equals the 250 ms cushion, so sound starts at sample 0. The
    // limit admits the header and one second; the next ten ticks lose 16000 samples, yet the file
    // holds 3 × 32000 bytes with that second silent.
    auto session = makeSession(false, true);
    session->start({});
    auto deliverTick = [&] {
        devices.mic->deliver(std::vector<float>(1600, 0.5f));
        return clock->advance(100ms);
    };
    devices.mic->deliver(std::vector<float>(4000, 0.5f));
    for (int tick = 0; tick < 10; ++tick)
        ASSERT_TRUE(deliverTick());
    EXPECT_FALSE(session->writeState().failing);
    {
        FileSizeLimit full(44 + 16000 * 2);
        for (int tick = 0; tick < 10; ++tick)
            ASSERT_TRUE(deliverTick());
        auto state = session->writeState();
        EXPECT_TRUE(state.failing);
        EXPECT_EQ(state.error, "File too large");
        EXPECT_EQ(state.lostSamples, 16000);
    }
    for (int tick = 0; tick < 10; ++tick)
        ASSERT_TRUE(deliverTick());
    EXPECT_FALSE(session->writeState().failing);
    EXPECT_EQ(session->stop(), 3000);
    EXPECT_EQ(session->writeState().lostSamples, 16000);
    auto data = bytes();
    ASSERT_EQ(data.size(), 44u + 3 * 32000u);
    EXPECT_EQ(le32At(data, 40), 3 * 32000u);
    auto written = wavSamples(data);
    const int16_t sound = int16_t(0.5f * 32767.0f);
    EXPECT_EQ(std::count(written.begin(), written.begin() + 16000, sound), 16000);
    EXPECT_EQ(std::count(written.begin() + 16000, written.begin() + 32000, 0), 16000);
    EXPECT_EQ(std::count(written.begin() + 32000, written.end(), sound), 16000);
}

// The limit fits the header and five ticks, so the seven ticks after lose 7 × 1600 samples. stop
// still reports 1200 ms, and the header matches whatever data the file holds.
TEST_F(RecordingSessionTest, WritingThatFailsToTheEndStillCoversTheRecordingTime)
{
    auto session = makeSession(false, false);
    session->start({});
    ASSERT_TRUE(clock->advanceTicks(5));
    FileSizeLimit full(44 + 8000 * 2);
    ASSERT_TRUE(clock->advanceTicks(7));
    // The file grows without data to the whole time (a gap needs no space),
    // except where a size limit forbids even that.
    EXPECT_EQ(session->stop(), 1200);
    EXPECT_EQ(session->writeState().lostSamples, 7 * 1600);
    EXPECT_EQ(le32At(bytes(), 40), bytes().size() - 44);
}

// The process ends (end of input, a signal): what is due is written, the
// header covers all of it and the file is closed; the timer writes no more.
TEST_F(RecordingSessionTest, ExitFinishesTheFileOfEveryRecording)
{
    // The paused session stops at 1600 samples. The running one reaches 300 ms by ticks plus 40 ms
    // of wall time, so finishAllForExit writes 340 × 32 bytes. Later ticks and a stop leave the
    // running file's bytes as they were.
    auto running = makeSession(false, false);
    running->start({});
    auto paused = RecordingSession::create((folder / "paused.wav").string(), false, false, devices, clock);
    paused->start({});
    ASSERT_TRUE(clock->advance(100ms, 2));
    paused->pause();
    ASSERT_TRUE(clock->advance(200ms, 2));
    clock->stepWall(40ms);
    RecordingSession::finishAllForExit();
    auto data = bytes();
    ASSERT_EQ(data.size(), 44u + 340u * 32);
    EXPECT_EQ(le32At(data, 40), 340u * 32);
    auto pausedData = readBytes(folder / "paused.wav");
    ASSERT_EQ(pausedData.size(), 44u + 1600u * 2);
    EXPECT_EQ(le32At(pausedData, 40), 1600u * 2);
    ASSERT_TRUE(clock->advance(100ms, 2));
    EXPECT_EQ(bytes(), data);
    EXPECT_EQ(running->stop(), 340);
    EXPECT_EQ(bytes(), data);
}

// Without a clock, the session ticks on its own in real time. The test waits up to 5 s for three
// ticks, 4800 samples, then checks the duration and that the file holds 2 bytes per emitted
// sample.
TEST(RecordingSessionRealClock, TicksOnItsOwn)
{
    TemporaryFolder folder;
    FakeCaptureDevices devices;
    auto session = RecordingSession::create((folder / "rec.wav").string(), false, false, devices);
    auto started = std::chrono::steady_clock::now();
    session->start({});
    // The timer writes on its own: wait for its first ticks (generously, for slow machines).
    while (session->emitted() < 3 * 1600 && std::chrono::steady_clock::now() - started < 5s)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(session->emitted(), 3 * 1600);
    int64_t duration = session->stop();
    EXPECT_GE(duration, 300);
    EXPECT_LT(duration, 5000);
    EXPECT_EQ(readBytes(folder / "rec.wav").size(), 44u + size_t(session->emitted()) * 2);
}

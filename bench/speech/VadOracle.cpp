// Our Silero VAD beside whisper.cpp's on the same VAD file and audio:
//
//   vad_oracle <whisper.cpp build folder> <ggml VAD file> [more WAV files]
//
// whisper.cpp is loaded at run time (its libwhisper.so, through its VAD
// functions), so nothing of it is needed to build this. The audio:
// pocketsphinx-testdata's recordings, espeak-ng clips alone and with 1.5 s
// of silence, pink noise and a 60 Hz hum before and after, 3 s of each of
// those alone, and any WAV files named (16 kHz mono 16-bit, such as
// whisper.cpp's samples). Checks: the same number of probabilities, each
// within 1e-4; the same segments, each end within one 32 ms window.
//
// Prints a line per clip; exit status 1 when a check fails.

#include "speech/whisper/SpeechGate.h"

#include "BenchTools.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <iostream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tarvio;
namespace fs = std::filesystem;

// The largest allowed absolute difference between our probability and whisper.cpp's at the same
// index.
constexpr double probabilityLimit = 1e-4;

// The part of whisper.cpp's C interface this uses, declared from its
// documented signatures.
struct WhisperVad {
    using Context = void;
    using Segments = void;
    using LogCallback = void (*)(int level, const char* text, void* data);
    // This is passed and returned by value across the C interface, so its field order and types
    // must match the library's own struct. Only threads and useGpu are changed here.
    struct ContextParameters {
        int threads;
        bool useGpu;
        int gpuDevice;
    };
    // This is only read from defaultParameters and passed straight back, so segments come from
    // whisper.cpp's default thresholds.
    struct Parameters {
        float threshold;
        int minSpeechMs;
        int minSilenceMs;
        float maxSpeechSeconds;
        int speechPadMs;
        float samplesOverlap;
    };

    // Each pointer stays null unless lookUp finds its symbol; every missing name is appended to
    // error.
    ContextParameters (*defaultContextParameters)() = nullptr;
    Parameters (*defaultParameters)() = nullptr;
    Context* (*initFromFile)(const char* path, ContextParameters parameters) = nullptr;
    bool (*detectSpeech)(Context*, const float* samples, int count) = nullptr;
    int (*probabilityCount)(Context*) = nullptr;
    float* (*probabilities)(Context*) = nullptr;
    Segments* (*segmentsFromProbabilities)(Context*, Parameters) = nullptr;
    int (*segmentCount)(Segments*) = nullptr;
    float (*segmentStart)(Segments*, int) = nullptr;
    float (*segmentEnd)(Segments*, int) = nullptr;
    void (*freeSegments)(Segments*) = nullptr;
    void (*release)(Context*) = nullptr;
    void (*setLog)(LogCallback, void*) = nullptr;

    std::string error;

    // If the library cannot be opened, every pointer stays null and error gives the reason. main
    // checks error before making any call, so no null pointer is called.
    explicit WhisperVad(const fs::path& folder)
    {
        void* library = bench::openWhisperLibrary(folder, error);
        if (!library)
            return;
        auto look = [&](auto& function, const char* name) { bench::lookUp(library, function, name, error); };
        look(defaultContextParameters, "whisper_vad_default_context_params");
        look(defaultParameters, "whisper_vad_default_params");
        look(initFromFile, "whisper_vad_init_from_file_with_params");
        look(detectSpeech, "whisper_vad_detect_speech");
        look(probabilityCount, "whisper_vad_n_probs");
        look(probabilities, "whisper_vad_probs");
        look(segmentsFromProbabilities, "whisper_vad_segments_from_probs");
        look(segmentCount, "whisper_vad_segments_n_segments");
        look(segmentStart, "whisper_vad_segments_get_segment_t0");
        look(segmentEnd, "whisper_vad_segments_get_segment_t1");
        look(freeSegments, "whisper_vad_free_segments");
        look(release, "whisper_vad_free");
        look(setLog, "whisper_log_set");
        // whisper.cpp's log output goes to a callback that drops every message, so only this
        // program's table is printed.
        if (setLog)
            setLog([](int, const char*, void*) {}, nullptr);
    }
};

// Runs a program by absolute path with both outputs sent to /dev/null, then waits for it. It
// returns the exit code, 127 when exec failed, or -1 when the program ended by a signal.
int runQuietly(std::vector<std::string> command)
{
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> arguments;
        for (auto& argument : command)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 16-bit samples are divided by 32768, so -32768 becomes -1 and 32767 becomes just under 1.
std::vector<float> asFloats(const std::vector<int16_t>& samples)
{
    std::vector<float> values;
    for (int16_t sample : samples)
        values.push_back(static_cast<float>(sample) / 32768.0f);
    return values;
}

// espeak-ng writes its own WAV, which sox converts to the 16 kHz mono 16-bit form both VADs read.
// The two scratch files are overwritten on every call.
std::vector<float> speak(const std::string& voice, const std::string& text, const fs::path& scratch)
{
    fs::path raw = scratch / "raw.wav";
    fs::path clip = scratch / "clip.wav";
    runQuietly({"/usr/bin/espeak-ng", "-v", voice, "-w", raw.string(), text});
    runQuietly({"/usr/bin/sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", clip.string()});
    return asFloats(bench::clipSamples(clip.string()));
}

// Mains hum: 60 Hz and its first harmonics at about -26 dBFS.
std::vector<float> hum(double seconds)
{
    // 16000 samples per second: 1.5 s gives 24000 samples.
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        double t = static_cast<double>(i) / 16000;
        // The three sines peak together at no more than 0.05 + 0.02 + 0.01 = 0.08.
        samples[i] = static_cast<float>(0.05 * std::sin(2 * M_PI * 60 * t) + 0.02 * std::sin(2 * M_PI * 120 * t) +
            0.01 * std::sin(2 * M_PI * 180 * t));
    }
    return samples;
}

// The result is `before`, then `middle`, then `after`.
std::vector<float> around(const std::vector<float>& middle, const std::vector<float>& before,
    const std::vector<float>& after)
{
    std::vector<float> samples = before;
    samples.insert(samples.end(), middle.begin(), middle.end());
    samples.insert(samples.end(), after.begin(), after.end());
    return samples;
}

struct Clip {
    std::string name;
    std::vector<float> samples;
};

// One is added per failing clip; it decides the exit status.
int failures = 0;

// Compares both VADs on one clip and prints one table row. Our VAD is timed alone; whisper.cpp's
// time covers only detectSpeech, not reading its probabilities back.
void compareClip(const WhisperVad& cpp, void* context, const whisper::SileroVad& ours, const Clip& clip)
{
    auto start = std::chrono::steady_clock::now();
    auto mine = ours.speechProbabilities(clip.samples);
    double ourTime = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    // A failed detection counts as a failure, and the clip skips every later check.
    if (!cpp.detectSpeech(context, clip.samples.data(), static_cast<int>(clip.samples.size()))) {
        std::printf("%-34s whisper.cpp failed: FAIL\n", clip.name.c_str());
        ++failures;
        return;
    }
    double theirTime = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int count = cpp.probabilityCount(context);
    const float* theirs = cpp.probabilities(context);
    // Probabilities are compared index by index only when the counts agree. Otherwise worst stays
    // 0 and the count mismatch alone fails the clip.
    bool sameCount = count == static_cast<int>(mine.size());
    double worst = 0;
    for (int i = 0; sameCount && i < count; ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(mine[static_cast<size_t>(i)]) - theirs[i]));

    auto segments = whisper::speechSegments(mine, static_cast<int64_t>(clip.samples.size()));
    // whisper.cpp builds its segments from the probabilities its last detectSpeech on this context
    // left behind.
    void* theirSegments = cpp.segmentsFromProbabilities(context, cpp.defaultParameters());
    int segmentCount = cpp.segmentCount(theirSegments);
    bool sameSegments = segmentCount == static_cast<int>(segments.size());
    // Theirs are in centiseconds, rounded; ours in samples.
    double worstEdge = 0;
    for (int i = 0; sameSegments && i < segmentCount; ++i) {
        // A centisecond is 160 samples at 16 kHz: a segment start reported as 1.25 becomes 200
        // samples, which is compared with ours in samples.
        worstEdge = std::max(worstEdge, std::fabs(segments[static_cast<size_t>(i)].start - 160.0 * cpp.segmentStart(theirSegments, i)));
        worstEdge = std::max(worstEdge, std::fabs(segments[static_cast<size_t>(i)].end - 160.0 * cpp.segmentEnd(theirSegments, i)));
    }
    cpp.freeSegments(theirSegments);
    // A clip passes only if all four checks hold; a segment edge may differ by at most vadWindow
    // samples.
    bool pass = sameCount && worst <= probabilityLimit && sameSegments && worstEdge <= whisper::vadWindow;
    failures += pass ? 0 : 1;
    // The columns are: probability count, largest difference, our and their segment counts,
    // largest edge difference in samples, and both timings.
    std::printf("%-34s %5d %10.2e %4zu/%-4d %8.0f %8.2f %8.2f  %s\n", clip.name.c_str(), count, worst, segments.size(),
        segmentCount, worstEdge, ourTime, theirTime, pass ? "pass" : "FAIL");
}

}

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::cerr << "usage: vad_oracle <whisper.cpp build folder> <ggml VAD file> [WAV files]\n";
        return 2;
    }
    // Every symbol must resolve: a single missing name makes error non-empty and the program exits
    // with status 2.
    WhisperVad cpp(argv[1]);
    if (!cpp.error.empty()) {
        std::cerr << "whisper.cpp: " << cpp.error << "\n";
        return 2;
    }
    fs::path vadFile = argv[2];
    auto ours = whisper::SileroVad::load(vadFile);
    auto contextParameters = cpp.defaultContextParameters();
    // Both implementations run on the processor, and whisper.cpp is held to two threads.
    contextParameters.useGpu = false;
    contextParameters.threads = 2;
    // The same VAD file is loaded by both implementations.
    void* context = cpp.initFromFile(vadFile.c_str(), contextParameters);
    if (!context) {
        std::cerr << "whisper.cpp did not load " << vadFile << "\n";
        return 2;
    }
    fs::path scratch = fs::temp_directory_path() / ("vad-oracle-" + std::to_string(getpid()));
    fs::create_directories(scratch);

    std::vector<Clip> clips;
    // Clips are named by file name only, so two files with the same name from different folders
    // print the same name.
    for (const auto& clip : bench::testClips())
        clips.push_back({fs::path(clip.path).filename().string(), asFloats(bench::clipSamples(clip.path))});
    // Any WAV files named after the two required arguments are added as extra clips.
    for (int i = 3; i < argc; ++i)
        clips.push_back({fs::path(argv[i]).filename().string(), asFloats(bench::clipSamples(argv[i]))});
    // 24000 zero samples is 1.5 s at 16 kHz.
    const std::vector<float> silence(24000, 0.0f);
    for (auto [voice, text] : {std::pair{"pt-br", "abre a minha agenda de amanhã às nove horas"},
             std::pair{"en-us", "open my calendar for tomorrow morning"}}) {
        auto spoken = speak(voice, text, scratch);
        // An empty clip means espeak-ng or sox produced nothing, and no comparison is made.
        if (spoken.empty()) {
            std::cerr << "espeak-ng and sox gave no clip\n";
            return 2;
        }
        std::string name = std::string("espeak ") + voice;
        clips.push_back({name, spoken});
        clips.push_back({name + " in silence", around(spoken, silence, silence)});
        // Different seeds make the noise before and the noise after different stretches.
        clips.push_back({name + " in pink noise", around(spoken, bench::pinkNoise(1.5, 1), bench::pinkNoise(1.5, 2))});
        clips.push_back({name + " in hum", around(spoken, hum(1.5), hum(1.5))});
    }
    // 48000 samples is 3 s at 16 kHz.
    clips.push_back({"3 s of silence", std::vector<float>(48000, 0.0f)});
    clips.push_back({"3 s of pink noise", bench::pinkNoise(3.0, 3)});
    clips.push_back({"3 s of hum", hum(3.0)});
    // A single sample, far shorter than one window, checks that both implementations agree on
    // input too short to fill one.
    clips.push_back({"1 sample", {0.25f}});

    std::printf("%-34s %5s %10s %9s %8s %8s %8s  %s\n", "clip", "probs", "max diff", "segments", "edge", "ours ms",
        "cpp ms", "result");
    // One whisper.cpp context serves every clip in turn.
    for (const auto& clip : clips)
        compareClip(cpp, context, *ours, clip);
    cpp.release(context);
    fs::remove_all(scratch);
    std::printf("limits: probabilities within %.0e, segment edges within %d samples (one window)\n", probabilityLimit,
        whisper::vadWindow);
    std::printf("%s\n", failures == 0 ? "all checks pass" : (std::to_string(failures) + " checks fail").c_str());
    return failures == 0 ? 0 : 1;
}

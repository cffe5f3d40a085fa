// What silence, noise and padding cost, with and without a VAD file, beside
// whisper-cli (with --vad when we have one) on the same files in the same
// run; and the worst case of the temperature fallback.
//
//   whisper_silence_bench <whisper.cpp build folder> <ggml VAD file>
//
// The Whisper model is generated, of the tiny shape in f16: one that says
// a few known words and ends (a command that decodes at once), and one
// whose decoder never ends (every fallback taken, to the token budget).
// Clips: 3 s of digital silence, of pink noise, an espeak-ng command cut or
// padded to 3 s, and that command with 1.5 s of silence before and after.
//
// Goals, in processor time (steadier than wall time on a shared machine;
// both are shown): with a VAD file, silence and noise answer "" in under
// 50 ms; a
// padded command costs no more than the command alone plus the VAD's own
// time; the never-ending decoder on 3 s within 3 times the command's time.

#include "speech/whisper/GeneratedModel.h"
#include "speech/whisper/SpeechGate.h"
#include "speech/whisper/Transcriber.h"

#include "BenchTools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tarvio;
namespace fs = std::filesystem;
using bench::Run;
using bench::readWav16;
using bench::runCommand;
using Clock = std::chrono::steady_clock;

void writeWav16(const fs::path& path, const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&](uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    auto bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    for (float sample : samples)
        put16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
}

// Child mode: load the model (and the VAD), then time one request:
// "<seconds> <cpu seconds> <vad seconds> <passes> <tokens>\n<text>".
int runOurs(const std::string& model, const std::string& clip, const std::string& vadFile)
{
    auto loaded = whisper::WhisperModel::load(whisper::GgmlFile::open(model));
    std::shared_ptr<const whisper::SileroVad> vad;
    if (vadFile != "-")
        vad = whisper::SileroVad::load(vadFile);
    auto samples = readWav16(clip);
    auto processorTime = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    double startCpu = processorTime();
    auto start = Clock::now();
    auto speech = whisper::speechToTranscribe(samples, vad.get());
    auto gated = Clock::now();
    whisper::DecodingOptions options;
    options.language = "pt";
    whisper::DecodingCost cost;
    std::string text = speech.empty() ? "" : whisper::transcribeSamples(*loaded, speech, options, &cost);
    auto end = Clock::now();
    double cpu = processorTime() - startCpu;
    std::printf("%.4f %.4f %.4f %d %d\n%s", std::chrono::duration<double>(end - start).count(), cpu,
        std::chrono::duration<double>(gated - start).count(), cost.passes, cost.tokens, text.c_str());
    return 0;
}

struct Ours {
    double seconds = 0;
    double cpuSeconds = 0;
    double vadSeconds = 0;
    int passes = 0;
    int tokens = 0;
    std::string text;
    long peakKilobytes = 0;
};

Ours ours(const std::string& self, const fs::path& model, const fs::path& clip, const std::string& vad)
{
    Run run = runCommand({self, "--ours", model.string(), clip.string(), vad});
    Ours result;
    std::istringstream lines(run.output);
    lines >> result.seconds >> result.cpuSeconds >> result.vadSeconds >> result.passes >> result.tokens;
    std::getline(lines, result.text);
    std::getline(lines, result.text, '\0');
    result.peakKilobytes = run.peakKilobytes;
    return result;
}

std::string quoted(std::string text)
{
    std::erase(text, '\n');
    if (text.size() > 30)
        text = text.substr(0, 27) + "...";
    return "\"" + text + "\"";
}

}

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 5 && std::string(argv[1]) == "--ours")
        return runOurs(argv[2], argv[3], argv[4]);
    if (argc != 3) {
        std::cerr << "usage: whisper_silence_bench <whisper.cpp build folder> <ggml VAD file>\n";
        return 2;
    }
    fs::path cli = fs::path(argv[1]) / "bin" / "whisper-cli";
    std::string vadFile = fs::absolute(argv[2]).string();
    if (!fs::exists(cli) || !fs::exists(vadFile)) {
        std::cerr << "no " << cli << " or " << vadFile << "\n";
        return 2;
    }
    std::string self = fs::canonical("/proc/self/exe").string();
    fs::path scratch = fs::temp_directory_path() / ("whisper-silence-" + std::to_string(getpid()));
    fs::create_directories(scratch);

    runCommand({"/usr/bin/espeak-ng", "-v", "pt-br", "-w", (scratch / "raw.wav").string(),
        "abre a minha agenda de amanhã às nove horas e lembra-me de ligar"});
    runCommand({"/usr/bin/sox", (scratch / "raw.wav").string(), "-r", "16000", "-c", "1", "-b", "16",
        (scratch / "spoken.wav").string()});
    auto command = readWav16(scratch / "spoken.wav");
    command.resize(48000, 0.0f);
    std::vector<float> padded(24000, 0.0f);
    padded.insert(padded.end(), command.begin(), command.end());
    padded.resize(padded.size() + 24000, 0.0f);
    struct Clip {
        std::string name;
        fs::path path;
    };
    std::vector<Clip> clips = {
        {"3 s silence", scratch / "silence.wav"},
        {"3 s pink noise", scratch / "noise.wav"},
        {"3 s command", scratch / "command.wav"},
        {"command in 1.5 s silence", scratch / "padded.wav"},
    };
    writeWav16(clips[0].path, std::vector<float>(48000, 0.0f));
    writeWav16(clips[1].path, bench::pinkNoise(3.0, 11));
    writeWav16(clips[2].path, command);
    writeWav16(clips[3].path, padded);

    std::vector<int> words;
    for (const char* word : {" abre", " agenda", " e", " Zé"})
        words.push_back(testing::wordToken(word));
    testing::ModelRecipe saying = testing::sayingModel(words, testing::tinyShape());
    saying.kind = whisper::TensorKind::f16;
    fs::path sayingFile = scratch / "tiny-saying.bin";
    testing::writeModel(sayingFile, saying);

    std::printf("%-26s %-4s %9s %8s %8s %7s %6s %8s %9s %8s  %-32s %s\n", "clip", "VAD", "ours ms", "cpu ms", "VAD ms", "passes",
        "tokens", "ours MB", "cli ms", "cli MB", "ours", "whisper-cli");
    std::map<std::string, Ours> measured;
    for (const auto& clip : clips) {
        for (bool withVad : {false, true}) {
            Ours mine = ours(self, sayingFile, clip.path, withVad ? vadFile : "-");
            std::vector<std::string> cliCommand = {cli.string(), "-m", sayingFile.string(), "-f", clip.path.string(),
                "-t", "2", "-l", "pt", "-nt", "-np"};
            if (withVad) {
                cliCommand.insert(cliCommand.end(), {"--vad", "-vm", vadFile});
            }
            Run theirs = runCommand(cliCommand);
            measured[clip.name + (withVad ? " vad" : "")] = mine;
            std::printf("%-26s %-4s %9.1f %8.1f %8.1f %7d %6d %8.1f %9.1f %8.1f  %-32s %s\n", clip.name.c_str(),
                withVad ? "yes" : "no", mine.seconds * 1e3, mine.cpuSeconds * 1e3, mine.vadSeconds * 1e3, mine.passes, mine.tokens,
                mine.peakKilobytes / 1024.0, theirs.seconds * 1e3, theirs.peakKilobytes / 1024.0,
                quoted(mine.text).c_str(), quoted(theirs.output).c_str());
        }
    }

    // Every fallback taken: a decoder that never ends.
    testing::ModelRecipe babbling = saying;
    babbling.adjust = [](testing::GeneratedTensor& tensor) {
        if (tensor.name.starts_with("decoder."))
            std::fill(tensor.values.begin(), tensor.values.end(), 0.0f);
    };
    fs::path babblingFile = scratch / "tiny-babbling.bin";
    testing::writeModel(babblingFile, babbling);
    Ours worst = ours(self, babblingFile, clips[2].path, "-");
    const Ours& once = measured["3 s command"];

    int failures = 0;
    auto goal = [&](const char* what, double value, double limit, const char* unit) {
        bool met = value <= limit;
        failures += met ? 0 : 1;
        std::printf("%-62s %8.1f %-3s (goal <= %.1f) %s\n", what, value, unit, limit, met ? "met" : "MISSED");
    };
    std::printf("\n");
    goal("3 s silence with a VAD file: processor time", measured["3 s silence vad"].cpuSeconds * 1e3, 50, "ms");
    goal("3 s pink noise with a VAD file: processor time", measured["3 s pink noise vad"].cpuSeconds * 1e3, 50, "ms");
    const Ours& paddedVad = measured["command in 1.5 s silence vad"];
    // The VAD's wall time bounds its processor time.
    goal("padded command with a VAD file, processor time, less the VAD's", paddedVad.cpuSeconds * 1e3 -
        paddedVad.vadSeconds * 1e3, once.cpuSeconds * 1e3, "ms");
    std::printf("never-ending decoder on the 3 s command: %d passes, %d tokens (budget %d)\n", worst.passes,
        worst.tokens, whisper::tokenBudget(3.0));
    goal("never-ending decoder over a command decoded at once, processor time", worst.cpuSeconds / once.cpuSeconds,
        3.0, "x");
    fs::remove_all(scratch);
    return failures == 0 ? 0 : 1;
}

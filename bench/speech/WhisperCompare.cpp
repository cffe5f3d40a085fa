// Our Whisper engine beside whisper.cpp's command-line tool, on the same
// generated model files (the tiny and base shapes) and the same espeak-ng
// clips, some padded with silence before them to 30.9 s and 61 s so that
// their words fall past a 30 s boundary: identical greedy transcripts, time
// per clip and peak resident size. whisper-cli runs twice: with -nfa (exact
// attention), the run compared and timed, and with its default flash
// attention, whose rounding differs on generated models (shown, not
// counted).
//
//   whisper_compare [--quick] <whisper.cpp build folder> [real model file ...]
//
// --quick: only the models that say known words, on one short clip per
// language and the long ones.
//
// With real model files (never in CI) it also reports word accuracy of both
// on the clips.

#include "speech/whisper/Transcriber.h"
#include "speech/whisper/GeneratedModel.h"

#include "BenchTools.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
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

struct Sentence {
    std::string language;
    std::string voice;
    std::string text;
};

const std::vector<Sentence> sentences = {
    {"pt", "pt-br", "abre a minha agenda de amanhã às nove horas"},
    {"pt", "pt-br", "lembra-me de ligar para o Zé"},
    {"en", "en-us", "open my calendar for tomorrow morning"},
    {"en", "en-us", "start recording the meeting now"},
};

std::string trimmed(std::string text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Child mode: load, transcribe, print "<load s> <transcribe s>\n<text>".
int runOurs(const std::string& model, const std::string& clip, const std::string& language)
{
    auto start = std::chrono::steady_clock::now();
    auto loaded = whisper::WhisperModel::load(whisper::GgmlFile::open(model));
    auto loadedAt = std::chrono::steady_clock::now();
    whisper::DecodingOptions options;
    options.language = language;
    options.temperatureFallback = false;
    std::string text = whisper::transcribeSamples(*loaded, readWav16(clip), options);
    auto end = std::chrono::steady_clock::now();
    std::printf("%.4f %.4f\n%s", std::chrono::duration<double>(loadedAt - start).count(),
        std::chrono::duration<double>(end - loadedAt).count(), trimmed(text).c_str());
    return 0;
}

std::string lowerWords(std::string text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalpha(c) || c >= 0x80 || c == ' ' || c == '\'')
            out += static_cast<char>(std::tolower(c));
    }
    return out;
}

}

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 5 && std::string(argv[1]) == "--ours")
        return runOurs(argv[2], argv[3], argv[4]);
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (quick) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::cerr << "usage: whisper_compare [--quick] <whisper.cpp build folder> [real model file ...]\n";
        return 2;
    }
    fs::path cli = fs::path(argv[1]) / "bin" / "whisper-cli";
    if (!fs::exists(cli)) {
        std::cerr << "no " << cli << "\n";
        return 2;
    }
    std::string self = fs::canonical("/proc/self/exe").string();
    fs::path scratch = fs::temp_directory_path() / ("whisper-compare-" + std::to_string(getpid()));
    fs::create_directories(scratch);

    struct Clip {
        std::string name;
        fs::path path;
        std::string language;
    };
    std::vector<Clip> clips;
    for (size_t i = 0; i < sentences.size(); ++i) {
        fs::path raw = scratch / ("clip" + std::to_string(i) + "-raw.wav");
        fs::path clip = scratch / ("clip" + std::to_string(i) + ".wav");
        runCommand({"/usr/bin/espeak-ng", "-v", sentences[i].voice, "-w", raw.string(), sentences[i].text});
        runCommand({"/usr/bin/sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", clip.string()});
        clips.push_back({std::to_string(i), clip, sentences[i].language});
    }
    // The last English sentence ending at 30.9 s and at 61 s.
    for (double total : {30.9, 61.0}) {
        const Clip& source = clips[3];
        double length = std::stod(runCommand({"/usr/bin/soxi", "-D", source.path.string()}).output);
        char name[16];
        std::snprintf(name, sizeof name, "3@%.1fs", total);
        fs::path padded = scratch / ("clip-" + std::string(name + 2) + ".wav");
        runCommand({"/usr/bin/sox", source.path.string(), padded.string(), "pad", std::to_string(total - length), "0"});
        clips.push_back({name, padded, source.language});
    }

    struct ModelCase {
        std::string name;
        testing::ModelRecipe recipe;
    };
    auto saying = [](testing::ModelShape shape) {
        std::vector<int> words;
        for (const char* word : {" Tarvio", " abre", " agenda", " e", " Zé", " hello", " world", " mundo"})
            words.push_back(testing::wordToken(word));
        return testing::sayingModel(words, shape);
    };
    // Random weights test the whole network on tiny (their decoder rambles
    // to the token limit); models that say known words cost what a real
    // command costs, and time both shapes.
    std::vector<ModelCase> models;
    testing::ModelRecipe random;
    random.shape = testing::tinyShape();
    random.kind = whisper::TensorKind::f16;
    random.scale = 0.05f;
    if (!quick)
        models.push_back({"tiny-random-f16", random});
    for (auto [name, shape] : {std::pair{"tiny", testing::tinyShape()}, std::pair{"base", testing::baseShape()}}) {
        auto speaking = saying(shape);
        speaking.kind = whisper::TensorKind::f16;
        models.push_back({std::string(name) + "-saying-f16", speaking});
    }

    int mismatches = 0;
    // ours s: one transcription with the model loaded (what a request
    // costs); ratio: our load plus transcription over whisper-cli's run, by
    // wall time and by processor time; cpp: whisper-cli -nfa.
    std::printf("# cpp columns: whisper-cli -nfa (exact attention), the reference; flash: whisper-cli with its default "
                "flash attention, for information\n");
    std::printf("%-16s %-8s %7s %7s %7s %6s %7s %7s %6s %8s %8s %8s  %-10s %s\n", "model", "clip", "ours s", "load s",
        "cpp s", "ratio", "ours cpu", "cpp cpu", "ratio", "ours MB", "cpp MB", "file MB", "exact", "flash");
    for (const auto& model : models) {
        fs::path file = scratch / (model.name + ".bin");
        testing::writeModel(file, model.recipe);
        double fileMegabytes = static_cast<double>(fs::file_size(file)) / 1e6;
        for (size_t i = 0; i < clips.size(); ++i) {
            if (quick && i % 2 && i < sentences.size())
                continue;
            const auto& language = clips[i].language;
            Run ours = runCommand({self, "--ours", file.string(), clips[i].path.string(), language});
            std::vector<std::string> command = {cli.string(), "-m", file.string(), "-f", clips[i].path.string(), "-t",
                "2", "-l", language, "-nt", "-nf", "-np", "-bs", "1", "-bo", "1"};
            Run flash = runCommand(command);
            command.push_back("-nfa");
            Run theirs = runCommand(command);
            std::istringstream lines(ours.output);
            double load = 0;
            double transcribe = 0;
            lines >> load >> transcribe;
            std::string ourText;
            std::getline(lines, ourText);
            std::getline(lines, ourText, '\0');
            std::string theirText = trimmed(theirs.output);
            std::string flashText = trimmed(flash.output);
            bool same = ourText == theirText;
            mismatches += same ? 0 : 1;
            std::printf("%-16s %-8s %7.3f %7.3f %7.3f %6.2f %7.3f %7.3f %6.2f %8.1f %8.1f %8.1f  %-10s %s\n",
                model.name.c_str(), clips[i].name.c_str(), transcribe, load, theirs.seconds,
                (load + transcribe) / theirs.seconds, ours.cpuSeconds, theirs.cpuSeconds,
                ours.cpuSeconds / theirs.cpuSeconds, ours.peakKilobytes / 1024.0, theirs.peakKilobytes / 1024.0,
                fileMegabytes, same ? "identical" : "DIFFERENT", ourText == flashText ? "identical" : "different");
            if (!same)
                std::printf("    ours:       %.120s\n    cpp -nfa:   %.120s\n", ourText.c_str(), theirText.c_str());
            if (ourText != flashText)
                std::printf("    cpp flash:  %.120s\n", flashText.c_str());
        }
        fs::remove(file);
    }

    for (int index = 2; index < argc; ++index) {
        size_t ourErrors = 0;
        size_t theirErrors = 0;
        size_t total = 0;
        for (size_t i = 0; i < sentences.size(); ++i) {
            Run ours = runCommand({self, "--ours", argv[index], clips[i].path.string(), sentences[i].language});
            Run theirs = runCommand({cli.string(), "-m", argv[index], "-f", clips[i].path.string(), "-t", "2", "-l",
                sentences[i].language, "-nt", "-np", "-bs", "1", "-bo", "1", "-nfa"});
            std::string ourText = ours.output.substr(ours.output.find('\n') + 1);
            std::string reference = lowerWords(sentences[i].text);
            ourErrors += bench::wordErrors(reference, lowerWords(ourText));
            theirErrors += bench::wordErrors(reference, lowerWords(trimmed(theirs.output)));
            total += bench::words(reference).size();
        }
        std::printf("%s: word accuracy ours %.1f%%, whisper.cpp %.1f%%\n", argv[index],
            100.0 * (1.0 - static_cast<double>(ourErrors) / total), 100.0 * (1.0 - static_cast<double>(theirErrors) / total));
    }
    fs::remove_all(scratch);
    return mismatches == 0 ? 0 : 1;
}

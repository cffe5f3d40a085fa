// What a broken or hostile model file costs the Whisper engine: a valid
// small generated model (6.6 MB) with one claim changed, as an outside
// audit made them. Each file is put alone in a model folder and judged in a
// child process of its own, as "speech.status" and "speech.transcribe" do
// (the installed languages, then the model for Portuguese), twice: the
// second time shows the verdict is remembered. Prints time and peak
// resident size beside those of an empty folder.
//
//   whisper_hostile_bench

#include "speech/whisper/GeneratedModel.h"
#include "speech/whisper/WhisperAnalysis.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tarvio;
namespace fs = std::filesystem;

// Processor time of this process in seconds, so a judgement's cost counts the work done and not
// time spent waiting on the disk.
double processorNow()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Opened for reading and writing, so the file is not truncated: only the four bytes at `offset`
// change, written in host byte order.
void overwrite(const fs::path& path, std::streamoff offset, int32_t value)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(reinterpret_cast<const char*>(&value), sizeof value);
}

struct Variant {
    std::string name;
    std::function<void(const fs::path&)> make;
};

std::vector<Variant> variants()
{
    // Writes the default small model, then replaces one 32-bit field, so the rest of the file is
    // left as generated.
    auto field = [](std::streamoff offset, int32_t value) {
        return [offset, value](const fs::path& path) {
            testing::writeModel(path, testing::ModelRecipe{});
            overwrite(path, offset, value);
        };
    };
    // Changes the recipe before writing, so the file is self-consistent and only the changed size
    // makes it costly.
    auto shaped = [](std::function<void(testing::ModelRecipe&)> change) {
        return [change](const fs::path& path) {
            testing::ModelRecipe recipe;
            change(recipe);
            testing::writeModel(path, recipe);
        };
    };
    // 56 bytes before the filters, then 80 × 201 four-byte filter values: 56 + 64320 = 64376, the
    // offset of the stored token count.
    const std::streamoff tokenCount = 56 + 80 * 201 * 4;
    return {
        {"empty folder", [](const fs::path&) {}},
        {"valid small model", field(0, 0x67676d6c)},
        {"n_audio_layer 4000000", field(20, 4000000)},
        {"mel filters 80 x 8388608", field(52, 8388608)},
        {"stored tokens 16777216", field(tokenCount, 1 << 24)},
        {"n_vocab 16777216", field(4, 1 << 24)},
        {"n_audio_ctx 30000 (consistent)", shaped([](auto& recipe) { recipe.shape.audioContext = 30000; })},
        {"n_text_ctx 20000 (consistent)", shaped([](auto& recipe) { recipe.shape.textContext = 20000; })},
        {"tensor of 2^96 values", shaped([](auto& recipe) {
             // Four dimensions of 2^24 each give 2^96 values.
             recipe.adjust = [](testing::GeneratedTensor& tensor) {
                 if (tensor.name == "decoder.token_embedding.weight")
                     tensor.dims = {1 << 24, 1 << 24, 1 << 24, 1 << 24};
             };
         })},
        {"one NaN weight", shaped([](auto& recipe) {
             recipe.adjust = [](testing::GeneratedTensor& tensor) {
                 // Index 5 of the first encoder block's MLP weight becomes NaN; every other value
                 // stays finite.
                 if (tensor.name == "encoder.blocks.0.mlp.0.weight")
                     tensor.values[5] = NAN;
             };
         })},
    };
}

// Child: judges the folder twice; prints one line.
int judge(const std::string& name, const fs::path& folder)
{
    whisper::WhisperAnalysis service({folder});
    double times[2];
    size_t languages = 0;
    bool model = false;
    // The same service judges twice; the second time measures the remembered verdict.
    for (double& time : times) {
        double start = processorNow();
        languages = service.installedLocales().size();
        model = service.modelFor("pt") != nullptr;
        time = processorNow() - start;
    }
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives megabytes; it covers
    // everything this child did, including its start-up.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Only the first reason is printed.
    auto skipped = service.skippedModels();
    std::printf("%-32s %9.1f %9.3f %8.1f %5zu %-5s %s\n", name.c_str(), times[0] * 1000, times[1] * 1000,
        static_cast<double>(usage.ru_maxrss) / 1024.0, languages, model ? "yes" : "no",
        skipped.empty() ? "" : skipped[0].second.c_str());
    return 0;
}

}

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Child mode, reached only through the execl below.
    if (argc == 4 && std::string(argv[1]) == "--judge")
        return judge(argv[2], argv[3]);
    fs::path scratch = fs::temp_directory_path() / ("whisper-hostile-" + std::to_string(getpid()));
    std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("# processor time of the first and the second judgement (ms), peak resident size of the whole child (MB),\n"
                "# languages served, whether a model loads for pt, and why the file was passed over\n");
    std::printf("%-32s %9s %9s %8s %5s %-5s %s\n", "file", "first", "second", "peak", "langs", "model", "reason");
    int failures = 0;
    for (const auto& variant : variants()) {
        // A fresh folder for each variant, so no file from the previous one is judged again.
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        variant.make(scratch / "ggml-base.bin");
        // A new process for each file keeps peak resident sizes apart, and a crash ends only that
        // child.
        pid_t child = fork();
        if (child == 0) {
            execl(self.c_str(), self.c_str(), "--judge", variant.name.c_str(), scratch.c_str(), nullptr);
            // Reached only if execl fails.
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A crash or a nonzero exit counts as one failure; the loop still goes on to the next
        // variant.
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    fs::remove_all(scratch);
    return failures == 0 ? 0 : 1;
}

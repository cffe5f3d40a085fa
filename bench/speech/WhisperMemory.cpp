// The helper's peak resident size over one long "speech.transcribe" on our
// Whisper engine (a generated model of the tiny shape, f16), with the same
// 300 s of audio sent at 16 kHz and at 48 kHz, each in a helper of its own.
//
//   whisper_memory [seconds]

#include "speech/whisper/GeneratedModel.h"
#include "support/HelperProcess.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace tarvio;
using tarvio::testing::HelperProcess;
namespace fs = std::filesystem;

namespace {

double statusMegabytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024;
    }
    return -1;
}

// Base64 of `samples` zero floats: "AAAA" per three bytes.
std::string silence(size_t samples)
{
    size_t bytes = samples * 4;
    std::string text(bytes / 3 * 4, 'A');
    if (bytes % 3 == 1)
        text += "AA==";
    if (bytes % 3 == 2)
        text += "AAA=";
    return text;
}

}

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double seconds = argc > 1 ? std::stod(argv[1]) : 300.0;
    fs::path data = fs::temp_directory_path() / ("whisper-memory-" + std::to_string(getpid()));
    fs::create_directories(data / "tarvio-helper" / "whisper");
    testing::ModelRecipe recipe = testing::sayingModel({testing::wordToken(" hello")}, testing::tinyShape());
    recipe.kind = whisper::TensorKind::f16;
    testing::writeModel(data / "tarvio-helper" / "whisper" / "ggml-tiny.bin", recipe);

    int failures = 0;
    for (int rate : {16000, 48000}) {
        HelperProcess helper({{"XDG_DATA_HOME", data.string()}});
        // A first command loads the model (slow on a busy machine).
        helper.send(Json{{"id", 1}, {"method", "speech.transcribe"},
            {"params", {{"audioBase64", silence(16000)}, {"locale", "en-US"}}}}.dump() + "\n");
        helper.readLine(std::chrono::minutes(5));
        double idle = statusMegabytes(helper.pid(), "VmRSS");
        Json request = {{"id", 1000}, {"method", "speech.transcribe"},
            {"params", {{"audioBase64", silence(static_cast<size_t>(seconds * rate))}, {"sampleRate", rate}, {"locale", "en-US"}}}};
        std::string line = request.dump() + "\n";
        request = Json();
        helper.send(line);
        line.clear();
        line.shrink_to_fit();
        auto answer = helper.readLine(std::chrono::minutes(10));
        bool whisper = answer && answer->find("speech_transcriber") != std::string::npos;
        failures += whisper ? 0 : 1;
        std::printf("%5.0f s at %5d Hz: idle %6.1f MB, peak %6.1f MB, after %6.1f MB, answered by %s\n", seconds, rate,
            idle, statusMegabytes(helper.pid(), "VmHWM"), statusMegabytes(helper.pid(), "VmRSS"),
            whisper ? "whisper" : (answer ? answer->substr(0, 120).c_str() : "nobody"));
        helper.finish();
    }
    fs::remove_all(data);
    return failures == 0 ? 0 : 1;
}

#pragma once

// What the Whisper and VAD benchmarks share: a command run and measured,
// generated noise, and whisper.cpp's library loaded from its build folder.

#include "TestClips.h"

#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace tarvio::bench {

struct Run {
    std::string output;
    double seconds = 0;
    // User and system time: steadier than wall time on a busy machine.
    double cpuSeconds = 0;
    long peakKilobytes = 0;
    int status = -1;
};

// Runs a command, its output collected, its wall and processor time and
// peak size taken; its standard error goes to /dev/null.
inline Run runCommand(const std::vector<std::string>& command)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return {};
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(pipeEnds[0]);
        std::vector<char*> arguments;
        for (const auto& argument : command)
            arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    Run run;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0)
        run.output.append(chunk, static_cast<size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKilobytes = usage.ru_maxrss;
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.status = status;
    return run;
}

// A 16-bit WAV file as floats in [-1, 1).
inline std::vector<float> readWav16(const std::filesystem::path& path)
{
    std::vector<float> samples;
    for (int16_t sample : clipSamples(path.string()))
        samples.push_back(static_cast<float>(sample) / 32768.0f);
    return samples;
}

// Pink noise at about -30 dBFS, 16 kHz (Paul Kellet's filter over white noise).
inline std::vector<float> pinkNoise(double seconds, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double b[7] = {};
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (auto& sample : samples) {
        double w = white(random);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
        sample = static_cast<float>(pink * 0.011);
    }
    return samples;
}

// whisper.cpp's libwhisper.so from its build folder, loaded at run time so
// that nothing of it is needed to build; null with `error` said otherwise.
inline void* openWhisperLibrary(const std::filesystem::path& folder, std::string& error)
{
    for (const char* place : {"bin", "src", "lib", ""}) {
        auto candidate = folder / place / "libwhisper.so";
        if (!std::filesystem::exists(candidate))
            continue;
        if (void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
        error = dlerror();
    }
    if (error.empty())
        error = "no libwhisper.so in " + folder.string();
    return nullptr;
}

// Sets `function` to the library's `name`; a missing one is added to `error`.
template <typename Function> void lookUp(void* library, Function& function, const char* name, std::string& error)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function)
        error += std::string(error.empty() ? "" : ", ") + "missing " + name;
}

}

/*
 * Runs a private audio server for tests, along with helpers that drive it. PulseServer makes a
 * temporary folder and points this process's PULSE_SERVER and HOME at it. It then launches either
 * pulseaudio with a generated script or, when TARVIO_TEST_AUDIO_SERVER is "pipewire", dbus-daemon,
 * pipewire, wireplumber and pipewire-pulse, whose devices are made with pactl and fed by paplay
 * tone players. Every child is started through spawn and kept by pid, so kill can end and reap
 * each one; restart is kill followed by launch. Player wraps one paplay, writeTone writes a 16-bit
 * stereo 48 kHz sine WAV, and toneAmplitude measures one frequency with the Goertzel recurrence.
 */
#include "recording/pulse/PulseServer.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

// The inherited environment, copied into each child's.
extern char** environ;

namespace tarvio::testing {

namespace {

// Forks and executes arguments with the inherited environment, minus any variable named in
// environment, plus those pairs. Stdout goes to output, created or truncated with mode 0600;
// stderr goes to /dev/null. It returns the child's pid; a failed exec ends the child with status
// 127.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& environment,
    const std::string& output = "/dev/null")
{
    // Everything is prepared before fork: the child of a threaded process
    // may only call async-signal-safe functions.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string variable = *entry;
        bool replaced = false;
        for (const auto& [name, value] : environment)
            replaced = replaced || variable.rfind(name + "=", 0) == 0;
        if (!replaced)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Both are close-on-exec, but dup2 onto 1 and 2 clears that flag on the copies, so only stdout
    // and stderr survive the exec.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // A test process that crashes, aborts or is killed on a timeout
        // runs no destructor: its servers and players end with it all the
        // same. (Tests spawn from their main thread, whose end this is.)
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
            _exit(127);
        dup2(out, 1);
        dup2(null, 2);
        // execvpe searches PATH for argv[0].
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out);
    ::close(null);
    return child;
}

// Waits for the child, retrying when a signal interrupts; the raw status is 0 if waitpid fails for
// another reason.
int reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The pulseaudio startup script: a socket at the given path, testsink as the default sink, micsink
// fed a 440 Hz sine with its monitor remapped to testmic as the default source, and loopbacks from
// both monitors into drain.
std::string configuration(const std::string& socket)
{
    return "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n"
        "load-module module-null-sink sink_name=testsink rate=48000 channels=2\n"
        "load-module module-null-sink sink_name=micsink rate=48000 channels=1\n"
        "load-module module-sine sink=micsink frequency=440\n"
        "load-module module-remap-source source_name=testmic master=micsink.monitor\n"
        "load-module module-null-sink sink_name=drain\n"
        "load-module module-loopback source=testsink.monitor sink=drain latency_msec=40 source_dont_move=1 sink_dont_move=1\n"
        "load-module module-loopback source=micsink.monitor sink=drain latency_msec=40 source_dont_move=1 sink_dont_move=1\n"
        "set-default-sink testsink\n"
        "set-default-source testmic\n"
        "suspend-sink testsink 1\n"
        "suspend-sink testsink 0\n"
        "suspend-sink micsink 1\n"
        "suspend-sink micsink 0\n";
}

}

PulseServer::PulseServer()
{
    const char* kind = std::getenv("TARVIO_TEST_AUDIO_SERVER");
    // Only the exact value "pipewire" selects PipeWire; anything else, or no value, means
    // pulseaudio.
    pipeWire = kind && std::string(kind) == "pipewire";
    // mkdtemp replaces the X's in place, so pattern then holds the folder's name.
    char pattern[] = "/tmp/tarvio-pulse.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    std::filesystem::create_directories(folder + "/home");
    std::filesystem::create_directories(folder + "/xdg");
    chmod((folder + "/xdg").c_str(), 0700);
    // pipewire-pulse opens its socket under XDG_RUNTIME_DIR, which launchPipeWire sets to
    // folder/xdg.
    socketPath = pipeWire ? folder + "/xdg/pulse/native" : folder + "/native";
    // A 40-second tone that feedTone plays into micsink to stand in for module-sine.
    if (pipeWire)
        writeTone(folder + "/mic.wav", 440, 40);
    else
        std::ofstream(folder + "/ci.pa") << configuration(socketPath);
    // Set in this process, so the code under test connects to this server.
    setenv("PULSE_SERVER", address().c_str(), 1);
    setenv("HOME", (folder + "/home").c_str(), 1);
    try {
        launch();
    } catch (...) {
        // No destructor runs after a constructor throws: whatever came up
        // goes down here.
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}

PulseServer::~PulseServer()
{
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The variables each client child gets, so pactl and paplay reach this server.
std::vector<std::pair<std::string, std::string>> PulseServer::environment() const
{
    return {{"PULSE_SERVER", address()}, {"HOME", folder + "/home"}};
}

void PulseServer::launch()
{
    if (pipeWire) {
        launchPipeWire();
        return;
    }
    // -n skips the default script, so only ci.pa's modules load; the idle and exit options keep
    // the server up for the whole test.
    daemon = spawn({"pulseaudio", "-n", "-F", folder + "/ci.pa", "--daemonize=no", "--exit-idle-time=-1",
                       "--disallow-exit", "--use-pid-file=no", "--log-target=file:" + folder + "/pulse.log"},
        // Off the session bus: servers started side by side would each
        // claim the same bus name, and all but one give up.
        {{"HOME", folder + "/home"}, {"XDG_RUNTIME_DIR", folder + "/xdg"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder + "/no-bus"}});
    // Throws, with the log's tail, if the server never answers.
    waitUntilAnswering("pulse.log");
}

void PulseServer::launchPipeWire()
{
    const std::string busAddress = "unix:path=" + folder + "/bus";
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress}, {});
    // Waits up to 100 × 10 ms for the bus socket to appear, then carries on regardless.
    for (int attempt = 0; attempt < 100 && !std::filesystem::exists(folder + "/bus"); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::pair<std::string, std::string>> environment {{"HOME", folder + "/home"},
        {"XDG_RUNTIME_DIR", folder + "/xdg"}, {"XDG_CONFIG_HOME", folder + "/home/.config"},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    daemon = spawn({"pipewire"}, environment, folder + "/pipewire.log");
    sessionManager = spawn({"wireplumber"}, environment, folder + "/wireplumber.log");
    pulseServer = spawn({"pipewire-pulse"}, environment, folder + "/pipewire-pulse.log");
    waitUntilAnswering("pipewire-pulse.log");
    // Devices are made with pactl after start; the redirection discards the module index pactl
    // prints.
    pactl("load-module module-null-sink sink_name=testsink rate=48000 channels=2 >/dev/null");
    pactl("load-module module-null-sink sink_name=micsink rate=48000 channels=1 >/dev/null");
    pactl("load-module module-remap-source source_name=testmic master=micsink.monitor channels=1 >/dev/null");
    pactl("set-default-sink testsink");
    pactl("set-default-source testmic");
    // The tone must flow before the constructor returns, or the first mic samples would be silent.
    feedTone(feeder, "micsink", folder + "/mic.wav");
}

// Starts paplay on sink and stores its pid in player, a member, so kill reaps it. It returns once
// that sink is listed as RUNNING and throws after 30 s.
void PulseServer::feedTone(pid_t& player, const std::string& sink, const std::string& file)
{
    // A generous latency: a player that runs late leaves gaps in the tone.
    auto play = [&] {
        return spawn({"paplay", "--device=" + sink, "--latency-msec=250", file}, this->environment());
    };
    auto running = [&] {
        std::istringstream lines(pactl("list short sinks"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("\t" + sink + "\t") != std::string::npos && line.ends_with("\tRUNNING"))
                return true;
        return false;
    };
    player = play();
    // Ready once the tone flows into the sink; a busy machine may take a
    // while, and a player that gave up is started again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (running())
            return;
        int status = 0;
        // The player has exited, so it is started again.
        if (waitpid(player, &status, WNOHANG) == player)
            player = play();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the PipeWire tone into " + sink + " did not start in " + folder);
}

void PulseServer::playSystemTone(double frequency)
{
    if (!pipeWire) {
        // The frequency is rounded to a whole number for module-sine.
        pactl("load-module module-sine sink=testsink frequency=" + std::to_string(std::lround(frequency)) + " >/dev/null");
        return;
    }
    std::string file = folder + "/system.wav";
    writeTone(file, frequency, 40);
    feedTone(systemFeeder, "testsink", file);
}

void PulseServer::waitUntilAnswering(const std::string& logName)
{
    // Up to 200 attempts 25 ms apart, about 5 s, each a fresh "pactl info".
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (WEXITSTATUS(reap(spawn({"pactl", "info"}, environment()))) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream log(folder + "/" + logName);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    int status = 0;
    bool exited = waitpid(daemon, &status, WNOHANG) == daemon;
    // Reports whether the daemon is still alive, plus at most the last 1500 characters of the log.
    throw std::runtime_error("the audio server did not start in " + folder + (exited ? " (it exited)" : " (still running)")
        + ": " + text.substr(text.size() > 1500 ? text.size() - 1500 : 0));
}

// The server processes freeze and thaw act on; the bus and tone players are left out.
std::vector<pid_t> PulseServer::processes() const
{
    std::vector<pid_t> result;
    for (pid_t process : {pulseServer, daemon, sessionManager})
        if (process >= 0)
            result.push_back(process);
    return result;
}

void PulseServer::kill()
{
    // The tone players first, then the servers, each reaped.
    for (pid_t* process : {&systemFeeder, &feeder, &pulseServer, &sessionManager, &daemon, &bus}) {
        // -1 marks a process already reaped, so calling kill again is harmless.
        if (*process < 0)
            continue;
        ::kill(*process, SIGKILL);
        ::kill(*process, SIGCONT);
        reap(*process);
        *process = -1;
    }
    std::error_code ignored;
    // Removes the socket file a killed server leaves behind.
    std::filesystem::remove(socketPath, ignored);
}

void PulseServer::freeze()
{
    for (pid_t process : processes())
        ::kill(process, SIGSTOP);
}

void PulseServer::thaw()
{
    for (pid_t process : processes())
        ::kill(process, SIGCONT);
}

void PulseServer::restart()
{
    kill();
    launch();
}

// Runs through sh -c, so arguments may carry redirections and a "; pactl ..." chain. Stdout is
// read back from a file overwritten on each call, and the exit status is ignored.
std::string PulseServer::pactl(const std::string& arguments) const
{
    std::string out = folder + "/pactl.out";
    std::vector<std::string> argv {"sh", "-c", "pactl " + arguments};
    reap(spawn(argv, environment(), out));
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Player::Player(const PulseServer& server, const std::string& file, const std::string& device)
{
    std::vector<std::string> arguments {"paplay", file};
    if (!device.empty())
        arguments.insert(arguments.begin() + 1, "--device=" + device);
    child = spawn(arguments, server.environment());
}

Player::~Player()
{
    if (child < 0)
        return;
    ::kill(child, SIGTERM);
    // Reaped so no zombie stays behind.
    reap(child);
}

void Player::wait()
{
    if (child < 0)
        return;
    reap(child);
    // Marked reaped, so the destructor has nothing left to do.
    child = -1;
}

void writeTone(const std::string& path, double frequency, double seconds)
{
    // Frames are 4 bytes, two 16-bit channels; 3 seconds give 144000 frames, 576000 data bytes and
    // a riff size of 576036.
    const uint32_t rate = 48000, frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t dataBytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    auto le32 = [&](uint32_t value) { for (int i = 0; i < 4; ++i) out.put(char((value >> (8 * i)) & 0xFF)); };
    auto le16 = [&](uint16_t value) { out.put(char(value & 0xFF)); out.put(char(value >> 8)); };
    out.write("RIFF", 4); le32(36 + dataBytes); out.write("WAVE", 4);
    out.write("fmt ", 4); le32(16); le16(1); le16(2); le32(rate); le32(rate * 4); le16(4); le16(16);
    out.write("data", 4); le32(dataBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        // 16383 is about half of full scale; both channels carry the same sample.
        auto sample = static_cast<int16_t>(std::lround(16383.0 * std::sin(2 * M_PI * frequency * i / rate)));
        le16(static_cast<uint16_t>(sample));
        le16(static_cast<uint16_t>(sample));
    }
}

// The Goertzel recurrence at one frequency. For a sine of amplitude A at that frequency, the final
// power is about (A·N/2)², so 2·sqrt(power)/N gives about A. An empty vector gives 0.
double toneAmplitude(const std::vector<float>& samples, double frequency, double rate)
{
    if (samples.empty())
        return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (float sample : samples) {
        double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // max keeps rounding from making the power slightly negative before the square root.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

}

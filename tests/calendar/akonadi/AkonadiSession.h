#pragma once

#include "calendar/TemporaryFolder.h"
#include "support/HelperProcess.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvio::testing {

// A private Akonadi (SQLite, off screen, HOME and XDG folders of its own) on
// a session bus of its own that knows Akonadi's services alone, with iCal
// file resources written before the start. scripts/akonadi/ does the work;
// client() runs Akonadi's own API beside the helper. The destructor stops
// Akonadi before its bus ends, so that none of its processes outlives it.
class AkonadiSession {
public:
    AkonadiSession() { prepare(); }

    ~AkonadiSession() { tearDown(); }

    AkonadiSession(const AkonadiSession&) = delete;
    AkonadiSession& operator=(const AkonadiSession&) = delete;

    std::string path(const std::string& name) const { return base + "/" + name; }
    std::string configPath(const std::string& name) const { return base + "/ak/config/" + name; }
    std::string calendarFile(int index) const { return path("calendar" + std::to_string(index) + ".ics"); }

    // Before start(): an iCal file resource holding `text`.
    void addCalendar(int index, const std::string& name, const std::string& text, bool readOnly = false)
    {
        calendars.push_back({index, name, text, readOnly});
        preseed(calendars.back());
        size_t items = 0;
        for (const char* begin : {"BEGIN:VEVENT", "BEGIN:VTODO"}) {
            for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1))
                items++;
        }
        expected[name] = items;
    }

    // The bus, then Akonadi, then every resource's items within `wait`.
    void start(std::chrono::seconds wait = std::chrono::seconds(30))
    {
        // Seen on loaded machines, a fresh CI machine above all: an instance
        // whose server never answers a client, and that stays so when
        // restarted on the same bus and folders. Up to three starts, each on
        // a new bus with new folders and the same resources.
        std::string failures;
        for (int attempt = 1;; ++attempt) {
            if (daemon < 0)
                startBus();
            int status = 0;
            std::string ready = run("bash " TARVIO_SOURCE_DIR "/scripts/akonadi/start.sh", "script start.sh", &status);
            if (status == 0 && waitForItems(wait))
                return;
            failures += "start " + std::to_string(attempt) + ": " + (status == 0 ? ready : "not ready") + "\n"
                + readText(path("commands.log")) + "akonadi.log: " + tail(readText(path("ak/akonadi.log")), 1500) + "\n";
            if (attempt == 3)
                throw std::runtime_error("Akonadi's resources did not load their items:\n" + failures);
            // Shown by ctest when the test fails later.
            std::fprintf(stderr, "Akonadi start %d failed, starting afresh:\n%s", attempt, failures.c_str());
            tearDown();
            generation++;
            prepare();
            for (const auto& calendar : calendars)
                preseed(calendar);
        }
    }

    void stop() { script("stop.sh", ""); }

    // Whether the bus may start Akonadi on demand (it watches its folder).
    void setStartable(bool startable)
    {
        std::string file = path("services/org.freedesktop.Akonadi.Control.service");
        if (startable)
            std::filesystem::copy_file("/usr/share/dbus-1/services/org.freedesktop.Akonadi.Control.service", file,
                std::filesystem::copy_options::overwrite_existing);
        else
            std::filesystem::remove(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Stops Akonadi, then ends its bus.
    void endBus() { tearDown(); }

    // Runs scripts/akonadi/<name> with this session's environment; its output.
    std::string script(const std::string& name, const std::string& arguments, bool source = false) const
    {
        std::string file = TARVIO_SOURCE_DIR "/scripts/akonadi/" + name;
        return run((source ? "bash -c '. " + file + "'" : "bash " + file + " " + arguments), "script " + name);
    }

    // The Akonadi client's standard output (tests/calendar/akonadi/akonadi_client.cpp).
    std::string client(const std::string& arguments, int* status = nullptr) const
    {
        std::string command = TARVIO_AKONADI_CLIENT " " + arguments;
        // Akonadi's server sometimes leaves one client without an answer on
        // a loaded machine (the client gives up after 15 s): a read is asked
        // once more.
        bool read = arguments.rfind("items ", 0) == 0 || arguments == "collections";
        if (read && !status) {
            int first = 0;
            std::string output = run(command, "akonadi_client " + arguments, &first);
            if (first == 0)
                return output;
        }
        return run(command, "akonadi_client " + arguments, status);
    }

    int64_t collectionId(const std::string& name) const
    {
        auto collections = Json::parse(client("collections"));
        for (const auto& collection : collections) {
            if (collection["name"] == name)
                return collection["id"];
        }
        throw std::runtime_error("no collection " + name);
    }

    // This instance's processes (they carry its XDG_CONFIG_HOME) whose name
    // starts with `prefix`.
    std::vector<pid_t> processes(const std::string& prefix) const
    {
        std::string marker = "XDG_CONFIG_HOME=" + configPath("");
        marker.pop_back();
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            pid_t pid = std::atoi(entry.path().filename().c_str());
            if (pid <= 0 || readText(entry.path().string() + "/comm").rfind(prefix, 0) != 0)
                continue;
            if (readText(entry.path().string() + "/stat").find(") Z") != std::string::npos)
                continue;
            std::string variables = readText(entry.path().string() + "/environ");
            if (variables.find(marker + '\0') != std::string::npos)
                found.push_back(pid);
        }
        return found;
    }

    HelperProcess::Environment environment;

private:
    struct Calendar {
        int index;
        std::string name;
        std::string text;
        bool readOnly;
    };

    // This generation's folders, bus configuration and environment.
    void prepare()
    {
        base = folder.path.string() + "/akonadi" + (generation ? "-" + std::to_string(generation) : "");
        std::filesystem::create_directories(path("services"));
        std::filesystem::copy_file("/usr/share/dbus-1/services/org.freedesktop.Akonadi.Control.service",
            path("services/org.freedesktop.Akonadi.Control.service"));
        writeText(path("bus.conf"),
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" + path("bus") + "</listen>"
            "<servicedir>" + path("services") + "</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        std::string akonadi = base + "/ak";
        environment = {{"AKR_BASE", akonadi}, {"HOME", akonadi + "/home"}, {"XDG_CONFIG_HOME", akonadi + "/config"},
            {"XDG_DATA_HOME", akonadi + "/data"}, {"XDG_CACHE_HOME", akonadi + "/cache"},
            {"XDG_RUNTIME_DIR", akonadi + "/runtime"}, {"TMPDIR", akonadi + "/tmp"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("bus")}, {"TZ", "America/Sao_Paulo"},
            {"QT_QPA_PLATFORM", "offscreen"}, {"KDE_FORK_SLAVES", "yes"}, {"AKONADI_DISABLE_AGENT_AUTOSTART", "true"}};
        script("env.sh", "", true);
    }

    void preseed(const Calendar& calendar) const
    {
        writeText(calendarFile(calendar.index), calendar.text);
        script("preseed-ical-resource.sh",
            std::to_string(calendar.index) + " '" + calendarFile(calendar.index) + "' '" + calendar.name + "'"
                + (calendar.readOnly ? " readonly" : ""));
    }

    // Akonadi, then its bus and the watcher.
    void tearDown()
    {
        if (guard > 0) {
            ::kill(guard, SIGKILL);
            ::waitpid(guard, nullptr, 0);
            guard = -1;
        }
        if (daemon < 0)
            return;
        stop();
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        daemon = -1;
    }

    static std::string tail(const std::string& text, size_t length)
    {
        return text.size() <= length ? text : "..." + text.substr(text.size() - length);
    }

    std::string run(const std::string& command, const std::string& what, int* status = nullptr) const
    {
        std::string line;
        for (const auto& [name, value] : environment)
            line += name + "='" + value + "' ";
        line = "env " + line + command + " 2>>'" + path("commands.log") + "'";
        FILE* pipe = ::popen(line.c_str(), "r");
        std::string output;
        std::array<char, 65536> buffer;
        size_t read;
        while (pipe && (read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            output.append(buffer.data(), read);
        int result = pipe ? ::pclose(pipe) : -1;
        if (status)
            *status = result;
        else if (result != 0)
            throw std::runtime_error(what + " failed: " + readText(path("commands.log")));
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    void startBus()
    {
        std::string config = "--config-file=" + path("bus.conf");
        std::string log = path("bus.log");
        daemon = ::fork();
        if (daemon < 0)
            throw std::runtime_error("fork failed");
        if (daemon == 0) {
            // Activated services inherit this environment and this log.
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out)
                ::dup2(1, 2);
            ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr);
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 300 && !exists(path("bus")); attempt++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        guardAgainstCrash();
    }

    // A test process that dies without its destructors (a sanitizer's abort)
    // would leave Akonadi and its bus running: a watcher of its own stops
    // them then.
    void guardAgainstCrash()
    {
        std::string watch = "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 0.5; done; bash "
            TARVIO_SOURCE_DIR "/scripts/akonadi/stop.sh >/dev/null 2>&1; kill " + std::to_string(daemon);
        guard = ::fork();
        if (guard == 0) {
            ::setsid();
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::execlp("bash", "bash", "-c", watch.c_str(), nullptr);
            ::_exit(127);
        }
    }

    bool waitForItems(std::chrono::seconds wait) const
    {
        auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::map<std::string, size_t> seen;
            int status = 0;
            auto asked = std::chrono::steady_clock::now();
            auto text = client("collections", &status);
            // A client left without an answer: this instance is stuck.
            if (status != 0 && std::chrono::steady_clock::now() - asked > std::chrono::seconds(10))
                return false;
            if (status == 0) {
                for (const auto& collection : Json::parse(text))
                    seen[collection["name"]] = collection["count"].get<size_t>();
            }
            bool all = true;
            for (const auto& [name, count] : expected)
                all = all && seen.count(name) && seen[name] == count;
            if (all)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    TemporaryFolder folder;
    int generation = 0;
    std::vector<Calendar> calendars;
    std::string base;
    pid_t daemon = -1;
    pid_t guard = -1;
    std::map<std::string, size_t> expected;
};

}

/*
 * Gives a test its own D-Bus session with Evolution Data Server behind it. The constructor makes
 * the folders, fills `environment`, starts dbus-daemon and warms EDS through the client, and the
 * destructor ends the bus. The same environment goes to the daemon, the python client and the
 * helper, so all three share one bus address, HOME and time zone. endBus and startBus may be
 * called again in between, so a bus can go away and come back at the same socket path. services()
 * finds this session's processes by the HOME in their environment.
 */
#pragma once

#include "calendar/TemporaryFolder.h"
#include "support/HelperProcess.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarvio::testing {

// A private session bus on which Evolution Data Server's services start on
// demand, with HOME and the XDG folders in a temporary folder of its own.
// client() runs the python3-gi client beside the helper on the same bus.
class EdsSession {
public:
    EdsSession()
    {
        for (const char* name : {"home", "config", "data", "cache", "runtime"})
            ::mkdir((folder.path / name).c_str(), 0700);
        // TZ is fixed, so local-time conversions such as floating due times give the same text on
        // every machine.
        environment = {{"HOME", path("home")}, {"XDG_CONFIG_HOME", path("config")}, {"XDG_DATA_HOME", path("data")},
            {"XDG_CACHE_HOME", path("cache")}, {"XDG_RUNTIME_DIR", path("runtime")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("bus")}, {"TZ", "America/Sao_Paulo"}};
        startBus();
        // As on a desktop, EDS is running before the helper starts.
        client("warm");
    }

    ~EdsSession()
    {
        // Members are destroyed after this body, so the pause gives EDS's services, which end with
        // the bus, a moment to exit before the temporary folder goes.
        endBus();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Ends the bus; EDS's services end with it.
    void endBus()
    {
        // daemon is -1 before any start and after each end, so a repeated call does nothing.
        if (daemon <= 0)
            return;
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        // Removing the socket file makes a later startBus wait for the new daemon's socket instead
        // of finding the old path at once.
        daemon = -1;
        ::unlink(path("bus").c_str());
    }

    // A bus at the session's address, on which EDS starts on demand.
    void startBus()
    {
        std::string log = path("dbus.log");
        std::string address = "--address=unix:path=" + path("bus");
        std::vector<std::string> variables;
        // The daemon gets the test's own environment with every variable named in `environment`
        // swapped out: an inherited HOME is dropped and the session's HOME added. Services the bus
        // starts inherit this, which services() relies on.
        for (char** each = environ; *each; ++each) {
            std::string variable = *each;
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
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output opens dbus.log, and the next action duplicates it onto standard error,
        // so both of the daemon's streams land in that log.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
        int failed = posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed)
            throw std::runtime_error("dbus-daemon did not start");
        // Waits at most 200 × 10 ms, about 2 s, for the socket to appear. If it never does,
        // nothing is thrown here and the first call on the bus fails instead.
        for (int attempt = 0; attempt < 200 && !exists(path("bus")); attempt++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    EdsSession(const EdsSession&) = delete;
    EdsSession& operator=(const EdsSession&) = delete;

    std::string path(const std::string& name) const { return (folder.path / name).string(); }

    // The python3-gi client's standard output; its exit status in `status`.
    std::string client(const std::string& arguments, int* status = nullptr) const
    {
        std::string line;
        // Each variable goes before the command as NAME='value', so only the client's process gets
        // it and the test's own environment is left alone.
        for (const auto& [name, value] : environment)
            line += name + "='" + value + "' ";
        // TARVIO_SOURCE_DIR is joined as a string literal at compile time. Standard error is
        // appended to client.log, which the exception below reads back.
        line += "/usr/bin/python3 " TARVIO_SOURCE_DIR "/tests/calendar/eds/eds_client.py " + arguments + " 2>>'"
            + path("client.log") + "'";
        FILE* pipe = ::popen(line.c_str(), "r");
        std::string output;
        std::array<char, 65536> buffer;
        size_t read;
        while (pipe && (read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            output.append(buffer.data(), read);
        // When a status pointer is given, a failing exit is returned to the caller instead of
        // thrown, and popen failure shows up as -1.
        int result = pipe ? ::pclose(pipe) : -1;
        if (status)
            *status = result;
        else if (result != 0)
            throw std::runtime_error("eds_client.py " + arguments + " failed: " + readText(path("client.log")));
        // Trailing newlines are dropped, so one-line output such as a new source id can go
        // straight into the next command.
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    // The processes started for this session (they carry its HOME) whose
    // name starts with `prefix`.
    std::vector<pid_t> services(const std::string& prefix) const
    {
        std::string address = "HOME=" + path("home");
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            // Entries of /proc that are not numbers give atoi 0 and are skipped.
            pid_t pid = std::atoi(entry.path().filename().c_str());
            if (pid <= 0 || readText(entry.path().string() + "/comm").rfind(prefix, 0) != 0)
                continue;
            std::string variables = readText(entry.path().string() + "/environ");
            // Walks the NUL-separated entries and wants the whole "HOME=<path>" entry followed by
            // NUL, so a HOME that only starts with this path does not match. The check below stops
            // the walk after the last entry, where find returns npos.
            for (size_t at = 0; at < variables.size(); at = variables.find('\0', at) + 1) {
                if (variables.compare(at, address.size() + 1, address + '\0') == 0) {
                    found.push_back(pid);
                    break;
                }
                if (variables.find('\0', at) == std::string::npos)
                    break;
            }
        }
        return found;
    }

    HelperProcess::Environment environment;

private:
    TemporaryFolder folder;
    pid_t daemon = -1;
};

}

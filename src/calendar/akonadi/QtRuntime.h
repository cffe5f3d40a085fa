#pragma once

#include <QDBusPendingCall>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvio::akonadi {

using Clock = std::chrono::steady_clock;

// Qt for a process that is not a Qt program: its and KDE's logging silenced
// and an inherited QT_FATAL_WARNINGS dropped before Qt starts, then one
// QCoreApplication on the calling thread, which every later call must use.
void startQt();

// Runs Qt's events until `done` or `deadline`, looking at `done` at least
// every `every`; whether `done` held.
bool runEventsUntil(const std::function<bool()>& done, Clock::time_point deadline,
    std::chrono::milliseconds every = std::chrono::milliseconds(1));
// Handles what has arrived (notifications), without waiting.
void runPendingEvents();

// Whether the session bus answers within `wait`. A bus that accepts and never
// answers would hold Qt's first connection for minutes: the handshake runs
// on a thread that is left behind, and once it failed the bus is never
// touched again.
bool sessionBusAnswers(std::chrono::milliseconds wait);

// Whether both of Akonadi's services answer a ping within `wait` each (a
// frozen one would cost the library 25 s per call).
bool akonadiAnswers(std::chrono::milliseconds wait);
// Those pings, sent at once (none when the bus never answered); each ends,
// answered or failed, within `wait`.
std::vector<QDBusPendingCall> pingAkonadi(std::chrono::milliseconds wait);
// Whether Akonadi's control process holds its bus name (it restarts a server
// that ended).
bool akonadiControlRunning();
// Starts Akonadi as KDE's programs do, by D-Bus activation (it then gets no
// file of ours), unless its control process runs, and waits until both
// services answer or `deadline`.
bool activateAkonadi(Clock::time_point deadline);

}

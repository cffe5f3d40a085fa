/*
 * Brings up Qt and D-Bus in a process that talks to Akonadi without being a Qt program. startQt
 * makes the one QCoreApplication. sessionBusAnswers then decides once, in busState, whether the
 * bus may be used; until it records an answer, pingAkonadi returns no calls and akonadiAnswers,
 * akonadiControlRunning and activateAkonadi give false. Waiting runs through runEventsUntil, which
 * spins short nested event loops with a deadline timer and a poll timer.
 */
#include "calendar/akonadi/QtRuntime.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvio::akonadi {

namespace {

const char* const controlService = "org.freedesktop.Akonadi.Control";
const char* const serverService = "org.freedesktop.Akonadi";

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) { }

// 0: not tried, 1: answered, 2: failed for good.
std::atomic<int> busState {0};

// Any reply but a method return, timeouts and errors included, counts as no answer.
bool ping(const char* service, std::chrono::milliseconds wait)
{
    auto message = QDBusMessage::createMethodCall(service, "/", "org.freedesktop.DBus.Peer", "Ping");
    auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, static_cast<int>(wait.count()));
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool owned(const char* service)
{
    auto* bus = QDBusConnection::sessionBus().interface();
    // value() waits for the bus daemon's reply; no interface means not owned.
    return bus && bus->isServiceRegistered(service).value();
}

}

void startQt()
{
    if (QCoreApplication::instance())
        return;
    // Set before Qt reads them: no category logs, no message reaches stderr,
    // and no warning may end the process.
    ::unsetenv("QT_FATAL_WARNINGS");
    ::unsetenv("QT_FATAL_CRITICALS");
    ::setenv("QT_LOGGING_RULES", "*=false", 1);
    ::setenv("QT_NO_DEBUG_OUTPUT", "1", 1);
    qInstallMessageHandler(dropMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    // These are static because QCoreApplication keeps references to argc and argv for its whole
    // life; the application is never deleted.
    static int argc = 1;
    static char name[] = "tarvio-helper";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

bool runEventsUntil(const std::function<bool()>& done, Clock::time_point deadline, std::chrono::milliseconds every)
{
    while (!done()) {
        // Rounded up so that a remaining fraction of a millisecond still waits, rather than giving
        // up early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // Each round's nested loop quits on the deadline timer or once the poll sees done; the
        // outer while then checks both again.
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Checked often: the jobs signal through objects the loop does not know.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        timer.start(static_cast<int>(left));
        poll.start(static_cast<int>(every.count()));
        loop.exec();
    }
    return true;
}

void runPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool sessionBusAnswers(std::chrono::milliseconds wait)
{
    // After the first attempt, answered or not, the recorded result is returned at once.
    int state = busState.load();
    if (state)
        return state == 1;
    struct Attempt {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool connected = false;
    };
    // Shared so that the detached thread still has it after this call has stopped waiting.
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt] {
        bool connected = QDBusConnection::sessionBus().isConnected();
        std::lock_guard lock(attempt->mutex);
        attempt->connected = connected;
        attempt->done = true;
        attempt->finished.notify_one();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    // A connection that comes too late does not count: state 2 stays, and the other calls never
    // use the bus again.
    bool answered = attempt->finished.wait_for(lock, wait, [&] { return attempt->done; }) && attempt->connected;
    busState = answered ? 1 : 2;
    return answered;
}

std::vector<QDBusPendingCall> pingAkonadi(std::chrono::milliseconds wait)
{
    std::vector<QDBusPendingCall> pings;
    if (busState.load() != 1)
        return pings;
    auto bus = QDBusConnection::sessionBus();
    for (const char* service : {controlService, serverService}) {
        auto message = QDBusMessage::createMethodCall(service, "/", "org.freedesktop.DBus.Peer", "Ping");
        pings.push_back(bus.asyncCall(message, static_cast<int>(wait.count())));
    }
    return pings;
}

bool akonadiAnswers(std::chrono::milliseconds wait)
{
    // Both at once: one round trip's wait, each bounded by its own timeout.
    auto pings = pingAkonadi(wait);
    // No pings means the bus never answered, which counts as no.
    bool answered = !pings.empty();
    for (auto& each : pings) {
        // Both calls are already in flight, so most of the second one's wait passes during the
        // first.
        each.waitForFinished();
        answered = answered && !each.isError();
    }
    return answered;
}

bool akonadiControlRunning()
{
    return busState.load() == 1 && owned(controlService);
}

bool activateAkonadi(Clock::time_point deadline)
{
    if (busState.load() != 1 || !QDBusConnection::sessionBus().isConnected())
        return false;
    auto bus = QDBusConnection::sessionBus();
    if (!owned(controlService)) {
        auto message = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "StartServiceByName");
        message << QString::fromLatin1(controlService) << 0u;
        QDBusPendingCall pending = bus.asyncCall(message, 2000);
        // Bounded by two seconds or the deadline, whichever comes first.
        runEventsUntil([&] { return pending.isFinished(); }, std::min(deadline, Clock::now() + std::chrono::seconds(2)));
        // Not startable here (no service file, or it failed to start).
        if (!pending.isFinished() || pending.isError())
            return false;
    }
    // Control starts the server, which is ready once it answers.
    auto wait = std::chrono::milliseconds(500);
    // Checked every 50 ms; each check may block for two 500 ms pings, so the last check can end
    // after the deadline.
    return runEventsUntil([&] { return owned(serverService) && ping(controlService, wait) && ping(serverService, wait); },
        deadline, std::chrono::milliseconds(50));
}

}

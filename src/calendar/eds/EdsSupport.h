/*
 * Ties GLib ownership and timing to C++ scopes for the EDS code. GObjectPointer drops its
 * reference when it goes out of scope, GErrorHolder frees the GError a call fills through its
 * `error` field, and takeString turns a g_malloc'd string into a std::string. CallDeadline gives a
 * call a GCancellable that a watcher thread cancels once the wait has passed.
 */
#pragma once

#include "channel/Utf8.h"

#include <glib-object.h>
#include <glib.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvio::eds {

using Clock = std::chrono::steady_clock;

template <typename T> struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GObjectPointer = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorHolder {
    GError* error = nullptr;
    GErrorHolder() = default;
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;
    ~GErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    // Falls back to a fixed text when no error was set or it has no message; the result is always
    // made valid UTF-8.
    std::string message() const { return makeValidUtf8(error && error->message ? error->message : "erro do EDS"); }
};

inline std::string takeString(gchar* text)
{
    if (!text)
        return {};
    std::string value(text);
    // The caller's string is owned here: it is copied, then freed.
    g_free(text);
    return value;
}

// Cancels a GCancellable when a call runs past its time.
class CallDeadline {
public:
    explicit CallDeadline(Clock::duration wait) : cancellable(g_cancellable_new())
    {
        // The deadline is fixed once, at construction, so it counts from when the CallDeadline was
        // made and not from when get() is first used.
        watcher = std::thread([this, until = Clock::now() + wait] {
            std::unique_lock lock(mutex);
            // The predicate handles spurious wakeups. Cancelling happens only when the wait times
            // out with `done` still false, so a call that ends in time never sees its cancellable
            // cancelled.
            if (!finished.wait_until(lock, until, [this] { return done; }))
                g_cancellable_cancel(cancellable);
        });
    }
    // `done` is set under the lock before notifying, so the watcher cannot miss the signal.
    ~CallDeadline()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_one();
        // The join comes before the unref, so the watcher never touches a freed cancellable.
        watcher.join();
        g_object_unref(cancellable);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* get() const { return cancellable; }

private:
    GCancellable* cancellable;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watcher;
};

}

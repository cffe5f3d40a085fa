/*
 * Sends one PendingWrite to EDS asynchronously and, when the write was abandoned before EDS
 * answered, takes it back out. Each asynchronous call carries a heap-allocated shared_ptr (Holder)
 * that keeps the PendingWrite alive. The callback adopts that Holder in a unique_ptr and either
 * releases it into the next call or lets it go. The path runs from startWrite to finished. An
 * abandoned write that succeeded, or that went unanswered, goes on to undo. There a new item is
 * removed, while a change is read back (checkedChange) and put back to `before` only if its
 * LAST-MODIFIED is still `written`. `settled` is set at the end of every path that stops.
 */
#include "calendar/eds/EdsWrites.h"

#include "calendar/eds/EdsSource.h"

namespace tarvio::eds {

namespace {

using Holder = std::shared_ptr<PendingWrite>;

// An answer that says nothing of what EDS did: the call went unanswered.
bool unanswered(const GError* error)
{
    // Only these three timeouts count as "no answer"; any other error is a definite refusal or
    // failure.
    return error
        && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY));
}

void undo(Holder* holder);

void undone(GObject* object, GAsyncResult* result, gpointer data)
{
    // Ownership of the Holder comes back from the asynchronous call; it is dropped on return
    // unless passed on.
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    auto& write = **holder;
    GErrorHolder error;
    // The finish call matches how undo began: a removal for a created item, a modification for a
    // change.
    bool ok = write.kind == PendingWrite::Kind::create
        ? e_cal_client_remove_object_finish(E_CAL_CLIENT(object), result, &error.error)
        : e_cal_client_modify_object_finish(E_CAL_CLIENT(object), result, &error.error);
    // Still unanswered: asked again, queued behind the first.
    if (!ok && unanswered(error.error)) {
        // Each retry is a fresh undo, so a change is read and compared again before it is put
        // back.
        undo(holder.release());
        return;
    }
    write.settled = true;
}

// A change is put back only while the stored item is still the one it wrote.
void checkedChange(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    auto& write = **holder;
    GErrorHolder error;
    ICalComponent* stored = nullptr;
    bool ok = e_cal_client_get_object_finish(E_CAL_CLIENT(object), result, &stored, &error.error);
    GObjectPointer<ICalComponent> owned(stored);
    if (!ok && unanswered(error.error)) {
        undo(holder.release());
        return;
    }
    // A read that failed outright, a missing item, or a LAST-MODIFIED other than `written` all
    // mean the item is no longer this write's, so it is left alone and the write is settled.
    if (!ok || !stored || propertyText(nativeOf(stored), ICAL_LASTMODIFIED_PROPERTY) != write.written) {
        write.settled = true;
        return;
    }
    // Writes the saved earlier version over the stored one, for this instance only
    // (E_CAL_OBJ_MOD_THIS).
    e_cal_client_modify_object(write.client.get(), write.before.get(), E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE,
        nullptr, undone, holder.release());
}

void undo(Holder* holder)
{
    auto& write = **holder;
    if (write.kind == PendingWrite::Kind::create) {
        // A created item is removed with E_CAL_OBJ_MOD_ALL, so all its instances go with it.
        e_cal_client_remove_object(write.client.get(), write.uid.c_str(), nullptr, E_CAL_OBJ_MOD_ALL,
            E_CAL_OPERATION_FLAG_NONE, nullptr, undone, holder);
        return;
    }
    // The null RECURRENCE-ID reads the item's master; checkedChange decides from it whether to put
    // `before` back.
    e_cal_client_get_object(write.client.get(), write.uid.c_str(), nullptr, nullptr, checkedChange, holder);
}

void finished(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    auto& write = **holder;
    GErrorHolder error;
    gchar* uid = nullptr;
    // `ok`, `done` and `error` are recorded whether or not the write was abandoned, so a waiting
    // request can read them.
    write.ok = write.kind == PendingWrite::Kind::create
        ? e_cal_client_create_object_finish(E_CAL_CLIENT(object), result, &uid, &error.error)
        : e_cal_client_modify_object_finish(E_CAL_CLIENT(object), result, &error.error);
    // The UID the backend assigned to a new item is not used, only freed.
    g_free(uid);
    write.done = true;
    if (!write.ok)
        write.error = error.message();
    // A write answered while its request still waited stands as answered; nothing is undone.
    if (!write.abandoned) {
        write.settled = true;
        return;
    }
    // A refusal leaves nothing to undo; an unanswered call may still be
    // carried out.
    if (!write.ok && !unanswered(error.error)) {
        write.settled = true;
        return;
    }
    undo(holder.release());
}

}

// A null component or an absent property both give "".
std::string propertyText(icalcomponent* component, icalproperty_kind kind)
{
    icalproperty* property = component ? icalcomponent_get_first_property(component, kind) : nullptr;
    const char* text = property ? icalproperty_get_value_as_string(property) : nullptr;
    return text ? text : "";
}

void startWrite(const std::shared_ptr<PendingWrite>& write, ICalComponent* component)
{
    // The Holder is freed by whichever callback ends the chain.
    auto* holder = new Holder(write);
    if (write->kind == PendingWrite::Kind::create) {
        e_cal_client_create_object(write->client.get(), component, E_CAL_OPERATION_FLAG_NONE, nullptr, finished, holder);
        return;
    }
    e_cal_client_modify_object(
        write->client.get(), component, E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE, nullptr, finished, holder);
}

void abandon(const std::shared_ptr<PendingWrite>& write)
{
    // Only sets the flag; finished acts on it. If finished has already run, the write was settled
    // as answered and the flag changes nothing.
    write->abandoned = true;
}

}

#!/bin/bash
# Starts the private Akonadi of $AKR_BASE on the caller's session bus and
# waits until it is ready: both bus names owned and the connection file
# written. Prints "ready <ms>"; on failure the log's tail, exit status 1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
: "${DBUS_SESSION_BUS_ADDRESS:?no session bus}"
timeout=${AKR_START_TIMEOUT:-30}
log=$AKR_BASE/akonadi.log
owned() {
    gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
t0=$(date +%s%N)
# akonadi_control keeps these: its log and its children's go to $log.
akonadictl start </dev/null >>"$log" 2>&1
deadline=$((t0 + timeout * 1000000000))
while :; do
    if owned org.freedesktop.Akonadi.Control && owned org.freedesktop.Akonadi \
        && [ -f "$XDG_CONFIG_HOME/akonadi/akonadiconnectionrc" ]; then
        echo "ready $((($(date +%s%N) - t0) / 1000000))"
        exit 0
    fi
    if [ "$(date +%s%N)" -gt "$deadline" ]; then
        echo "Akonadi not ready after ${timeout}s; log tail:" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
    sleep 0.05
done

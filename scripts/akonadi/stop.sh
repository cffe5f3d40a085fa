#!/bin/bash
# Stops the private Akonadi of $AKR_BASE, before its bus ends (resources
# outlive a bus that goes away): `akonadictl stop`, then waits for every
# process of this instance (those whose environment holds its
# XDG_CONFIG_HOME) and kills what is left by pid. Prints "stopped <ms>".
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
timeout=${AKR_STOP_TIMEOUT:-20}
ours() {
    local pid
    for pid in $(pgrep '^akonadi' 2>/dev/null); do
        [ "$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)" = Z ] && continue
        { tr "\0" "\n" </proc/$pid/environ; } 2>/dev/null | grep -qxF "XDG_CONFIG_HOME=$XDG_CONFIG_HOME" && echo "$pid"
    done
}
t0=$(date +%s%N)
# A frozen process takes no stop: wake this instance's first.
for pid in $(ours); do kill -CONT "$pid" 2>/dev/null; done
timeout 10 akonadictl stop </dev/null >>"$AKR_BASE/akonadi.log" 2>&1
deadline=$((t0 + timeout * 1000000000))
while [ -n "$(ours)" ] && [ "$(date +%s%N)" -lt "$deadline" ]; do sleep 0.05; done
left=$(ours)
ms=$((($(date +%s%N) - t0) / 1000000))
if [ -n "$left" ]; then
    kill -KILL $left 2>/dev/null
    echo "stopped $ms killed $(echo $left | wc -w)"
    exit 0
fi
echo "stopped $ms"

#!/bin/bash
# Writes an iCal file resource's settings before the server starts, so that it
# comes up with the server:
#   AKR_BASE=... scripts/akonadi/preseed-ical-resource.sh INDEX PATH NAME [readonly]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
index=$1 path=$2 name=$3 readonly=false
[ "${4:-}" = readonly ] && readonly=true
id=akonadi_ical_resource_$index
cat >"$XDG_CONFIG_HOME/${id}rc" <<RC
[General]
Path=$path
DisplayName=$name
ReadOnly=$readonly
MonitorFile=true
RC
agents=$XDG_CONFIG_HOME/akonadi/agentsrc
# agentsrc is a QSettings file: one instance per resource, and a counter above
# the highest index used.
{
    echo "[Instances]"
    for rc in "$XDG_CONFIG_HOME"/akonadi_ical_resource_*rc; do
        each=$(basename "$rc" rc)
        echo "$each\\AgentType=akonadi_ical_resource"
    done
    echo
    echo "[InstanceCounters]"
    highest=$(ls "$XDG_CONFIG_HOME" | sed -n 's/^akonadi_ical_resource_\([0-9]*\)rc$/\1/p' | sort -n | tail -n 1)
    echo "akonadi_ical_resource\\InstanceCounter=$((highest + 1))"
} >"$agents"
printf '[Agent]\nName=%s\n' "$name" >"$XDG_CONFIG_HOME/akonadi/agent_config_$id"
echo "$id"

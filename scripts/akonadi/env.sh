# Sourced: a private, headless Akonadi (SQLite back end) under $AKR_BASE, with
# HOME and the XDG folders of its own.
#   AKR_BASE=<new folder> . scripts/akonadi/env.sh
: "${AKR_BASE:?set AKR_BASE to an empty or new folder}"
mkdir -p "$AKR_BASE"/{home,config/akonadi,data,cache,runtime,tmp}
chmod 700 "$AKR_BASE/runtime"
export HOME="$AKR_BASE/home"
export XDG_CONFIG_HOME="$AKR_BASE/config"
export XDG_DATA_HOME="$AKR_BASE/data"
export XDG_CACHE_HOME="$AKR_BASE/cache"
export XDG_RUNTIME_DIR="$AKR_BASE/runtime"
export TMPDIR="$AKR_BASE/tmp"
# akonadi_control and the agents are Qt GUI programs: without a display they
# abort unless Qt draws off screen.
export QT_QPA_PLATFORM=offscreen
# The iCal resource reads files through KIO: no klauncher or kdeinit.
export KDE_FORK_SLAVES=yes
export KIO_DISABLE_CACHE_CLEANER=yes
# Only the resources the test writes: no default agents.
export AKONADI_DISABLE_AGENT_AUTOSTART=true
if [ ! -f "$XDG_CONFIG_HOME/akonadi/akonadiserverrc" ]; then
    cat >"$XDG_CONFIG_HOME/akonadi/akonadiserverrc" <<'RC'
[%General]
Driver=QSQLITE3

[Search]
Manager=Dummy

[Debug]
Tracer=null
RC
fi
# Without this, the first client creates "Personal Calendar" and the other
# default resources.
if [ ! -f "$XDG_CONFIG_HOME/akonadi-firstrunrc" ]; then
    cat >"$XDG_CONFIG_HOME/akonadi-firstrunrc" <<'RC'
[ProcessedDefaults]
birthdaycalendar=done
defaultaddressbook=done
defaultcalendar=done
defaultnotebook=done
RC
fi

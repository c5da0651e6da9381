#!/usr/bin/env bash
# Runs a Windows program under Wine with the build folder's own prefix, which scripts/run-preset.sh sets up.
set -e
: "${CIPC_WINEPREFIX:?run the Windows tests through scripts/run-preset.sh windows}"
export WINEPREFIX="$CIPC_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
exec /usr/lib/wine/wine64 "$@"

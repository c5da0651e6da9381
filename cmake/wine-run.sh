#!/usr/bin/env bash
# Runs a Windows program under Wine with the build folder's own prefix, which scripts/run-preset.sh sets up.
# Under a heavily loaded test run Wine now and then gives up on a program before it starts: a failure without
# output within a few milliseconds, sooner than any program can start under Wine (20 ms and more). Such a start
# is tried again; a program that ran keeps its own exit status.
set -u
: "${CIPC_WINEPREFIX:?run the Windows tests through scripts/run-preset.sh windows}"
export WINEPREFIX="$CIPC_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
rc=0
for attempt in 1 2 3; do
  started=$(date '+%s%N')
  /usr/lib/wine/wine64 "$@"
  rc=$?
  ended=$(date '+%s%N')
  elapsed_ms=$(( (ended - started) / 1000000 ))
  if [ "$rc" -eq 0 ] || [ "$elapsed_ms" -ge 15 ]; then
    exit "$rc"
  fi
  echo "wine-run: $1 ended with $rc after $elapsed_ms ms without starting (attempt $attempt)" >&2
done
exit "$rc"

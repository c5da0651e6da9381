#!/usr/bin/env bash
# Runs bench_win32_roundtrip under Wine in both placements, in the Wine prefix of the windows test build.
#   bench/win32_roundtrip.sh [build-dir]      (default build/windows; build it with scripts/run-preset.sh windows
#                                              or cmake --build build/windows --target bench_win32_roundtrip)
set -euo pipefail
build=$(realpath -m "${1:-build/windows}")
bench="$build/bin/bench_win32_roundtrip.exe"
[ -f "$bench" ] || { echo "build $bench first" >&2; exit 1; }
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
for cpus in same two; do
  /usr/lib/wine/wine64 "$bench" --cpus "$cpus"
  echo
done

#!/usr/bin/env bash
# Configures, builds and tests one preset: scripts/run-preset.sh linux|linux-asan|linux-tsan|windows [ctest args...]
# For windows the tests run under Wine with a prefix inside the build folder and one persistent wineserver.
# CIPC_BUILD_DIR overrides the build folder (default build/<preset>); CIPC_TARGETS limits what is built.
set -euo pipefail
preset=${1:?preset name}
shift
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
build=${CIPC_BUILD_DIR:-build/$preset}
build=$(realpath -m "$build")

cmake --preset "$preset" -B "$build" >/dev/null
targets=()
for t in ${CIPC_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"

if [ "$preset" = windows ]; then
  export CIPC_WINEPREFIX="$build/wine"
  export WINEPREFIX="$CIPC_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  mkdir -p "$WINEPREFIX"
  # Debian keeps Wine's programs off PATH. A server left by an interrupted run would refuse the new one.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -p
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
fi

ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" "$@"

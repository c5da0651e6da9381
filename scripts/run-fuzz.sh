#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, clang) and runs the receive fuzzer for a bounded time:
# scripts/run-fuzz.sh [seconds] (default 60). The seed corpus in fuzz/corpus/ is copied, never written to.
# Any crash, leak or sanitizer report ends the run with a non-zero status and leaves the input in build/fuzz/.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=$(realpath -m build/fuzz)
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target receive_fuzzer
work="$build/corpus/receive"
mkdir -p "$work" "$build/artifacts"
cp -n fuzz/corpus/receive/* "$work"/
"$build/bin/receive_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$work"

#!/usr/bin/env bash
# System calls per message, both processes together, for cipc, the raw socket and the waited raw socket (read
# behind a wait, as an event loop reads): each case runs twice under `strace -f -c` with different message
# counts, so that start-up and teardown cancel out.
#   bench/syscalls.sh [build-dir]      (default build/linux; needs strace)
set -euo pipefail
build=${1:-build/linux}
bench="$build/bin/bench_transport_vs_raw"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target bench_transport_vs_raw)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

calls() {  # calls MODE SIDE SIZE COUNT -> total system calls of the run
  local out
  out=$(mktemp)
  strace -f -c -q -o "$out" "$bench" --only "$1" --side "$2" --sizes "$3" --count "$4" >/dev/null
  awk '$NF == "total" { print $4 }' "$out"
  rm -f "$out"
}

per_message() {  # per_message MODE SIDE SIZE
  local low=500 high=2500 a b
  a=$(calls "$1" "$2" "$3" "$low")
  b=$(calls "$1" "$2" "$3" "$high")
  awk -v a="$a" -v b="$b" -v n=$((high - low)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

printf '%-8s %-10s %10s %10s %10s\n' payload what cipc raw waited
for size in 0 64 1024 65536 1048576; do
  for mode in rtt oneway; do
    printf '%-8s %-10s %10s %10s %10s\n' "$size" "$mode" "$(per_message "$mode" cipc "$size")" \
      "$(per_message "$mode" raw "$size")" "$(per_message "$mode" waited "$size")"
  done
done

#!/usr/bin/env bash
# System calls per message, both processes together, for cipc, the raw socket and the waited raw socket (read
# behind a wait, as an event loop reads): each case runs twice with different message counts, so that start-up
# and teardown cancel out. Counted at the kernel's system-call entry tracepoint (`perf stat`) where it can be
# read, which leaves the timing as it is; else under `strace -f -c`, which slows every call, so the reader
# waits less often than in a real run.
#   bench/syscalls.sh [build-dir] [--cpus same|two]      (default build/linux, one CPU)
set -euo pipefail
build=build/linux
cpus=same
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
bench="$build/bin/bench_transport_vs_raw"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target bench_transport_vs_raw)" >&2; exit 1; }

if command -v perf >/dev/null && perf stat -x, -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  counter=perf
elif command -v strace >/dev/null; then
  counter=strace
else
  echo "neither perf with the system-call tracepoint nor strace is here (scripts/install-deps.sh installs strace)" >&2
  exit 1
fi

calls() {  # calls MODE SIDE SIZE COUNT -> total system calls of the run
  local out
  out=$(mktemp)
  if [ "$counter" = perf ]; then
    perf stat -x, -o "$out" -e raw_syscalls:sys_enter \
      "$bench" --cpus "$cpus" --only "$1" --side "$2" --sizes "$3" --count "$4" >/dev/null
    awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$out"
  else
    strace -f -c -q -o "$out" "$bench" --cpus "$cpus" --only "$1" --side "$2" --sizes "$3" --count "$4" >/dev/null
    awk '$NF == "total" { print $4 }' "$out"
  fi
  rm -f "$out"
}

per_message() {  # per_message MODE SIDE SIZE
  local low=500 high=2500 a b
  a=$(calls "$1" "$2" "$3" "$low")
  b=$(calls "$1" "$2" "$3" "$high")
  awk -v a="$a" -v b="$b" -v n=$((high - low)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

echo "system calls per message, both processes, $([ "$cpus" = same ] && echo "one CPU" || echo "two CPUs"), counted by $counter"
printf '%-8s %-10s %10s %10s %10s\n' payload what cipc raw waited
for size in 0 64 1024 65536 1048576; do
  for mode in rtt oneway; do
    printf '%-8s %-10s %10s %10s %10s\n' "$size" "$mode" "$(per_message "$mode" cipc "$size")" \
      "$(per_message "$mode" raw "$size")" "$(per_message "$mode" waited "$size")"
  done
done

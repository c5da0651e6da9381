#!/usr/bin/env bash
# Exit stress: runs the host that exits while 8 threads trace (tests/peer/exit_trace_host.cpp) many times and
# counts runs that did not end with status 0 or that left a crash report.
#   scripts/exit-stress.sh [build folder, default build/linux] [runs, default 300]
# Run it inside a private network namespace like every test: unshare -n scripts/exit-stress.sh build/linux-asan
set -uo pipefail
build=${1:-build/linux}
runs=${2:-300}
host="$build/bin/exit_trace_host"
[ -x "$host" ] || { echo "no $host: build the preset first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
for i in $(seq "$runs"); do
  dir="$work/run$i"
  mkdir -p "$dir"
  ZT_STD_LOGFILES="$dir/logs" timeout 60 "$host" "$dir" 8 >"$dir/out.txt" 2>&1
  status=$?
  if [ $status -eq 0 ] && [ ! -e "$dir/logs/_Exceptions/exit_trace_host_exceptions.log" ]; then
    passed=$((passed + 1))
    rm -rf "$dir"
  else
    failed=$((failed + 1))
    echo "run $i: status $status" >&2
    head -5 "$dir/out.txt" >&2
    head -3 "$dir/logs/_Exceptions/exit_trace_host_exceptions.log" 2>/dev/null >&2
  fi
done
echo "exit stress: $passed passed, $failed failed"
[ $failed -eq 0 ]

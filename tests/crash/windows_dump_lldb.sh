#!/usr/bin/env bash
# Debian's lldb opens the minidump that the crash child writes under Wine, as the README tells a user to:
#   windows_dump_lldb.sh BIN_DIR WINE_RUN
# BIN_DIR holds crash_child.exe; WINE_RUN runs a Windows program (cmake/wine-run.sh, which needs
# CIPC_WINEPREFIX from scripts/run-preset.sh). Exit 77 (skipped) without lldb.
# - A failure beside a sleeping thread: the failed thread's backtrace reaches the failing function with its
#   file and line, and the sleeping thread's reaches its own function through the system's DLLs.
# - A stack overflow (reported from a helper thread): only the failed thread shows the recursion.
set -euo pipefail
bin=$1
wine_run=$2
lldb=/usr/bin/lldb
[ -x "$lldb" ] || { echo "lldb not installed"; exit 77; }
# Wine's own DLLs, which a debugger needs to unwind through ntdll and kernel32.
system_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
export PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages

work=$(mktemp -d "${TMPDIR:-/tmp}/cipc_dump_lldb.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# crash_child MODE in a folder of its own; prints the dump's path.
crash() {
  local folder="$work/$1"
  mkdir -p "$folder"
  local windows_folder="Z:${folder//\//\\}"
  ZT_STD_LOGFILES="$windows_folder\\logs" "$wine_run" "$bin/crash_child.exe" "$1" "$windows_folder" \
    >"$folder/child.out" 2>&1 || true
  echo "$folder/logs/_Exceptions/crash_child_minidump.dmp"
}

# lldb on a dump, with the given commands after opening it. lldb 14 unwinds thousands of frames
# recursively: a stack overflow's dump needs a larger stack than the usual 8 MiB.
debug() {
  local dump=$1
  shift
  local commands=(-o "settings set target.exec-search-paths $bin $system_dlls"
                  -o "target create --core $dump $bin/crash_child.exe")
  for c in "$@"; do commands+=(-o "$c"); done
  (ulimit -s unlimited 2>/dev/null || ulimit -s "$(ulimit -H -s)"; "$lldb" --no-lldbinit --batch "${commands[@]}" 2>&1)
}

expect() {
  local what=$1 pattern=$2 text=$3
  if ! grep -qE -- "$pattern" <<<"$text"; then
    echo "FAILED: $what (no match for '$pattern')"
    failures=$((failures + 1))
  fi
}

dump=$(crash threads_dump)
[ -s "$dump" ] || { echo "FAILED: threads_dump wrote no dump"; cat "$work/threads_dump/child.out"; exit 1; }
out=$(debug "$dump" "thread list" "thread backtrace all")
expect "the failed thread is the exception's" 'thread #[0-9]+: .*crash_null_read.*stop reason = Exception 0xc0000005' "$out"
expect "the failing function with file and line" 'frame #0: 0x[0-9a-f]+ crash_child\.exe`crash_null_read\(\) at crash_child\.cpp:[0-9]+' "$out"
expect "the walk reaches main" 'crash_child\.exe`main' "$out"
expect "the sleeping thread's own function" 'crash_child\.exe`sleeping_thread\(\)' "$out"
[ "$failures" -eq 0 ] || echo "$out"

dump=$(crash stack_overflow)
[ -s "$dump" ] || { echo "FAILED: stack_overflow wrote no dump"; cat "$work/stack_overflow/child.out"; exit 1; }
out=$(debug "$dump" "thread backtrace all -c 3")
expect "the overflow on the failed thread" 'stop reason = Exception 0xc00000fd' "$out"
expect "the recursion on the failed thread" 'frame #1: 0x[0-9a-f]+ crash_child\.exe`crash_recurse\(' "$out"
# Each thread's block of the backtrace: only the one with the exception may show crash_recurse.
others=$(awk '/^[* ] thread #/ { failed = /stop reason = Exception/ } !failed && /crash_recurse/' <<<"$out")
if [ -n "$others" ]; then
  echo "FAILED: a thread that did not fail shows the recursion:"
  echo "$others"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || { echo "$out" | head -60; exit 1; }
echo "lldb reads both dumps"

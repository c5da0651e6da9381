#!/usr/bin/env bash
# Rewrites src/exports.txt, the list of names libcipc.so and cipc.dll export, from a fresh build of the linux
# preset. Run it after an intended change of the public API and review the diff: every line is a promise to
# hosts. The Windows build makes its .def file from the same list. A name only one platform has carries that
# platform as a third word ("linux" or "windows", set by hand: a Linux-only name breaks the Windows link
# loudly); the tags of names still exported, and the Windows-only lines, are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CIPC_BUILD_DIR:-build/linux}
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" --target cipc
list=src/exports.txt
new=$(mktemp)
trap 'rm -f "$new"' EXIT
{
  echo "# Names libcipc.so and cipc.dll export: <mangled name> <code|data> [linux|windows]."
  echo "# Written by scripts/update-exports.sh; checked by the test library_exports; on Windows this is the .def file."
  tests/library/list_exports.sh "$build/lib/libcipc.so" | awk -v old="$list" '
    BEGIN { while ((getline line < old) > 0) if (line !~ /^#/) { split(line, f, " "); tag[f[1]] = f[3]; if (f[3] == "windows") keep[line] = 1 } }
    { print $0 (tag[$1] == "linux" ? " linux" : "") }
    END { for (line in keep) print line }' | LC_ALL=C sort
} >"$new"
mv "$new" "$list"
trap - EXIT
echo "$list: $(grep -vc '^#' "$list") names"

#!/usr/bin/env bash
# Rewrites src/exports.txt, the list of names libcipc.so and cipc.dll export, from a fresh build of the linux
# preset. Run it after an intended change of the public API and review the diff: every line is a promise to
# hosts. The Windows build makes its .def file from the same list.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CIPC_BUILD_DIR:-build/linux}
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" --target cipc
{
  echo "# Names libcipc.so and cipc.dll export: <mangled name> <code|data>. Written by scripts/update-exports.sh;"
  echo "# checked by the exports test; on Windows this list is the .def file."
  tests/library/list_exports.sh "$build/lib/libcipc.so"
} >src/exports.txt
echo "src/exports.txt: $(grep -vc '^#' src/exports.txt) names"

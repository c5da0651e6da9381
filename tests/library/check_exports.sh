#!/usr/bin/env bash
# Compares the names the built library exports with src/exports.txt: a leaked internal or std:: instantiation
# and a lost export both fail, shown demangled.
set -euo pipefail
lib=${1:?library file}
list=${2:?exports list}
here=$(dirname "$0")
actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
"$here/list_exports.sh" "$lib" | cut -d' ' -f1 >"$actual"
case "$lib" in *.dll) other=linux ;; *) other=windows ;; esac
grep -v -e '^#' -e " $other\$" "$list" | cut -d' ' -f1 | LC_ALL=C sort -u >"$expected"
if ! cmp -s "$expected" "$actual"; then
  echo "$lib exports differ from $list (- listed only, + exported only):"
  diff "$expected" "$actual" | sed -n 's/^< /- /p; s/^> /+ /p' | c++filt
  echo "An intended API change: run scripts/update-exports.sh and commit src/exports.txt."
  echo "Otherwise mark the new internal CIPC_INTERNAL, or restore the lost export."
  exit 1
fi
echo "$(wc -l <"$actual") exported names as listed"

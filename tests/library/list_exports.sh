#!/usr/bin/env bash
# Prints the names a built libcipc.so or cipc.dll exports, one "<name> <code|data>" a line, sorted
# (the format of src/exports.txt; a DLL's export table does not say which is data, so there every name is code).
set -euo pipefail
lib=${1:?library file}
case "$lib" in
  *.dll)
    x86_64-w64-mingw32-objdump -p "$lib" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ { print $3 " code" }' ;;
  *)
    # AddressSanitizer adds an ODR indicator per exported variable: instrumentation, not API.
    nm -D --defined-only "$lib" |
      awk '$3 !~ /^__odr_asan/ { print $3 " " ($2 ~ /^[TWi]$/ ? "code" : "data") }' ;;
esac | LC_ALL=C sort -u

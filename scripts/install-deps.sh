#!/usr/bin/env bash
# Installs the Debian packages that building and testing cipc need. Safe to run again: installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build make g++ python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev libdw-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine64
  lldb
  clang libclang-rt-14-dev
  # benchmarks only (bench/): ZeroMQ for the batched-send comparison, strace for system-call counts
  libzmq3-dev strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "cipc needs these Debian packages; install them as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

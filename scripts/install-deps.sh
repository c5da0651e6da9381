#!/usr/bin/env bash
# Installs the Debian packages that building, testing and packaging cipc need. Safe to run again: installs only
# what is missing. --list prints the packages and installs nothing.
# Every program the project's scripts call comes from one of these packages (or their dependencies, or
# Debian's required set): tests/scripts checks that.
set -euo pipefail

packages=(
  cmake ninja-build make g++ python3 pkg-config
  binutils binutils-mingw-w64-x86-64
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev libdw-dev
  nlohmann-json3-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine64
  lldb
  dpkg-dev file  # cpack's Debian packages: dpkg-shlibdeps, and file to pick out the binaries it reads
  python3-pytest python3-setuptools python3-pip python3-venv
  python3-zmq
  passwd util-linux  # useradd/userdel and setpriv: the pipe tests run helpers as throw-away users
  clang libclang-rt-14-dev
  openssh-client openssh-server iproute2
  # benchmarks only (bench/): ZeroMQ for the batched-send comparison, strace for system-call counts
  libzmq3-dev strace
)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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

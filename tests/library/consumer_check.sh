#!/usr/bin/env bash
# Uses cipc the way a host project outside this tree does, and runs what it built: the echo server and client
# (examples/) exchange messages in two processes.
#   consumer_check.sh linux   BUILD SOURCE VERSION  installs into a temporary prefix; runs the installed tools
#                                                   and imports the installed Python package there; builds the
#                                                   hosts with find_package(cipc VERSION) and with pkg-config
#                                                   (plus the C host of tests/procedural as C99); makes the
#                                                   Debian packages and checks what each carries
#   consumer_check.sh windows BUILD SOURCE VERSION  makes the zip, unpacks it and builds the hosts against its
#                                                   layout and with its pkg-config file with the mingw
#                                                   compiler; runs them under Wine
set -euo pipefail
target=${1:?linux or windows}
build=${2:?build folder}
src=${3:?source folder}
version=${4:?version asked of find_package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { echo "--- $*"; }

# run_echo SERVER CLIENT [RUNNER]: the client's exit status; the server is always stopped.
run_echo() {
  local server=$1 client=$2 runner=${3:-}
  local port="cipc_consumer_$$_$RANDOM" log="$work/server.log" pid
  $runner "$server" "$port" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do
    grep -q "listening" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  local rc=0
  $runner "$client" "$port" || rc=$?
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$rc" -ne 0 ]; then sed 's/^/  server: /' "$log"; fi
  return "$rc"
}

# cache_value NAME: the build's setting NAME.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# need FILE LISTING: FILE is in the listing of a package.
need() { grep -q -- "$1\$" "$2" || { echo "missing in $(basename "$2" .txt): $1"; exit 1; }; }

linux() {
  local prefix="$work/prefix"
  step "cmake --install into a temporary prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null

  step "installed tools start with neither LD_LIBRARY_PATH nor ldconfig"
  local found
  for tool in cipc cipc-traceview; do
    found=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/$tool" | awk '$1 == "libcipc.so.0" { print $3 }')
    [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$prefix/lib/libcipc.so.0")" ] || {
      echo "bin/$tool finds libcipc.so.0 at '$found', not in the prefix"; exit 1; }
  done
  env -u LD_LIBRARY_PATH "$prefix/bin/cipc" version
  env -u LD_LIBRARY_PATH "$prefix/bin/cipc-traceview" --help >/dev/null

  step "Python package where python3 looks under the prefix, loading the installed library"
  local python site
  python=$(cache_value CIPC_PYTHON3)
  # The folder is chosen for the prefix installed to, not the one configured.
  site=$("$python" "$src/cmake/python_site_dir.py" "$prefix")
  [ -f "$prefix/$site/cipc/__init__.py" ] || { echo "the Python package is not in <prefix>/$site"; exit 1; }
  # Where the interpreter searches a prefix at all (the configured one, /usr for the packages), the folder
  # chosen for it is one it searches.
  for searched_prefix in "$(cache_value CMAKE_INSTALL_PREFIX)" /usr; do
    local folder
    folder="$searched_prefix/$("$python" "$src/cmake/python_site_dir.py" "$searched_prefix")"
    "$python" - "$searched_prefix" "$folder" <<'PY' || { echo "$python does not look in $folder"; exit 1; }
import site, sys
prefix, folder = sys.argv[1:]
searched = [f for f in site.getsitepackages() if f.startswith(prefix.rstrip("/") + "/")]
sys.exit(1 if searched and folder not in searched else 0)
PY
  done
  env -u LD_LIBRARY_PATH -u CIPC_LIBRARY PYTHONPATH="$prefix/$site" "$python" - "$prefix/lib/libcipc.so.0" <<'PY'
import os, sys
import cipc
library = os.path.realpath(cipc._library.lib._name)
assert library == os.path.realpath(sys.argv[1]), library
assert cipc.errstr(0) == "NO_ERROR" and cipc.interface_version() > 0
print("python: cipc from", os.path.dirname(cipc.__file__), "with", library)
PY

  step "host with find_package(cipc $version CONFIG REQUIRED)"
  mkdir -p "$work/fp"
  cat >"$work/fp/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host CXX)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(cipc $version CONFIG REQUIRED)
foreach(program echo_server echo_client)
  add_executable(\${program} "$src/examples/\${program}.cpp")
  target_link_libraries(\${program} PRIVATE cipc::cipc)
endforeach()
CMAKE
  cmake -S "$work/fp" -B "$work/fp/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/fp/build" >/dev/null
  run_echo "$work/fp/build/echo_server" "$work/fp/build/echo_client"

  step "host project with add_subdirectory(cipc), without GoogleTest or Google Benchmark"
  mkdir -p "$work/sub"
  cat >"$work/sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host CXX)
add_subdirectory("$src" cipc)
add_executable(echo_server "$src/examples/echo_server.cpp")
target_link_libraries(echo_server PRIVATE cipc::cipc)
CMAKE
  cmake -S "$work/sub" -B "$work/sub/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
  ctest --test-dir "$work/sub/build" -N | grep -q "Total Tests: 0" || { echo "tests built in a host project"; exit 1; }

  step "host with pkg-config --cflags --libs cipc"
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  local flags libdir
  flags=$(pkg-config --cflags --libs cipc)
  libdir=$(pkg-config --variable=libdir cipc)
  mkdir -p "$work/pc"
  for program in echo_server echo_client; do
    # shellcheck disable=SC2086
    g++ -std=c++17 -Wall -Wextra -o "$work/pc/$program" "$src/examples/$program.cpp" $flags -Wl,-rpath,"$libdir"
  done
  run_echo "$work/pc/echo_server" "$work/pc/echo_client"
  # shellcheck disable=SC2086
  gcc -std=c99 -pedantic-errors -Wall -Wextra -o "$work/pc/c_host" "$src/tests/procedural/c_program.c" $flags \
    -Wl,-rpath,"$libdir"
  "$work/pc/c_host"

  step "Debian packages"
  cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
  local runtime dev
  runtime=$(ls "$work"/deb/libcipc0_*.deb)
  dev=$(ls "$work"/deb/libcipc-dev_*.deb)
  dpkg-deb -c "$runtime" | awk '{ print $6 }' >"$work/runtime.txt"
  dpkg-deb -c "$dev" | awk '{ print $6 }' >"$work/dev.txt"
  need "/usr/lib/libcipc.so.0.1.0" "$work/runtime.txt"
  need "/usr/lib/libcipc.so.0" "$work/runtime.txt"
  need "/usr/bin/cipc-traceview" "$work/runtime.txt"
  local deb_site
  deb_site=$("$(cache_value CIPC_PYTHON3)" "$src/cmake/python_site_dir.py" /usr)
  need "/usr/$deb_site/cipc/__init__.py" "$work/runtime.txt"
  need "/usr/$deb_site/cipc/libcipc.so.0" "$work/runtime.txt"
  need "/usr/share/doc/cipc/LICENSE" "$work/runtime.txt"
  need "/usr/include/cipc/cipc.h" "$work/dev.txt"
  need "/usr/include/cipc/version.h" "$work/dev.txt"
  need "/usr/lib/libcipc.so" "$work/dev.txt"
  need "/usr/lib/cmake/cipc/cipcConfig.cmake" "$work/dev.txt"
  need "/usr/lib/pkgconfig/cipc.pc" "$work/dev.txt"
  dpkg-deb -f "$dev" Depends | grep -q "libcipc0 (= " || { echo "libcipc-dev does not depend on libcipc0"; exit 1; }
  echo "$(basename "$runtime") $(basename "$dev")"
}

windows() {
  step "Windows zip"
  cpack --config "$build/CPackConfig.cmake" -B "$work/zip" >/dev/null
  local zip root
  zip=$(ls "$work"/zip/cipc-*-win64.zip)
  (cd "$work/zip" && cmake -E tar xf "$zip")
  root=${zip%.zip}
  for f in bin/cipc.dll lib/libcipc.dll.a include/cipc/cipc.h include/cipc/version.h bin/cipc-traceview.exe \
           README.md LICENSE; do
    [ -f "$root/$f" ] || { echo "missing in $(basename "$zip"): $f"; exit 1; }
  done

  step "host built against the zip with the mingw compiler, run under Wine"
  # -static keeps the compiler's runtime DLLs out of the programs; it also makes -l look for static archives
  # only, so the import library is named by its path.
  for program in echo_server echo_client; do
    x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -static -o "$root/bin/$program.exe" \
      "$src/examples/$program.cpp" -I"$root/include" "$root/lib/libcipc.dll.a"
  done
  run_echo "$root/bin/echo_server.exe" "$root/bin/echo_client.exe" "$src/cmake/wine-run.sh"

  step "host built with the zip's pkg-config file and -static, run under Wine"
  local flags
  flags=$(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" pkg-config --cflags --libs cipc)
  for program in echo_server echo_client; do
    # shellcheck disable=SC2086
    x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -static -o "$root/bin/pc_$program.exe" \
      "$src/examples/$program.cpp" $flags
  done
  run_echo "$root/bin/pc_echo_server.exe" "$root/bin/pc_echo_client.exe" "$src/cmake/wine-run.sh"
}

"$target"
echo "consumer check ($target) passed"

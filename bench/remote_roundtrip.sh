#!/usr/bin/env bash
# Remote node through ssh between two namespace hosts (tests/remote/two_hosts.sh), next to `ssh hostb cat`,
# with both hosts on one CPU and on two (pinned). A server on hosta gives the transport's own local share. Run as root: bench/remote_roundtrip.sh BUILD_BIN [iterations]
set -euo pipefail
bin=$(realpath "${1:?build bin folder}")
n=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
servers=()
trap 'kill "${servers[@]}" 2>/dev/null || true; "$here/../tests/remote/two_hosts.sh" down "$dir"; rm -rf "$dir"' EXIT
trap 'exit 143' TERM INT
"$here/../tests/remote/two_hosts.sh" up "$dir" "$bin/" $$
holder() { awk -v n="$1" '$1 == n {print $2}' "$dir/hosts"; }
export CIPC_REMOTE_SHELL="ssh -F $dir/ssh_config -T -o BatchMode=yes"
sshd_b=$(pgrep -f "sshd_hostb.conf" | head -1)
for cpus in "0 0" "0 1"; do
  set -- $cpus
  [ -n "$sshd_b" ] && taskset -a -p -c "$2" "$sshd_b" >/dev/null
  taskset -c "$2" nsenter -t "$(holder hostb)" -n -u -m "$bin/transport_peer" server rbsrv 3 4 /dev/null &
  server=$!
  taskset -c "$2" nsenter -t "$(holder hosta)" -n -u -m "$bin/transport_peer" server rblocal 3 4 /dev/null &
  local_server=$!
  servers=("$server" "$local_server")
  sleep 0.5
  echo "== hosta on CPU $1, hostb on CPU $2"
  taskset -c "$1" nsenter -t "$(holder hosta)" -n -u -m "$bin/bench_remote_measure" '\\HOSTB\Pipe' rbsrv hostb "$n" rblocal
  kill "$server" "$local_server"; wait 2>/dev/null || true
done

#!/usr/bin/env bash
# Two "machines" on this box for the remote-node tests: hosts hosta (10.19.0.1) and hostb (10.19.0.2), each a
# network + UTS + mount namespace (own host name, so its own computer name and abstract socket namespace) held
# by a sleeping process, joined by a veth pair, each running sshd on a private config and host key.
#
#   two_hosts.sh up DIR BINDIR [OWNER]   set up; DIR receives the keys, configs and a file "hosts" ("hosta PID"
#                                        lines). The hosts end by themselves once process OWNER (default: the
#                                        caller) is gone, so a killed test leaves nothing running.
#   two_hosts.sh down DIR        stop the sshds and holders recorded in DIR
#
# DIR/ssh_config has aliases: hosta, hostb; hostb-wrongkey (a key hostb does not accept); hostc-silent (an
# address whose packets are silently dropped). Exit 77 with a message on stderr when namespaces cannot be made.
set -euo pipefail
cmd=${1:?up|down}
dir=${2:?folder}

skip() { echo "two_hosts: $*" >&2; exit 77; }

down() {
  [ -f "$dir/pids" ] || return 0
  while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
  rm -f "$dir/pids"
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi
bindir=${3:?bin folder}
owner=${4:-$PPID}
[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"
for tool in unshare nsenter ip ssh ssh-keygen /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done
mkdir -p "$dir"
: >"$dir/pids"
trap 'down' ERR

ssh-keygen -q -t ed25519 -N '' -f "$dir/id_key" <<<y >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$dir/wrong_key" <<<y >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" <<<y >/dev/null
cp "$dir/id_key.pub" "$dir/authorized_keys"

# Interface names unique per set-up: several test processes may set up at once in one network namespace.
tag=$(printf '%x' $$)
veth=("cva$tag" "cvb$tag")
ip link add "${veth[0]}" type veth peer name "${veth[1]}" 2>/dev/null || skip "cannot create a veth pair"

start_host() {  # name index address
  local name=$1 i=$2 address=$3
  # The holder keeps the namespaces; when the owner is gone it ends every process of this host (sshd, peers).
  unshare --net --uts --mount --propagation private sh -c '
    while kill -0 "$0" 2>/dev/null; do sleep 1; done
    me=$(readlink /proc/self/ns/net)
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" != $$ ] && [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$me" ] && kill "${p#/proc/}" 2>/dev/null
    done' "$owner" &
  local holder=$!
  echo "$holder" >>"$dir/pids"
  local enter=(nsenter -t "$holder" -n -u -m)
  for _ in $(seq 100); do  # until unshare has made the namespaces
    [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] || skip "unshare could not make namespaces"
  ip link set "${veth[$i]}" netns "$holder"
  "${enter[@]}" hostname "$name"
  "${enter[@]}" ip link set lo up
  "${enter[@]}" ip addr add "$address/24" dev "${veth[$i]}"
  "${enter[@]}" ip link set "${veth[$i]}" up
  # An address nobody answers for: its packets go to a hardware address that is not there.
  "${enter[@]}" ip neigh add 10.19.0.3 lladdr 02:00:00:00:00:03 dev "${veth[$i]}" nud permanent
  # sshd's privilege-separation folder, in this host's own /run.
  "${enter[@]}" mount -t tmpfs tmpfs /run
  "${enter[@]}" mkdir -p /run/sshd
  cat >"$dir/sshd_$name.conf" <<CONF
ListenAddress $address
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv PATH=$bindir:/usr/sbin:/usr/bin:/sbin:/bin
LogLevel ERROR
CONF
  "${enter[@]}" /usr/sbin/sshd -D -e -f "$dir/sshd_$name.conf" 2>>"$dir/sshd_$name.log" &
  echo $! >>"$dir/pids"
  echo "$name $holder" >>"$dir/hosts"
}

: >"$dir/hosts"
start_host hosta 0 10.19.0.1
start_host hostb 1 10.19.0.2

cat >"$dir/ssh_config" <<CONF
Host hosta
  HostName 10.19.0.1
  IdentityFile $dir/id_key
Host hostb
  HostName 10.19.0.2
  IdentityFile $dir/id_key
Host hostb-wrongkey
  HostName 10.19.0.2
  IdentityFile $dir/wrong_key
Host hostc-silent
  HostName 10.19.0.3
  IdentityFile $dir/id_key
Host *
  User root
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  LogLevel ERROR
CONF

# Ready when each host's sshd lets the test key in.
for name in hosta hostb; do
  holder=$(awk -v n="$name" '$1 == n {print $2}' "$dir/hosts")
  other=$([ "$name" = hosta ] && echo hostb || echo hosta)
  other_holder=$(awk -v n="$other" '$1 == n {print $2}' "$dir/hosts")
  for _ in $(seq 100); do
    nsenter -t "$other_holder" -n -u -m ssh -F "$dir/ssh_config" -T -o BatchMode=yes "$name" true 2>/dev/null && continue 2
    sleep 0.05
  done
  echo "two_hosts: sshd on $name did not come up:" >&2
  cat "$dir/sshd_$name.log" >&2 || true
  down
  exit 1
done
trap - ERR

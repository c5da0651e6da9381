#!/usr/bin/env bash
# Builds the echo example with the linux preset, starts the server in the background, pings it with the cipc
# tool, runs the client in the foreground and exits with the client's status (0 when every answer came back).
# The server is always stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CIPC_BUILD_DIR:-build/linux}
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target echo_server echo_client cipc_cli

port="cipc_echo_$$"
log=$(mktemp)
"$build/bin/echo_server" "$port" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; sed "s/^/  /" "$log"; rm -f "$log"' EXIT

# The client does not retry: start it once the server listens.
for _ in $(seq 200); do
  grep -q "listening" "$log" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
echo "--- cipc ping against the echo server ---"
"$build/bin/cipc" ping "$port" -c 3 -i 100
echo "--- the echo client ---"
"$build/bin/echo_client" "$port"
# The client's stop request ends the server; give it a moment before the trap stops it for good.
for _ in $(seq 40); do kill -0 "$server" 2>/dev/null || break; sleep 0.05; done

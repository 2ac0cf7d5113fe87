#!/usr/bin/env bash
# How the picture keeps up on slow links (see bench/shaped_link.cpp): the real
# tarvo and its viewer over a loopback limited by tc tbf at several rates, in
# a private network namespace whose shaping touches nothing else. About four
# minutes.
# Usage: bench/run-shaped-link.sh      (after ./setup.sh)
#        TARVO_BENCH_RTT_MS=40 bench/run-shaped-link.sh
# With a round trip, the agent gets a network namespace of its own and the
# two meet over taps joined by vde's wirefilter, which delays each packet by
# half of it: this kernel has no netem. The viewer's namespace is the private
# one run-session-cost.sh makes; the agent's lives as long as a sleeping
# process holds it, so nothing outlives the run.
set -euo pipefail
if [ -z "${TARVO_BENCH_RTT_MS:-}" ]; then
  BENCH=shaped_link exec "$(dirname "$0")/run-session-cost.sh"
fi
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
for f in "$BUILD_DIR/host/tarvo" "$BUILD_DIR/bench/bench_shaped_link" /usr/bin/vde_switch /usr/bin/wirefilter; do
  if [ ! -x "$f" ]; then
    echo "falta $f: instala y compila primero con ./setup.sh" >&2
    exit 1
  fi
done
if [ -z "${TARVO_IN_NETNS:-}" ]; then
  exec unshare -n env TARVO_IN_NETNS=1 BUILD_DIR="$BUILD_DIR" "$PWD/bench/$(basename "$0")"
fi

wire=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$wire"
}
trap cleanup EXIT

ip link set lo up
unshare -n sleep infinity &
agent=$!
pids+=("$agent")
in_agent=(nsenter -t "$agent" -n)
"${in_agent[@]}" ip link set lo up

# A daemon writes its pid file once it has detached: wait for it, and keep
# the pid for the clean-up.
daemon_started() {
  for _ in $(seq 50); do [ -s "$1" ] && break; sleep 0.1; done
  pids+=("$(cat "$1")")
}

# A switch per namespace, each with its tap, and the wire between them.
vde_switch -s "$wire/visor" -t tap-visor -d -p "$wire/visor.pid"
daemon_started "$wire/visor.pid"
"${in_agent[@]}" vde_switch -s "$wire/agente" -t tap-agente -d -p "$wire/agente.pid"
daemon_started "$wire/agente.pid"
wirefilter -v "$wire/agente:$wire/visor" -d $((TARVO_BENCH_RTT_MS / 2)) --daemon -p "$wire/wire.pid"
daemon_started "$wire/wire.pid"
"${in_agent[@]}" ip addr add 10.77.0.1/24 dev tap-agente
"${in_agent[@]}" ip link set tap-agente up
ip addr add 10.77.0.2/24 dev tap-visor
ip link set tap-visor up

TARVO_BENCH_AGENT_NETNS=/proc/$agent/ns/net "$BUILD_DIR/bench/bench_shaped_link" --tarvo "$BUILD_DIR/host/tarvo"

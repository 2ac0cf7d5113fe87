#!/usr/bin/env bash
# What a whole session costs the real tarvo (see bench/session_cost.cpp):
# idle CPU per thread, full updates, latency, memory, beside bare TurboJPEG
# and a bare data channel. About a minute.
# Usage: bench/run-session-cost.sh      (after ./setup.sh)
# WebRTC would offer every interface of the machine, so it runs inside a
# private network namespace where lo is the only interface.
# BENCH names another whole-session benchmark to run the same way
# (bench/run-shaped-link.sh does so).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BENCH=${BENCH:-session_cost}
for f in "$BUILD_DIR/host/tarvo" "$BUILD_DIR/bench/bench_$BENCH"; do
  if [ ! -x "$f" ]; then
    echo "falta $f: compila primero con ./setup.sh" >&2
    exit 1
  fi
done
if [ -z "${TARVO_IN_NETNS:-}" ]; then
  exec unshare -n env TARVO_IN_NETNS=1 BUILD_DIR="$BUILD_DIR" BENCH="$BENCH" "$PWD/bench/$(basename "$0")"
fi
ip link set lo up
exec "$BUILD_DIR/bench/bench_$BENCH" --tarvo "$BUILD_DIR/host/tarvo"

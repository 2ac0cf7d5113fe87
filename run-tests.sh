#!/usr/bin/env bash
# Runs every test. Network tests must only ever see loopback, so the whole run
# happens inside a private network namespace where lo is the only interface.
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
if [ -z "${TARVO_IN_NETNS:-}" ]; then
  exec unshare -n env TARVO_IN_NETNS=1 BUILD_DIR="$BUILD_DIR" "$0" "$@"
fi
ip link set lo up
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"

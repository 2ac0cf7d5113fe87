#!/usr/bin/env bash
# Runs one whole local session and writes what the viewer received as a PNG:
# the real tarvo in agent mode, the signalling test server on 127.0.0.1, a
# private Xvfb when there is no DISPLAY, and the WebRTC test viewer.
# Usage: ./run-session.sh [session.png]      (after ./setup.sh)
# WebRTC would offer every interface of the machine, so the session runs
# inside a private network namespace where lo is the only interface.
set -euo pipefail
OUT=${1:+$(realpath -m "$1")}  # relative to where it was called from
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
OUT=${OUT:-$(realpath -m "$BUILD_DIR/session.png")}
for f in "$BUILD_DIR/host/tarvo" "$BUILD_DIR/tools/session_demo/session_demo"; do
  if [ ! -x "$f" ]; then
    echo "falta $f: compila primero con ./setup.sh" >&2
    exit 1
  fi
done
if [ -z "${TARVO_IN_NETNS:-}" ]; then
  exec unshare -n env TARVO_IN_NETNS=1 BUILD_DIR="$BUILD_DIR" "$PWD/$(basename "$0")" "$OUT"
fi
ip link set lo up
exec "$BUILD_DIR/tools/session_demo/session_demo" --tarvo "$BUILD_DIR/host/tarvo" --out "$OUT"

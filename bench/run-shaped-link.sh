#!/usr/bin/env bash
# How the picture keeps up on slow links (see bench/shaped_link.cpp): the real
# tarvo and its viewer over a loopback limited by tc tbf at several rates, in
# a private network namespace whose shaping touches nothing else. About seven
# minutes.
# Usage: bench/run-shaped-link.sh      (after ./setup.sh)
BENCH=shaped_link exec "$(dirname "$0")/run-session-cost.sh"

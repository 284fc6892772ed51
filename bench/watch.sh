#!/usr/bin/env bash
# Cost of the live view: `zarn-mqtt watch` in a tmux terminal over 32 simulated hubs at 100 ms
# (CPU share of one core, bytes written to the terminal per second).
# Usage: bench/watch.sh [seconds per run, default 30] [runs, default 3]; medians. Needs a build
# in build/, or in the build tree that ZARN_BUILD_DIR names, and tmux.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/watch.py "$@"

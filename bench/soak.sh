#!/usr/bin/env bash
# Long-run soak of the publish command: 16 simulated hubs unplugged and replugged at random, some
# answering badly, the broker killed and restarted every minute, a subscriber counting what
# arrives; prints one table and exits 0 only if every target passes.
# Usage: bench/soak.sh [minutes, default 20] | bench/soak.sh --short (about a minute); add
# --lossless to run the publisher with --queue and the broker with persistence, and check that
# every reading the publisher made reached the subscriber (see bench/soak.py).
# Needs a build in build/ (or ZARN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/soak.py "$@"

#!/usr/bin/env bash
# Cost of the publish command with 1, 8 and 32 simulated hubs at 100 ms and at 1 s, and of one
# idle hub at 10 s: CPU (per hub too), wake-ups per second, memory, messages and publish delay.
# Usage: bench/publish.sh [seconds per run, default 60] [runs per row, default 3]; the table
# shows medians. Needs a build in build/, or in the build tree that ZARN_BUILD_DIR names.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/publish.py "$@"

#!/usr/bin/env bash
# Cost of the publish command with 1, 8 and 32 simulated hubs at 100 ms and at 1 s, of one idle
# hub at 10 s, and of 32 hubs at 100 ms with --qos 1 --queue DIR: CPU (per hub too), wake-ups per
# second, memory, messages, publish delay and bytes written to disk.
# Usage: bench/publish.sh [seconds per run, default 60] [runs per row, default 3]
#        [--rows ROW,ROW...]; the table shows medians. --rows runs only the rows named, like
#        32@100ms,32@100ms+queue (default: all rows).
# Needs a build in build/, or in the build tree that ZARN_BUILD_DIR names.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/publish.py "$@"

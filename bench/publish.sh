#!/usr/bin/env bash
# Cost of the publish command with 1, 8 and 32 simulated hubs at 100 ms and at 1 s.
# Usage: bench/publish.sh [seconds per run, default 60]. Needs a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/publish.py "$@"

#!/usr/bin/env bash
# The lossless mode's queue (publish --queue DIR): how fast an hour's backlog of 32 hubs at 1 s
# (115,200 readings written straight into the queue's file) drains to a local mosquitto, checked
# complete and in order by a subscriber; and the bytes the publisher writes to disk at the start,
# with a healthy broker and during an outage, per hour. Prints two small tables with targets.
# Usage: bench/queue.sh [seconds per disk window, default 60]. Needs a build in build/ (or
# ZARN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/queue.py "$@"

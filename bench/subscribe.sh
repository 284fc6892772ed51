#!/usr/bin/env bash
# How fast `zarn-mqtt subscribe` drains a broker, next to mosquitto_sub.
#
# One local mosquitto queues 200,000 QoS-0 messages of about 150 bytes for a kept session
# (clean session off, fixed client id) before each subscriber connects, so that the
# subscriber's own speed is measured. Subscribers take turns: mosquitto_sub -v, mosquitto_sub
# -F %j, and zarn-mqtt subscribe in the plain form, with --value-only and with --json, each
# writing to a file and timed until every message is written. Prints the medians of the runs:
# messages per second, CPU seconds, peak RSS, and our rate and CPU per message against
# mosquitto_sub's.
#
#   bench/subscribe.sh [runs (default 5)] [messages (default 200000)]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/src/zarn-mqtt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target zarn-mqtt
fi
exec python3 bench/subscribe.py build/src/zarn-mqtt "${1:-5}" "${2:-200000}"

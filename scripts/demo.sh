#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a local broker and three simulated sensor
# hubs, and shows the readings arriving for about 15 seconds. Midway one hub is unplugged and
# plugged back in, so the message about it and its recovery can be seen. Everything it starts
# is stopped again on the way out. `scripts/demo.sh watch` shows the same hubs in the live
# terminal view (zarn-mqtt watch) instead, until it is quit.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zarn-mqtt hubsim

bin=build/src/zarn-mqtt
hubsim=build/tools/hubsim/libhubsim.so
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'persistence false\nlistener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

# The simulated hubs read this file; rewriting it (by renaming a new version over it) plugs
# and unplugs them.
scenario="$work/hubs.json"
# The example's fourth channel of hub 720003 reads NaN, which no JSON can carry; the demo gives
# it a plain value so that every reading shows pretty-printed.
sed 's/"value": "nan"/"value": 50.0/' tools/hubsim/scenarios/three-hubs.json >"$scenario"
set_plugged() {  # path, true|false
  python3 - "$scenario" "$1" "$2" <<'PY'
import json, os, sys
path, hub, plugged = sys.argv[1], sys.argv[2], sys.argv[3] == "true"
doc = json.load(open(path))
for h in doc["hubs"]:
    if h["path"] == hub:
        h["plugged"] = plugged
with open(path + ".new", "w") as f:
    json.dump(doc, f)
os.replace(path + ".new", path)
PY
}

if [ "${1-}" = watch ]; then
  # The live view instead of the scrolling messages, until it is quit; the publisher's
  # diagnostics go to a file so that they do not write over the view.
  ZARN_HUBSIM_SCENARIO="$scenario" LD_PRELOAD="$hubsim" \
    "$bin" --broker "127.0.0.1:$port" publish --all 2>"$work/publish.log" &
  pids+=($!)
  "$bin" --broker "127.0.0.1:$port" watch
  exit
fi

echo "== broker on 127.0.0.1:$port; three simulated hubs; readings as they arrive:"
"$bin" --broker "127.0.0.1:$port" --json --pretty --treat-value-as-json subscribe --topic 'VEQ-ZarnSensor/#' &
pids+=($!)
sleep 1
# The publisher's diagnostics, marked as its own; the empty line it writes when it ends
# normally (to finish a terminal's ^C line) is left out.
ZARN_HUBSIM_SCENARIO="$scenario" LD_PRELOAD="$hubsim" \
  "$bin" --broker "127.0.0.1:$port" publish --all 2> >(sed -u '/^$/d; s/^/[publish] /' >&2) &
pids+=($!)

sleep 6
echo "== unplugging hub 720002"
set_plugged sim-1-2:1.0 false
sleep 3
echo "== plugging hub 720002 back in"
set_plugged sim-1-2:1.0 true
sleep 6
echo "== demo done: stopping publisher, subscriber and broker"
echo "== to see the same hubs live in the terminal instead: scripts/demo.sh watch (q quits)"

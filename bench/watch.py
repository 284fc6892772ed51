"""Cost of `zarn-mqtt watch` over 32 simulated hubs at 100 ms, against a local mosquitto: the
view runs in a detached tmux terminal; its CPU time and the bytes it writes to the terminal are
measured over a window, after the first readings are in. See watch.sh."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import BIN, HUBSIM, TICK, cpu_ticks, free_port

HUBS, INTERVAL_MS = 32, 100


def scenario():
    hubs = []
    for i in range(HUBS):
        hubs.append({
            "path": f"sim-bench-{i}", "serial": str(800000 + i),
            "sensor": {"serial": 900000 + i, "class": 2, "name": f"B{i}",
                       "conversion_time_ms": 20, "pause_time_ms": 0,
                       "channels": [{"symbol": "T", "name": "Temperature", "unit": "°C",
                                     "digits": 2, "mode": 1,
                                     "value": {"type": "ramp", "start": 20, "step": 0.01}}]},
        })
    return {"hubs": hubs}


def written_bytes(pid):
    """What the process has written (to the terminal, nearly all of it)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise SystemExit("no wchar")


def run(port, seconds, work):
    session = f"zarn-bench-{os.getpid()}"
    cmd = f"{BIN} --broker 127.0.0.1:{port} watch"
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "120", "-y", "50", cmd],
                   check=True)
    try:
        pid = int(subprocess.run(["tmux", "display", "-p", "-t", session, "#{pane_pid}"],
                                 check=True, capture_output=True, text=True).stdout)
        time.sleep(5)  # every hub's first readings are in, and the view holds every sensor
        c0, w0, t0 = cpu_ticks(pid), written_bytes(pid), time.monotonic()
        time.sleep(seconds)
        c1, w1, t1 = cpu_ticks(pid), written_bytes(pid), time.monotonic()
        screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                check=True, capture_output=True, text=True).stdout
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], check=False)
    if "900000" not in screen or " connected |" not in screen:
        raise SystemExit("the view did not show the hubs:\n" + screen)
    return 100.0 * (c1 - c0) / TICK / (t1 - t0), (w1 - w0) / (t1 - t0)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if shutil.which("tmux") is None:
        raise SystemExit("tmux is needed")
    port = free_port()
    work = tempfile.mkdtemp(prefix="zarn-bench-watch-")
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"persistence false\nlistener {port} 127.0.0.1\nallow_anonymous true\n")
    scen = os.path.join(work, "hubs.json")
    with open(scen, "w") as f:
        json.dump(scenario(), f)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    args = [BIN, "--broker", f"127.0.0.1:{port}", "publish", "--all"]
    args += [a for i in range(HUBS) for a in ("--sensor", f"sim-bench-{i}+{INTERVAL_MS}ms")]
    pub = subprocess.Popen(args, env=dict(os.environ, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=scen),
                           stderr=subprocess.DEVNULL)
    results = []
    try:
        time.sleep(2)
        for _ in range(repeats):
            results.append(run(port, seconds, work))
            print(f"  cpu {results[-1][0]:.2f} %core, {results[-1][1]:.0f} B/s", file=sys.stderr)
    finally:
        pub.terminate()
        pub.wait()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)
    cpu = statistics.median(r[0] for r in results)
    out = statistics.median(r[1] for r in results)
    print(f"watch over {HUBS} hubs at {INTERVAL_MS} ms, medians of {repeats} runs of {seconds:g} s")
    print(f"cpu {cpu:.2f} % of a core, {out:.0f} bytes/s written to the terminal")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Cost of `zarn-mqtt publish --all` serving simulated hubs, against a local mosquitto.

For each hub count and interval it runs the publisher for a while and reports the CPU it used
(user + system, as a percentage of one core), its peak and final resident memory, the messages
per second that reached a subscriber, and the spread of the publish delay: the arrival time of a
message minus its time stamp minus the sensor's conversion time. Run from the source tree after a
build (build/ by default): bench/publish.sh [seconds per run].
"""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZARN_BUILD_DIR", os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "src", "zarn-mqtt")
HUBSIM = os.path.join(BUILD, "tools", "hubsim", "libhubsim.so")
CONV_MS = 20
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario(n):
    hubs = []
    for i in range(n):
        hubs.append({
            "path": f"sim-bench-{i}", "serial": str(800000 + i),
            "sensor": {"serial": 900000 + i, "class": 2, "name": f"B{i}",
                       "conversion_time_ms": CONV_MS, "pause_time_ms": 0,
                       "channels": [{"symbol": "T", "name": "Temperature", "unit": "°C",
                                     "digits": 2, "mode": 1,
                                     "value": {"type": "ramp", "start": 20, "step": 0.01}}]},
        })
    return {"hubs": hubs}


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, in clock ticks


def proc_rss_kb(pid):
    peak = cur = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                cur = int(line.split()[1])
    return peak, cur


def parse_time(text):
    # RFC 3339 with up to nine fractional digits and a numeric offset or Z.
    from datetime import datetime
    main, frac = text, ""
    zone = "Z" if text.endswith("Z") else text[-6:]
    main = text[:-1] if zone == "Z" else text[:-6]
    if "." in main:
        main, frac = main.split(".")
    base = datetime.fromisoformat(main + ("+00:00" if zone == "Z" else zone)).timestamp()
    return base + (int(frac) / 10 ** len(frac) if frac else 0.0)


def run(n, interval_ms, seconds, port):
    work = tempfile.mkdtemp(prefix="zarn-bench-")
    scen = os.path.join(work, "hubs.json")
    with open(scen, "w") as f:
        json.dump(scenario(n), f)
    sub_out = open(os.path.join(work, "sub.txt"), "w")
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "VEQ-ZarnSensor/#",
                            "-F", "%U %p"], stdout=sub_out)
    time.sleep(0.5)
    args = [BIN, "--broker", f"127.0.0.1:{port}", "publish"]
    args += ["--all"] + [a for i in range(n) for a in ("--sensor", f"sim-bench-{i}+{interval_ms}ms")]
    env = dict(os.environ, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=scen)
    pub = subprocess.Popen(args, env=env, stderr=subprocess.PIPE)
    # Let every hub be found and identified before measuring.
    time.sleep(2.0)
    t0, c0 = time.monotonic(), proc_stat(pub.pid)
    size0 = os.path.getsize(sub_out.name)
    rss_samples = []
    while time.monotonic() - t0 < seconds:
        time.sleep(1.0)
        rss_samples.append(proc_rss_kb(pub.pid)[1])
    t1, c1 = time.monotonic(), proc_stat(pub.pid)
    peak, _ = proc_rss_kb(pub.pid)
    pub.send_signal(signal.SIGINT)
    pub.wait(30)
    time.sleep(0.3)
    sub.terminate()
    sub.wait()
    sub_out.close()

    delays = []
    count = 0
    with open(sub_out.name) as f:
        f.seek(size0)
        for line in f:
            arrived, _, payload = line.partition(" ")
            try:
                stamp = parse_time(json.loads(payload)["time"])
            except (ValueError, KeyError):
                continue
            count += 1
            delays.append((float(arrived) - stamp) * 1000.0 - CONV_MS)
    elapsed = t1 - t0
    delays.sort()
    pct = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))] if delays else float("nan")
    return {
        "hubs": n, "interval": f"{interval_ms}ms",
        "cpu": 100.0 * (c1 - c0) / TICK / elapsed,
        "peak_mb": peak / 1024.0,
        "rss_growth_kb": (rss_samples[-1] - rss_samples[len(rss_samples) // 4]) if len(rss_samples) > 3 else 0,
        "msgs": count / elapsed,
        "delay": (pct(0.5), pct(0.95), pct(1.0) if delays else float("nan")),
    }


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    port = free_port()
    work = tempfile.mkdtemp(prefix="zarn-bench-broker-")
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"persistence false\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
                "max_queued_messages 0\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    rows = []
    try:
        for interval in (100, 1000):
            for n in (1, 8, 32):
                r = run(n, interval, seconds, port)
                rows.append(r)
                print(f"  ran {n} hubs at {interval} ms", file=sys.stderr)
    finally:
        broker.terminate()
        broker.wait()
    print(f"{'hubs':>4} {'interval':>8} {'cpu %core':>9} {'cpu/hub':>8} {'peak RSS MB':>11} "
          f"{'RSS growth kB':>13} {'msgs/s':>8} {'delay p50/p95/max ms':>22}")
    for r in rows:
        d = r["delay"]
        print(f"{r['hubs']:>4} {r['interval']:>8} {r['cpu']:>9.2f} {r['cpu'] / r['hubs']:>8.3f} "
              f"{r['peak_mb']:>11.1f} {r['rss_growth_kb']:>13} {r['msgs']:>8.1f} "
              f"{d[0]:>7.1f}/{d[1]:>6.1f}/{d[2]:>6.1f}")
    print("targets: 32 hubs at 100ms < 5 %core and < 16 MB RSS; at 1s < 0.1 %core per hub; "
          "no RSS growth")


if __name__ == "__main__":
    main()

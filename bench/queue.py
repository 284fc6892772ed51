#!/usr/bin/env python3
"""The lossless mode's queue (`zarn-mqtt publish --queue DIR`): how fast a backlog drains, and
what the queue writes to disk.

Drain: an hour of 32 hubs at 1 s (115,200 readings, 3,600 per hub) is written straight into
DIR/readings.db with Python's sqlite3, in the queue's own schema, as a run that lost its broker
for an hour would have left it: topics VEQ-ZarnSensor/<serial> of the hubs that are simulated
next, payloads of the default template (about 170 bytes), seq in time order.
Then `publish --all --queue DIR -vv` starts with those 32 simulated hubs at 1 s against a local
mosquitto, with a mosquitto_sub at QoS 1 stamping every arrival. Measured: the time from the
publisher's start, and from its line "... of an earlier run are being delivered first", to its
line "queue drained: N readings delivered after the outage", and the rate (backlog readings per
second of that). Checked: every backlog reading arrived (duplicates are counted, not a fault),
each hub's backlog in seq order, no live reading of a hub ahead of that hub's backlog (oldest
first), and live readings of every hub still arriving after the drain.
Target: drained in under 60 s.

Disk: with a fresh DIR, 32 hubs at 1 s and --queue, the bytes the publisher wrote (write_bytes
of /proc/PID/io: pages it dirtied in the page cache for files, counted once per page until the
page is written back, so a synced rewrite counts again) at the start (creating the store, until
every hub's first reading arrived and two seconds more), over a window with the broker healthy,
and over a window with the broker stopped (an outage, the readings going to the store), each
also extrapolated to bytes per hour; then from the broker's return until the queue drained.
Target: nothing written with a healthy broker.

Run from the source tree: bench/queue.sh [seconds per disk window, default 60]. The binaries
come from build/, or from the build tree named by ZARN_BUILD_DIR. The work directory is made in
the system's temporary directory, which must be on a disk (on tmpfs write_bytes stays 0).
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from common import BIN, HUBSIM, free_port, proc_value, write_bytes

# This file's name hides the standard library's module of the same name from the scripts in
# bench/ (their directory comes first on the path): none of them may use it.

HUBS = 32
INTERVAL_MS = 1000
BACKLOG_S = 3600
CONV_MS = 20
TOPIC_ROOT = "VEQ-ZarnSensor"
# Exactly the statement the queue's store creates its table with.
CREATE_TABLE = ("CREATE TABLE IF NOT EXISTS readings ("
                "seq INTEGER PRIMARY KEY AUTOINCREMENT, topic BLOB NOT NULL, "
                "payload BLOB NOT NULL)")
DRAIN_TARGET_S = 60.0
# How long the drain may take before the run gives up, and how long live readings are watched
# after it.
DRAIN_BOUND_S = 600.0
AFTER_DRAIN_S = 5.0


def sensor_serial(i):
    return 900000 + i


def scenario():
    hubs = []
    for i in range(HUBS):
        hubs.append({
            "path": f"sim-queue-{i}", "serial": str(800000 + i),
            "sensor": {"serial": sensor_serial(i), "class": 2, "name": f"Q{i}",
                       "conversion_time_ms": CONV_MS, "pause_time_ms": 0,
                       "channels": [{"symbol": "T", "name": "Temperature", "unit": "°C",
                                     "digits": 2, "mode": 1,
                                     "value": {"type": "ramp", "start": 4, "step": 0.01}}]},
        })
    return {"hubs": hubs}


def backlog_payload(i, stamp, k):
    """What the default value template makes of hub i's reading k taken at unix time `stamp`,
    the sensor named as people name them in the field."""
    from datetime import datetime, timezone
    when = datetime.fromtimestamp(stamp, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    frac = f"{stamp % 1:.9f}"[2:].rstrip("0")
    when += (f".{frac}" if frac else "") + "Z"
    t = round(4 + 0.01 * (k % 500), 2)
    return (f'{{"serial":{sensor_serial(i)},"name":"Cold store {i:02d}, north wall",'
            f'"time":"{when}","values":[{{"channel":1,"name":"Temperature","unit":"°C",'
            f'"value":{t:g}}}]}}')


def write_backlog(qdir):
    """Writes the hour's readings into qdir/readings.db; returns {(topic, payload): (hub, seq)}
    and the mean payload size."""
    start = time.time() - BACKLOG_S - 60
    rows = []
    index = {}
    seq = 0
    for k in range(BACKLOG_S * 1000 // INTERVAL_MS):
        for i in range(HUBS):
            seq += 1
            # Hubs read a little apart within each second, as they do in the field.
            stamp = start + k * INTERVAL_MS / 1000 + i * 0.0173 + 0.000123456
            topic = f"{TOPIC_ROOT}/{sensor_serial(i)}"
            payload = backlog_payload(i, stamp, k)
            rows.append((seq, topic.encode(), payload.encode()))
            index[(topic, payload)] = (i, seq)
    db = sqlite3.connect(os.path.join(qdir, "readings.db"))
    mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
    if mode != "wal":
        raise RuntimeError(f"sqlite3 gave journal mode {mode}, not wal")
    db.execute(CREATE_TABLE)
    with db:
        db.executemany("INSERT INTO readings (seq, topic, payload) VALUES (?, ?, ?)", rows)
    db.close()
    return index, sum(len(r[2]) for r in rows) / len(rows)


class Broker:
    """A local mosquitto without persistence that keeps any number of messages for a slow
    subscriber (so that none is dropped while the backlog floods it); can be stopped and started
    again on the same port."""

    def __init__(self, work, port):
        self.port = port
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"persistence false\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
                    "max_queued_messages 0\nmax_inflight_messages 0\n")
        self.proc = None

    def start(self):
        for _ in range(10):
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return
                except OSError:
                    time.sleep(0.02)
            self.stop()
            time.sleep(0.5)  # the port may still be held for a moment
        raise RuntimeError(f"mosquitto does not start on port {self.port}")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Publisher:
    """`publish --all --queue DIR -vv` serving the simulated hubs; its log lines are kept with
    the wall-clock time they arrived."""

    def __init__(self, work, port, qdir):
        scen = os.path.join(work, "hubs.json")
        with open(scen, "w") as f:
            json.dump(scenario(), f)
        args = [BIN, "--broker", f"127.0.0.1:{port}", "-vv", "publish", "--all", "--queue", qdir]
        args += [a for i in range(HUBS) for a in ("--sensor", f"sim-queue-{i}+{INTERVAL_MS}ms")]
        env = dict(os.environ, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=scen)
        self.lines = []
        self.lock = threading.Lock()
        self.started = time.time()
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self.lock:
                self.lines.append((time.time(), raw.decode(errors="replace").rstrip("\n")))

    def find(self, text, after=0.0):
        """The first line since `after` (wall clock) that holds `text`: (time, line) or None."""
        with self.lock:
            for t, line in self.lines:
                if t >= after and text in line:
                    return t, line
        return None

    def wait_for(self, text, bound, after=0.0):
        deadline = time.monotonic() + bound
        while True:
            hit = self.find(text, after)
            if hit is not None:
                return hit
            if self.proc.poll() is not None:
                raise RuntimeError(f"the publisher ended with status {self.proc.returncode}: "
                                   f"{self.tail()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"no line '{text}' from the publisher in {bound:.0f} s: "
                                   f"{self.tail()}")
            time.sleep(0.02)

    def tail(self):
        with self.lock:
            return " | ".join(line for _, line in self.lines[-5:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)


def subscriber(port, path):
    out = open(path, "w")
    proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-q", "1", "-t",
                             f"{TOPIC_ROOT}/#", "-F", "%U %t %p"], stdout=out,
                            stdin=subprocess.DEVNULL)
    return proc, out


@contextlib.contextmanager
def running(work, qdir, name):
    """A broker, a subscriber writing to <work>/<name>-sub.txt, and a publisher over `qdir`,
    all stopped again at the end; yields (broker, publisher, the subscriber's file)."""
    port = free_port()
    broker = Broker(work, port)
    broker.start()
    sub_path = os.path.join(work, f"{name}-sub.txt")
    sub, sub_out = subscriber(port, sub_path)
    time.sleep(0.5)
    pub = None
    try:
        pub = Publisher(work, port, qdir)
        yield broker, pub, sub_path
    finally:
        if pub is not None:
            pub.stop()
        time.sleep(0.5)
        sub.terminate()
        sub.wait()
        sub_out.close()
        broker.stop()


def arrivals(path):
    """(arrival unix time, topic, payload) of every complete line."""
    out = []
    with open(path, "rb") as f:
        for line in f:
            if not line.endswith(b"\n"):
                break
            parts = line.rstrip(b"\n").decode(errors="replace").split(" ", 2)
            if len(parts) == 3:
                try:
                    out.append((float(parts[0]), parts[1], parts[2]))
                except ValueError:
                    pass
    return out


def wait_hubs(path, bound, proc):
    """Waits until a reading of every hub arrived at the subscriber."""
    deadline = time.monotonic() + bound
    while True:
        if len({topic for _, topic, _ in arrivals(path)}) >= HUBS:
            return
        if proc.poll() is not None:
            raise RuntimeError(f"the publisher ended with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"not every hub published within {bound:.0f} s")
        time.sleep(0.1)


def drain(work):
    qdir = os.path.join(work, "drain-queue")
    os.mkdir(qdir)
    t = time.monotonic()
    index, mean_payload = write_backlog(qdir)
    written_s = time.monotonic() - t
    file_mb = os.path.getsize(os.path.join(qdir, "readings.db")) / 1e6
    with running(work, qdir, "drain") as (_, pub, sub_path):
        first = pub.wait_for("of an earlier run are being delivered first", 30)
        drained = pub.wait_for("queue drained:", DRAIN_BOUND_S)
        time.sleep(AFTER_DRAIN_S)
        peak = proc_value(pub.proc.pid, "status", "VmHWM:")

    got = arrivals(sub_path)
    seen = {}
    dups = 0
    last_seq = {}
    out_of_order = 0
    last_backlog_at = {}
    first_live_at = {}
    live_after = {}
    for at, topic, payload in got:
        hit = index.get((topic, payload))
        if hit is None:
            first_live_at.setdefault(topic, at)
            if at > drained[0]:
                live_after[topic] = live_after.get(topic, 0) + 1
            continue
        if (topic, payload) in seen:
            dups += 1
            continue
        seen[(topic, payload)] = at
        _, seq = hit
        if seq < last_seq.get(topic, 0):
            out_of_order += 1
        last_seq[topic] = seq
        last_backlog_at[topic] = at
    ahead = sum(1 for topic, at in first_live_at.items()
                if at < last_backlog_at.get(topic, 0))
    from_start = drained[0] - pub.started
    from_line = drained[0] - first[0]
    return {
        "backlog": len(index), "payload": mean_payload, "file_mb": file_mb,
        "written_s": written_s, "start_line": first[1].strip(), "drained_line": drained[1].strip(),
        "from_start": from_start, "from_line": from_line, "rate": len(index) / from_line,
        "arrived": len(seen), "dups": dups, "out_of_order": out_of_order, "ahead": ahead,
        "hubs_live_after": len(live_after), "live_after": sum(live_after.values()),
        "peak_mb": None if peak is None else peak / 1024,
    }


def disk(work, seconds):
    qdir = os.path.join(work, "disk-queue")
    os.mkdir(qdir)
    with running(work, qdir, "disk") as (broker, pub, sub_path):
        wait_hubs(sub_path, 30, pub.proc)
        time.sleep(2.0)
        start_cost = write_bytes(pub.proc.pid)
        start_at = time.time() - pub.started

        b0 = write_bytes(pub.proc.pid)
        time.sleep(seconds)
        healthy = write_bytes(pub.proc.pid) - b0

        stopped = time.time()
        broker.stop()
        b0 = write_bytes(pub.proc.pid)
        time.sleep(seconds)
        outage = write_bytes(pub.proc.pid) - b0
        lost = pub.find("broker connection lost", stopped)
        sizes = {name: os.path.getsize(os.path.join(qdir, name))
                 for name in sorted(os.listdir(qdir))}

        b0 = write_bytes(pub.proc.pid)
        back = time.time()
        broker.start()
        drained = pub.wait_for("queue drained:", 120, back)
        recovery = write_bytes(pub.proc.pid) - b0
        recovery_s = drained[0] - back
    return {
        "start": start_cost, "start_s": start_at, "healthy": healthy, "outage": outage,
        "recovery": recovery, "recovery_s": recovery_s, "drained_line": drained[1].strip(),
        "lost_line": lost[1].strip() if lost else "(no line)", "sizes": sizes,
    }


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    if len(sys.argv) > 2 or seconds <= 0:
        raise SystemExit("usage: queue.sh [seconds per disk window, default 60]")
    for path in (BIN, HUBSIM):
        if not os.path.exists(path):
            raise SystemExit(f"queue: {path} is missing: build first, or set ZARN_BUILD_DIR")
    work = tempfile.mkdtemp(prefix="zarn-bench-queue-")
    try:
        print("queue: draining an hour's backlog", file=sys.stderr, flush=True)
        d = drain(work)
        print("queue: disk writes", file=sys.stderr, flush=True)
        w = disk(work, seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    ok = d["from_line"] < DRAIN_TARGET_S
    complete = d["arrived"] == d["backlog"] and d["out_of_order"] == 0 and d["ahead"] == 0 \
        and d["hubs_live_after"] == HUBS
    print(f"drain: {d['backlog']} readings of {HUBS} hubs at {INTERVAL_MS} ms "
          f"({BACKLOG_S} s), payloads of {d['payload']:.0f} bytes on average, a "
          f"{d['file_mb']:.1f} MB file (written in {d['written_s']:.1f} s)")
    print(f"  publisher: '{d['start_line']}' ... '{d['drained_line']}'")
    print(f"  {'drained after, s: from the start / from the start line':<58} "
          f"{d['from_start']:>8.1f} / {d['from_line']:.1f}")
    print(f"  {'drain rate, backlog readings/s':<58} {d['rate']:>8.0f}")
    print(f"  {'backlog readings that arrived':<58} {d['arrived']:>8} of {d['backlog']}, "
          f"{d['dups']} duplicates")
    print(f"  {'backlog readings after a later one of the same hub':<58} "
          f"{d['out_of_order']:>8}")
    print(f"  {'hubs with a live reading ahead of their backlog':<58} {d['ahead']:>8}")
    print(f"  {f'live readings in the {AFTER_DRAIN_S:g} s after the drain':<58} "
          f"{d['live_after']:>8} from {d['hubs_live_after']} of {HUBS} hubs")
    if d["peak_mb"] is not None:
        print(f"  {'publisher peak RSS, MB':<58} {d['peak_mb']:>8.1f}")
    print(f"target: drained in under {DRAIN_TARGET_S:g} s: {'pass' if ok else 'FAIL'}; every "
          f"backlog reading, in order, live ones after: {'pass' if complete else 'FAIL'}")
    print()
    print(f"disk: {HUBS} hubs at {INTERVAL_MS} ms with --queue, write_bytes of the publisher")
    print(f"  {'phase':<40} {'bytes':>12} {'per hour':>14}")
    print(f"  {'start (fresh store, first ' + format(w['start_s'], '.1f') + ' s)':<40} "
          f"{w['start']:>12}")
    for name, key in ((f"broker healthy, {seconds:g} s", "healthy"),
                      (f"broker stopped, {seconds:g} s", "outage")):
        print(f"  {name:<40} {w[key]:>12} {w[key] * 3600 / seconds:>14.0f}")
    print(f"  {'broker back, until drained (' + format(w['recovery_s'], '.1f') + ' s)':<40} "
          f"{w['recovery']:>12}")
    print(f"  queue files at the end of the outage: "
          f"{', '.join(f'{k} {v}' for k, v in w['sizes'].items())}")
    print(f"  publisher: '{w['lost_line']}' ... '{w['drained_line']}'")
    print(f"target: 0 bytes written with a healthy broker: "
          f"{'pass' if w['healthy'] == 0 else 'FAIL'}")
    return 0 if ok and complete and w["healthy"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

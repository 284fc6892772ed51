#!/usr/bin/env python3
"""Soak of `zarn-mqtt publish`: a long run under what goes wrong in the field, checked end to end.

Sixteen simulated hubs at intervals from 200 ms to 5 s are served by the real publisher (the
hub library preloaded, default templates) against our own mosquitto on a free loopback port,
while:
- hubs are unplugged and plugged back at random (50 cycles a minute): at a random moment, timed
  to fall into a hub's read exchange, and right after a replug (while the hub is identified);
- some hubs swallow or corrupt every so-many readings, and two send reports nobody asked for;
- the broker is killed and restarted once a minute on the same port (no persistence);
- a `zarn-mqtt subscribe` on the readings' topics timestamps every message that arrives.

At the end it prints one table: the publisher's memory, threads, descriptors and CPU; for every
unplug, the end line the publisher printed ("SERIAL: reason") and how soon the hub published
again after its replug; the readings per hub; the subscriber's count around each broker
restart; and the targets, each marked pass or FAIL. The exit status is 0 only if all pass.

The lossless mode (--lossless) runs the same soak with the publisher keeping every reading:
- the publisher runs with --queue DIR (a fresh directory) and echoes every reading it makes
  (--json -v), so that the soak knows exactly which readings there were;
- the broker keeps its state on disk (persistence, in the work directory) and is stopped with
  SIGTERM instead of SIGKILL, so that it saves what it holds: a killed broker loses the messages
  it had taken and not yet passed on, and that loss is the broker's, not the publisher's;
- the subscriber subscribes at QoS 1 with its fixed client id and a kept session, so that the
  broker keeps for it what comes while it is away.
Its targets are those of the normal mode, and: every reading the publisher echoed reached the
subscriber (by topic and payload; duplicates are counted and shown, they are no failure), and
the queue's file holds no reading once the publisher ended.

Usage, from the source tree after a build (build/ by default, or ZARN_BUILD_DIR):
  bench/soak.sh [minutes]   default 20: 1,000 unplug cycles, 20 broker restarts
  bench/soak.sh --short     about a minute: 50 cycles, 2 restarts, for scripts/test.sh; the
                            same correctness checks with generous time bounds, and no memory
                            target
  bench/soak.sh [minutes | --short] --lossless
                            the same in the lossless mode
ZARN_SOAK_SEED picks another random sequence (default 1); ZARN_SOAK_RECORD=FILE writes what
happened (unplugs, replugs, restarts, end lines, arrival times) to FILE as JSON, to look into a
FAIL afterwards.
"""

import bisect
import getpass
import heapq
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from common import BIN, BUILD, HUBSIM, TICK, cpu_ticks, free_port

TOPIC_ROOT = "VEQ-ZarnSensor"
PUB_ID = "soak-publisher"
SUB_ID = "soak-subscriber"
CMD_READ = 9  # ReadCurrentData

# The hubs: interval, the hub's answer latency and the sensor's conversion time (ms), and what
# goes wrong with it: "bad_crc" and "no_answer" hit one reading in so many seconds' worth,
# "unasked" sends a report nobody asked for every so many ms. The faults hit readings only,
# never identification, and strike FIRST_STRIKE_S after a plug-in at the earliest, so that an
# end line that comes within a few seconds of an unplug is the unplug's own (Analysis.unplugs).
HUBS = [
    # interval, latency, conversion, faults
    (200, 20, 20, {}),
    (200, 30, 50, {"bad_crc": 8.0}),
    (250, 20, 20, {"no_answer": 8.0}),
    (300, 40, 30, {}),
    (400, 10, 50, {"bad_crc": 6.0, "no_answer": 10.0}),
    (500, 20, 20, {}),
    (750, 30, 100, {"bad_crc": 9.0}),
    (1000, 20, 50, {}),
    (1000, 40, 20, {"no_answer": 9.0}),
    (1500, 10, 100, {}),
    (2000, 20, 50, {"unasked": 1500}),
    (2500, 30, 20, {"bad_crc": 10.0}),
    (3000, 20, 100, {}),
    (4000, 40, 50, {"no_answer": 12.0}),
    (5000, 10, 20, {"unasked": 2000}),
    (5000, 20, 100, {"bad_crc": 10.0}),
]
FIRST_STRIKE_S = 8.0
# The hub library looks at its scenario file at most this often.
RELOAD_S = 0.05
# How often the publisher's memory is sampled after warm-up, for its trend.
RSS_EVERY_S = 10.0
# How long an unplugged hub stays out.
MIN_OFF_S = 0.3
MAX_OFF_S = 2.5


USAGE = "usage: soak.sh [minutes] [--lossless] | soak.sh --short [--lossless]"


class Mode:
    """The run's proportions: the full run scales with its minutes, the short one is fixed."""

    def __init__(self, argv):
        self.short = "--short" in argv
        self.lossless = "--lossless" in argv
        rest = [a for a in argv if a not in ("--short", "--lossless")]
        if self.short:
            if rest:
                raise SystemExit(USAGE)
            self.minutes = 0.75
            self.chaos_s = 45.0
            self.cycles = 50
            self.restarts = 2
            self.period_s = self.chaos_s / self.restarts
            # Correctness only: a loaded machine may be slow, but not this slow.
            self.recovery_bound_s = 15.0
            self.exit_bound_s = 10.0
            self.notice_slack_s = 5.0
            self.rss_target_kb = None
            self.warmup_s = self.period_s
        else:
            if len(rest) > 1:
                raise SystemExit(USAGE)
            try:
                self.minutes = float(rest[0]) if rest else 20.0
            except ValueError:
                raise SystemExit(USAGE) from None
            if self.minutes < 2:
                raise SystemExit("soak: a full run takes at least 2 minutes (or use --short)")
            self.chaos_s = 60.0 * self.minutes
            self.cycles = round(50 * self.minutes)
            self.restarts = round(self.minutes)
            self.period_s = 60.0
            self.recovery_bound_s = 2.0
            self.exit_bound_s = 1.0
            self.notice_slack_s = 1.5
            self.rss_target_kb = 512
            # A few minutes in, halfway between two restarts.
            self.warmup_s = self.period_s * max(1, round(0.15 * self.minutes))
        # A hub counts as identified this long after it was plugged in or its last session
        # ended; unplugs at a random moment pick only hubs past it.
        self.served_after_s = 4.0
        self.settle_bound_s = 15.0


def log(msg):
    print(f"soak: {msg}", file=sys.stderr, flush=True)


def usb_serial(i):
    return str(810000 + i)


def sensor_serial(i):
    return 910000 + i


def hub_entry(i, plugged):
    interval, latency, conv, faults = HUBS[i]
    fault_list = []
    for kind in ("bad_crc", "no_answer"):
        if kind in faults:
            # Spared for FIRST_STRIKE_S after each plug-in, then every so many seconds.
            n = max(1, round(faults[kind] * 1000 / interval))
            fault_list.append({"kind": kind, "cmd": CMD_READ, "every": n,
                               "after": max(0, round(FIRST_STRIKE_S * 1000 / interval) - n)})
    if "unasked" in faults:
        fault_list.append({"kind": "unsolicited", "every_ms": faults["unasked"]})
    return {
        "path": f"soak-hub-{i}", "serial": usb_serial(i), "plugged": plugged,
        # Small parts and a latency make identification take a few hundred ms, so that an
        # unplug right after a replug can fall into it.
        "latency_ms": latency, "part_size": 8, "faults": fault_list,
        "sensor": {"serial": sensor_serial(i), "class": 2, "name": f"Soak{i}",
                   "sw_desc": "soak firmware", "conversion_time_ms": conv, "pause_time_ms": 0,
                   "channels": [{"symbol": "T", "name": "Temperature", "unit": "°C", "digits": 2,
                                 "mode": 1, "value": {"type": "ramp", "start": 20,
                                                      "step": 0.01}}]},
    }


def describe_faults(i):
    faults = HUBS[i][3]
    parts = []
    if "bad_crc" in faults:
        parts.append(f"bad CRC/{faults['bad_crc']:g}s")
    if "no_answer" in faults:
        parts.append(f"no answer/{faults['no_answer']:g}s")
    if "unasked" in faults:
        parts.append(f"unasked/{faults['unasked'] / 1000:g}s")
    return ", ".join(parts)


class Stream:
    """Reads a child's output line by line on a thread of its own, stamping each line with the
    monotonic time it arrived."""

    def __init__(self, pipe, on_line):
        self._thread = threading.Thread(target=self._run, args=(pipe, on_line), daemon=True)
        self._thread.start()

    @staticmethod
    def _run(pipe, on_line):
        for raw in iter(pipe.readline, b""):
            on_line(time.monotonic(), raw.decode(errors="replace").rstrip("\n"))
        pipe.close()

    def join(self, timeout):
        self._thread.join(timeout)


class Children:
    """Everything the soak starts, so that all of it ends however the soak ends."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass


class Broker:
    """Our own mosquitto on a fixed loopback port; killed and started again on the same port. It
    logs connections and subscriptions, which tell when each client was back."""

    def __init__(self, children, work, port, persistent=False):
        self.children = children
        self.port = port
        self.persistent = persistent
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            if persistent:
                # It keeps its sessions and messages in the work directory; it stays the user
                # that started it (else it would switch to a user that may not write there), and
                # keeps any number of messages for the subscriber while that one is away.
                store = os.path.join(work, "broker") + "/"
                os.mkdir(store)
                f.write(f"persistence true\npersistence_location {store}\n"
                        f"user {getpass.getuser()}\nmax_queued_messages 0\n")
            else:
                f.write("persistence false\n")
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                    "log_dest stderr\nlog_type notice\nlog_type subscribe\n"
                    "log_timestamp false\n")
        self.proc = None
        self.streams = []
        self.connects = {PUB_ID: [], SUB_ID: []}  # monotonic times of each (re)connection
        self.subscribes = []                      # times the subscriber asked for its topics

    def _line(self, t, text):
        if text.startswith("New client connected") or text.startswith("New connection"):
            for cid in self.connects:
                if f" as {cid} " in text:
                    self.connects[cid].append(t)
        elif text.startswith(f"{SUB_ID} ") and TOPIC_ROOT in text:
            self.subscribes.append(t)

    def start(self):
        for _ in range(10):
            self.proc = self.children.start(["mosquitto", "-c", self.conf],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.streams.append(Stream(self.proc.stderr, self._line))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return time.monotonic()
                except OSError:
                    time.sleep(0.01)
            self.proc.kill()
            self.proc.wait()
            time.sleep(0.5)  # the port may still be held for a moment
        raise RuntimeError(f"mosquitto does not start on port {self.port}")

    def kill(self):
        """Kills the broker; one that keeps its state is stopped with SIGTERM instead, so that
        it saves what it holds."""
        if self.persistent:
            self.proc.terminate()
        else:
            self.proc.kill()
        self.proc.wait()
        return time.monotonic()


class Scenario:
    """The hubs' scenario file, rewritten whole and renamed into place for every change, so that
    the hub library never reads half a file."""

    def __init__(self, work):
        self.path = os.path.join(work, "hubs.json")
        self.plugged = [True] * len(HUBS)
        self.write()

    def write(self):
        """Returns the moment the new version took the old one's place, or just before: the
        library may act on it at once."""
        tmp = self.path + ".new"
        with open(tmp, "w") as f:
            json.dump({"hubs": [hub_entry(i, p) for i, p in enumerate(self.plugged)]}, f)
        t = time.monotonic()
        os.replace(tmp, self.path)
        return t

    def set(self, hub, plugged):
        self.plugged[hub] = plugged
        return self.write()


def proc_sample(pid):
    """Resident memory in kB, threads and open descriptors of `pid`; None once it has ended."""
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("State:") and line.split()[1] in "ZX":
                    return None  # ended, not yet reaped
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    return rss, threads, fds


class Soak:
    """Runs the broker, the subscriber and the publisher, and drives the unplugs and restarts
    from one queue of timed events on the main thread, noting what it did and what it saw."""

    def __init__(self, mode, seed):
        self.mode = mode
        self.rng = random.Random(seed)
        self.children = Children()
        self.work = tempfile.mkdtemp(prefix="zarn-soak-")
        n = len(HUBS)
        # Observations, appended by the reader threads.
        self.arrivals = [[] for _ in range(n)]  # per hub: times a reading reached the subscriber
        self.sub_other = []
        # Lossless mode: every reading by (topic, payload), with the times the publisher echoed
        # it and the subscriber received it.
        self.made = {}
        self.received = {}
        self.echo_other = []
        self.queue_left = None
        self.pub_out = None
        self.end_lines = []  # (time, hub or None, serial, reason)
        self.pub_other = []
        # What the soak did.
        self.cycles = []  # dicts: hub, kind, unplug, replug
        self.open_cycle = [None] * n
        self.session_start = [0.0] * n  # last plug-in, for choosing hubs that are served
        self.restarts = []  # dicts: kill, up
        self.broker_up = []  # [start, end) of each broker lifetime
        self.samples = {}
        self.rss_trend = []  # (time, kB) every RSS_EVERY_S after warm-up
        self.events = []
        self.seq = 0
        self.planned_unplugs = 0

    # ---- observation -------------------------------------------------------------------------

    def on_sub_line(self, t, text):
        if not text.strip():
            return
        try:
            line = json.loads(text)
            topic = line["topic"]
            hub = int(topic.rsplit("/", 1)[1]) - sensor_serial(0)
            if 0 <= hub < len(HUBS):
                self.arrivals[hub].append(t)
                if self.mode.lossless:
                    self.received.setdefault(reading_key(line), []).append(t)
                return
        except (ValueError, KeyError, IndexError, TypeError):
            pass
        self.sub_other.append(text)

    def on_echo_line(self, t, text):
        """A reading the publisher echoed: {"topic": ..., "value": <the payload>}."""
        try:
            self.made.setdefault(reading_key(json.loads(text)), []).append(t)
        except (ValueError, KeyError, TypeError):
            if text.strip():
                self.echo_other.append(text)

    def on_pub_line(self, t, text):
        if not text.strip():
            return
        serial, sep, reason = text.partition(": ")
        if sep and serial.isdigit():
            hub = int(serial) - int(usb_serial(0))
            self.end_lines.append((t, hub if 0 <= hub < len(HUBS) else None, serial, reason))
        else:
            self.pub_other.append(text)

    def lines_of(self, hub):
        return [(t, r) for t, h, _, r in self.end_lines if h == hub]

    # ---- the run -----------------------------------------------------------------------------

    def run(self):
        m = self.mode
        self.broker = Broker(self.children, self.work, free_port(), persistent=m.lossless)
        up = self.broker.start()
        self.broker_up.append([up, None])
        self.scenario = Scenario(self.work)
        for i in range(len(HUBS)):
            self.session_start[i] = time.monotonic()

        broker_url = f"127.0.0.1:{self.broker.port}"
        sub_args = [BIN, "--broker", broker_url, "--id", SUB_ID, "--json", "subscribe", "--topic",
                    f"{TOPIC_ROOT}/#"]
        if m.lossless:
            sub_args += ["--qos", "1"]
        self.sub = self.children.start(sub_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.sub_out = Stream(self.sub.stdout, self.on_sub_line)
        self.sub_err = Stream(self.sub.stderr,
                              lambda t, s: s.strip() and self.sub_other.append(s))
        self.wait_until(lambda: self.broker.subscribes, 10, "the subscriber's subscription")

        args = [BIN, "--broker", broker_url, "--id", PUB_ID]
        if m.lossless:
            args += ["--json", "-v"]
        args += ["publish", "--all"]
        for i, (interval, _, _, _) in enumerate(HUBS):
            args += ["-s", f"{usb_serial(i)}+{interval}ms"]
        if m.lossless:
            self.queue_dir = os.path.join(self.work, "queue")
            os.mkdir(self.queue_dir)
            args += ["--queue", self.queue_dir]
        env = dict(os.environ, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=self.scenario.path)
        self.pub = self.children.start(
            args, env=env, stdout=subprocess.PIPE if m.lossless else subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.pub_err = Stream(self.pub.stderr, self.on_pub_line)
        self.pub_out = Stream(self.pub.stdout, self.on_echo_line) if m.lossless else None
        self.pub_started = time.monotonic()

        self.settle("start")
        self.account_start = time.monotonic()
        self.cpu0 = (self.account_start, cpu_ticks(self.pub.pid))

        chaos0 = time.monotonic()
        self.chaos0 = chaos0
        for k in range(m.restarts):
            self.push(chaos0 + m.period_s * (k + 0.5), "kill")
        self.push(chaos0 + m.warmup_s, "warmup")
        # Cycle starts: of every 5, one also unplugs the hub again right after its replug.
        per_start = 6 / 5
        self.cycle_gap = 0.95 * m.chaos_s / (m.cycles / per_start)
        self.cycle_kinds = ["random", "aimed", "random", "twice", "aimed"]
        self.push(chaos0 + 1.0, "cycle", 0)
        self.chaos_end = chaos0 + m.chaos_s
        last_report = 0
        while True:
            now = time.monotonic()
            if self.pub.poll() is not None or self.sub.poll() is not None:
                log("a client ended before its time")
                break
            if not self.events or self.events[0][0] > now:
                if now >= self.chaos_end and not any(e[2] == "start" for e in self.events):
                    break
                wait = self.events[0][0] - now if self.events else 0.05
                time.sleep(max(0.001, min(wait, 0.05)))
                continue
            t, _, what, arg = heapq.heappop(self.events)
            if t > self.chaos_end and what in ("cycle", "unplug", "kill", "warmup", "rss"):
                continue
            getattr(self, "do_" + what)(now, arg)
            if what == "warmup":
                self.push(time.monotonic() + RSS_EVERY_S, "rss")
            if now - last_report > 30:
                last_report = now
                log(f"{now - chaos0:6.0f}s of {m.chaos_s:.0f}s: {len(self.cycles)} unplugs, "
                    f"{len(self.restarts)} broker restarts")

        self.end_phase()

    def push(self, t, what, arg=None):
        self.seq += 1
        heapq.heappush(self.events, (t, self.seq, what, arg))

    def wait_until(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                log(f"gave up waiting for {what} after {timeout:.0f}s")
                return False
            time.sleep(0.02)
        return True

    # ---- events ------------------------------------------------------------------------------

    def available(self, now, need_phase=False):
        out = []
        for i in range(len(HUBS)):
            if not self.scenario.plugged[i] or self.open_cycle[i] is not None:
                continue
            if any(e[3][0] == i for e in self.events if e[2] == "unplug"):
                continue
            lines = self.lines_of(i)
            last_line = lines[-1][0] if lines else 0.0
            if now - max(self.session_start[i], last_line) < self.mode.served_after_s:
                continue
            # The end line of the hub's last unplug has come, or will not come any more: else
            # it could be taken for the next unplug's.
            cyc = self.cycles_of(i)
            if cyc and last_line < cyc[-1]["unplug"] and \
                    now < cyc[-1]["unplug"] + HUBS[i][0] / 1000 + self.mode.notice_slack_s:
                continue
            if need_phase:
                interval, latency = HUBS[i][0], HUBS[i][1]
                a = self.arrivals[i]
                if interval > 1000 or latency < 20 or not a or now - a[-1] > 3 * interval / 1000:
                    continue
                if a[-1] < max(self.session_start[i], last_line):
                    continue
            out.append(i)
        return out

    def do_cycle(self, now, n):
        m = self.mode
        if self.planned_unplugs < m.cycles:
            kind = self.cycle_kinds[n % len(self.cycle_kinds)]
            if kind == "twice" and self.planned_unplugs + 2 > m.cycles:
                kind = "random"
            hubs = self.available(now, need_phase=(kind == "aimed"))
            if kind == "aimed" and not hubs:
                kind = "random"
                hubs = self.available(now)
            if hubs:
                hub = self.rng.choice(hubs)
                at = now
                if kind == "aimed":
                    # A reading reaches the subscriber right after the answer to its read,
                    # which took the hub's latency; the library takes up to RELOAD_S to see a
                    # new scenario. Renamed this much before the reading's time, the unplug
                    # strikes at a moment that covers the whole read exchange.
                    at = self.arrivals[hub][-1] - RELOAD_S
                    while at < now + 0.02:
                        at += HUBS[hub][0] / 1000
                self.planned_unplugs += 2 if kind == "twice" else 1
                self.push(at, "unplug", (hub, "aimed" if kind == "aimed" else "random",
                                         kind == "twice"))
                n += 1
            else:
                self.push(now + 0.2, "cycle", n)
                return
        self.push(now + self.cycle_gap * self.rng.uniform(0.5, 1.5), "cycle", n)

    def do_unplug(self, now, arg):
        hub, kind, again = arg
        if not self.scenario.plugged[hub]:
            return
        c = {"hub": hub, "kind": kind, "unplug": self.scenario.set(hub, False), "replug": None}
        self.cycles.append(c)
        self.open_cycle[hub] = c
        self.push(now + self.rng.uniform(MIN_OFF_S, MAX_OFF_S), "replug", (hub, again))

    def do_replug(self, now, arg):
        hub, again = arg
        if self.scenario.plugged[hub]:
            return
        self.replug(hub)
        if again:
            # Unplug it again while it is found and identified, if the end line of the unplug
            # before has come: else that line could not be told apart from this unplug's.
            prev = self.cycles_of(hub)[-1]
            if any(t >= prev["unplug"] for t, _ in self.lines_of(hub)):
                self.push(now + self.rng.uniform(0.1, 1.2), "unplug", (hub, "after replug", False))
            else:
                self.planned_unplugs -= 1

    def replug(self, hub):
        t = self.scenario.set(hub, True)
        self.session_start[hub] = t
        if self.open_cycle[hub] is not None:
            self.open_cycle[hub]["replug"] = t
            self.open_cycle[hub] = None

    def cycles_of(self, hub):
        return [c for c in self.cycles if c["hub"] == hub]

    def plugged_in_before(self, hub, when):
        """The last time before `when` that `hub` was plugged in: its replug, or the start."""
        return max([self.pub_started] + [c["replug"] for c in self.cycles_of(hub)
                                         if c["replug"] is not None and c["replug"] < when])

    def do_kill(self, now, _):
        t = self.broker.kill()
        self.broker_up[-1][1] = t
        self.restarts.append({"kill": t, "up": None})
        self.push(now + self.rng.uniform(1.0, 3.0), "start")

    def do_start(self, now, _):
        up = self.broker.start()
        self.restarts[-1]["up"] = up
        self.broker_up.append([up, None])

    def do_rss(self, now, _):
        sample = proc_sample(self.pub.pid)
        if sample is not None:
            self.rss_trend.append((now, sample[0]))
        self.push(now + RSS_EVERY_S, "rss")

    def do_warmup(self, now, _):
        paused = time.monotonic()
        # Pending unplugs and replugs are dropped: every hub is plugged in for the measurement.
        dropped = [e for e in self.events
                   if e[2] == "unplug" or (e[2] == "replug" and e[3][1])]
        self.planned_unplugs -= len(dropped)
        self.events = [e for e in self.events if e[2] not in ("unplug", "replug")]
        heapq.heapify(self.events)
        self.settle("warm-up")
        # The run goes on where it was paused.
        shift = time.monotonic() - paused
        self.events = [(t + shift, s, w, a) for t, s, w, a in self.events]
        heapq.heapify(self.events)
        self.chaos_end += shift

    def settle(self, name):
        """Plugs every hub in, waits until each has published since (or the bound passed), and
        samples the publisher for a few seconds: the most threads and descriptors seen, since a
        hub whose session a fault just ended has its threads back a moment later, and the
        median memory."""
        # A hub unplugged a moment ago stays out as long as the shortest unplug lasts, so that
        # the library sees the unplug at all.
        latest = max([c["unplug"] for c in self.open_cycle if c is not None], default=0.0)
        time.sleep(max(0.0, latest + MIN_OFF_S - time.monotonic()))
        for i in range(len(HUBS)):
            if not self.scenario.plugged[i]:
                self.replug(i)
        since = time.monotonic()
        seen = self.wait_until(lambda: all(a and a[-1] > since for a in self.arrivals),
                               self.mode.settle_bound_s, f"every hub to publish ({name})")
        rows = []
        for _ in range(30):
            rows.append(proc_sample(self.pub.pid))
            time.sleep(0.1)
        if None in rows:
            return  # the publisher is gone: the table says so
        self.samples[name] = {
            "rss": statistics.median(r[0] for r in rows), "threads": max(r[1] for r in rows),
            "fds": max(r[2] for r in rows), "seen_all": seen, "since": since,
            "at": time.monotonic(),
            "silent": [i for i, a in enumerate(self.arrivals) if not (a and a[-1] > since)],
        }
        log(f"{name}: RSS {self.samples[name]['rss']:.0f} kB, "
            f"{self.samples[name]['threads']} threads, {self.samples[name]['fds']} descriptors")

    def end_phase(self):
        m = self.mode
        # A restart still under way ends first; then both clients should be back on the broker.
        pending = [e for e in self.events if e[2] == "start"]
        self.events = []
        if pending:
            time.sleep(max(0.0, pending[0][0] - time.monotonic()))
            self.do_start(time.monotonic(), None)
        if self.restarts:
            up = self.restarts[-1]["up"]
            self.wait_until(lambda: any(t >= up for t in self.broker.connects[PUB_ID]) and
                            any(t >= up for t in self.broker.connects[SUB_ID]), 30,
                            "both clients back on the broker")
        if self.pub.poll() is None and self.sub.poll() is None:
            self.settle("end")
            self.cpu1 = (time.monotonic(), cpu_ticks(self.pub.pid))
        else:
            self.cpu1 = (time.monotonic(), None)
        self.account_end = time.monotonic()
        self.broker_up[-1][1] = self.account_end

        self.pub_alive = self.pub.poll() is None
        self.sub_alive = self.sub.poll() is None
        self.pub_status = self.pub.poll()
        self.pub_exit_s = None
        if self.pub_alive:
            t = time.monotonic()
            self.pub.send_signal(signal.SIGINT)
            try:
                self.pub_status = self.pub.wait(max(10.0, m.exit_bound_s * 5))
                self.pub_exit_s = time.monotonic() - t
            except subprocess.TimeoutExpired:
                self.pub_status = None
        if m.lossless and self.pub_out is not None:
            self.pub_out.join(5)
            if self.sub_alive:
                # What the publisher delivered as it ended is on its way to the subscriber.
                self.wait_until(lambda: all(k in self.received for k in list(self.made)), 10,
                                "the subscriber to receive every reading made")
            self.queue_left = queue_rows(os.path.join(self.queue_dir, "readings.db"),
                                         self.work)
        self.sub_status = self.sub.poll()
        if self.sub_alive:
            self.sub.send_signal(signal.SIGINT)
            try:
                self.sub_status = self.sub.wait(10)
            except subprocess.TimeoutExpired:
                self.sub_status = None
        for s in (self.pub_err, self.sub_out, self.sub_err):
            s.join(5)

    def record(self):
        """What happened, in seconds from the start of the unplugs and restarts."""
        t0 = self.chaos0

        def rel(t):
            return None if t is None else round(t - t0, 3)

        return {
            "hubs": [{"serial": usb_serial(i), "interval_ms": h[0], "latency_ms": h[1],
                      "conversion_ms": h[2], "faults": h[3]} for i, h in enumerate(HUBS)],
            "cycles": [{"hub": usb_serial(c["hub"]), "kind": c["kind"],
                        "unplug": rel(c["unplug"]), "replug": rel(c["replug"]),
                        "lines": [[rel(t), r] for t, r in c.get("lines", [])],
                        "maybe_unserved": c.get("maybe_unserved")} for c in self.cycles],
            "end_lines": [[rel(t), serial, r] for t, _, serial, r in self.end_lines],
            "restarts": [{"kill": rel(r["kill"]), "up": rel(r["up"])} for r in self.restarts],
            "connects": {k: [rel(t) for t in v] for k, v in self.broker.connects.items()},
            "subscribes": [rel(t) for t in self.broker.subscribes],
            "arrivals": {usb_serial(i): [rel(t) for t in a] for i, a in enumerate(self.arrivals)},
            "samples": {k: {"rss_kb": v["rss"], "threads": v["threads"], "fds": v["fds"],
                            "at": rel(v["at"])} for k, v in self.samples.items()},
            "rss_trend": [[rel(t), kb] for t, kb in self.rss_trend],
        }

    def cleanup(self):
        self.children.stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


class Analysis:
    """Turns what was observed into the table's rows and the targets' verdicts."""

    def __init__(self, soak):
        self.s = soak
        self.m = soak.mode
        self.rows = []  # (what, value, target, verdict); verdict None: information only
        self.failed = 0

    def row(self, what, value, target="", ok=None):
        verdict = "" if ok is None else ("pass" if ok else "FAIL")
        if ok is False:
            self.failed += 1
        self.rows.append((what, value, target, verdict))

    def t(self, when):
        return when - self.s.chaos0

    # The broker ran, and both clients were connected to it, over [a, b].
    def clients_up(self, a, b):
        s = self.s
        for start, end in s.broker_up:
            if start <= a and (end is None or b <= end):
                for cid in (PUB_ID, SUB_ID):
                    if not any(start <= c <= a for c in s.broker.connects[cid]):
                        return False
                return True
        return False

    def broker_running(self, a, b):
        """Seconds of [a, b] while the broker ran."""
        total = 0.0
        for start, end in self.s.broker_up:
            end = b if end is None else end
            total += max(0.0, min(b, end) - max(a, start))
        return total

    def resources(self):
        s, m = self.s, self.m
        start, warm, end = (s.samples.get(k) for k in ("start", "warm-up", "end"))
        if not (start and warm and end):
            self.row("publisher resources", "not measured: the run ended early", "", False)
            return

        def three(key, fmt="{:.0f}"):
            return " / ".join(fmt.format(x[key]) for x in (start, warm, end))

        growth = end["rss"] - warm["rss"]
        if m.rss_target_kb is None:
            self.row("RSS kB: start / warm-up / end", f"{three('rss')} (growth {growth:+.0f})")
        else:
            self.row("RSS kB: start / warm-up / end", f"{three('rss')} (growth {growth:+.0f})",
                     f"growth < {m.rss_target_kb} kB", growth < m.rss_target_kb)
        trend = s.rss_trend
        if len(trend) >= 3:
            # Least squares: a leak climbs steadily, memory that settles levels off.
            mt = statistics.fmean(t for t, _ in trend)
            mk = statistics.fmean(k for _, k in trend)
            slope = sum((t - mt) * (k - mk) for t, k in trend) / \
                sum((t - mt) ** 2 for t, _ in trend)
            half = len(trend) // 2
            first = statistics.fmean(k for _, k in trend[:half])
            second = statistics.fmean(k for _, k in trend[half:])
            self.row(f"  RSS trend after warm-up ({len(trend)} samples)",
                     f"{60 * slope:+.0f} kB/min; mean {first:.0f} in the first half, "
                     f"{second:.0f} in the second")
        self.row("threads: start / warm-up / end", three("threads"), "flat after warm-up",
                 end["threads"] == warm["threads"])
        self.row("open descriptors: start / warm-up / end", three("fds"), "flat after warm-up",
                 end["fds"] == warm["fds"])
        for name, x in (("warm-up", warm), ("end", end)):
            if not x["seen_all"]:
                silent = x["silent"]
                self.row(f"  measured at {name} after {m.settle_bound_s:g} s without hearing",
                         "any hub" if len(silent) == len(HUBS) else
                         ", ".join(usb_serial(i) for i in silent))
        if s.cpu0[1] is not None and s.cpu1[1] is not None:
            cpu = 100.0 * (s.cpu1[1] - s.cpu0[1]) / TICK / (s.cpu1[0] - s.cpu0[0])
            self.row("publisher CPU, % of one core", f"{cpu:.2f}")

    def unplugs(self):
        """Each unplug owns the end lines of its hub from the unplug until one interval and some
        slack later (but not past the hub's next unplug); lines outside every such window are
        sessions that a fault ended. A hub unplugged within `served_after_s` of being plugged
        in, or of a fault ending its session, may not have been identified yet: it may end
        silently, since a hub that is never identified is not reported. Any other unplug must
        give exactly one line."""
        s, m = self.s, self.m
        owned = set()  # indexes into s.end_lines
        by_kind = {}
        missing, doubled, delays = [], [], []
        for hub in range(len(HUBS)):
            lines = [(t, r, j) for j, (t, h, _, r) in enumerate(s.end_lines) if h == hub]
            cyc = s.cycles_of(hub)
            for k, c in enumerate(cyc):
                end = c["unplug"] + HUBS[hub][0] / 1000 + m.notice_slack_s
                if k + 1 < len(cyc):
                    end = min(end, cyc[k + 1]["unplug"])
                mine = [x for x in lines if c["unplug"] <= x[0] < end]
                c["lines"] = [(t, r) for t, r, _ in mine]
                owned.update(j for _, _, j in mine)
            for c in cyc:
                before = [t for t, _, j in lines if t < c["unplug"] and j not in owned]
                start = max([s.plugged_in_before(hub, c["unplug"])] + before)
                c["maybe_unserved"] = c["unplug"] - start < m.served_after_s
                k = by_kind.setdefault(c["kind"], {"n": 0, "reasons": {}, "silent": 0})
                k["n"] += 1
                if not c["lines"]:
                    if c["maybe_unserved"]:
                        k["silent"] += 1
                    else:
                        missing.append(c)
                else:
                    if len(c["lines"]) > 1:
                        doubled.append(c)
                    reason = c["lines"][0][1]
                    k["reasons"][reason] = k["reasons"].get(reason, 0) + 1
                    delays.append(c["lines"][0][0] - c["unplug"])
        names = {"random": "at a random moment", "aimed": "aimed at a read exchange",
                 "after replug": "right after a replug"}
        self.row("unplug cycles", f"{len(s.cycles)}")
        for kind in ("random", "aimed", "after replug"):
            k = by_kind.get(kind)
            if not k:
                continue
            parts = [f"{n} {r}" for r, n in sorted(k["reasons"].items(), key=lambda x: -x[1])]
            if k["silent"]:
                parts.append(f"{k['silent']} silent (not yet identified)")
            self.row(f"  unplugged {names[kind]}: {k['n']}", ", ".join(parts))
        target = "exactly 1 per unplug"
        detail = f"{len(missing)} missing, {len(doubled)} doubled"
        for c in (missing + doubled)[:3]:
            detail += (f"; {usb_serial(c['hub'])} at {self.t(c['unplug']):.1f}s: "
                       f"{[r for _, r in c['lines']] or 'none'}")
        self.row("end line per unplug", detail, target, not missing and not doubled)
        if delays:
            delays.sort()
            self.row("  unplug to end line, s: p50 / p95 / max",
                     f"{pct(delays, 0.5):.2f} / {pct(delays, 0.95):.2f} / {delays[-1]:.2f}")
        faults = {}
        for j, (_, hub, _, r) in enumerate(s.end_lines):
            if hub is not None and j not in owned:
                faults[r] = faults.get(r, 0) + 1
        self.row("sessions ended by faults (no unplug)",
                 ", ".join(f"{n} {r}" for r, n in sorted(faults.items())) or "none")
        unknown = [(serial, r) for _, hub, serial, r in s.end_lines if hub is None]
        if unknown:
            self.row("end lines of unknown hubs", f"{unknown[:3]}", "none", False)

    def recoveries(self):
        """After each replug the hub's next reading must reach the subscriber within the bound,
        unless the hub was unplugged again first or the broker or a client was away meanwhile
        (then it is not judged, unless the reading came in time anyway)."""
        s, m = self.s, self.m
        bound = m.recovery_bound_s
        judged, late, times = 0, [], []
        for c in s.cycles:
            r = c.get("replug")
            if r is None:
                continue
            hub = c["hub"]
            nxt = [x["unplug"] for x in s.cycles_of(hub) if x["unplug"] > r]
            until = nxt[0] if nxt else s.account_end
            a = s.arrivals[hub]
            i = bisect.bisect_right(a, r)
            first = a[i] if i < len(a) and a[i] < until else None
            if first is not None and first - r <= bound:
                judged += 1
                times.append(first - r)
                continue
            if until < r + bound or not self.clients_up(r, r + bound):
                continue
            judged += 1
            late.append((c, None if first is None else first - r))
            if first is not None:
                times.append(first - r)
        detail = f"{judged} replugs judged, {len(late)} late or never"
        for c, d in late[:3]:
            when = "never" if d is None else f"after {d:.1f}s"
            detail += f"; {usb_serial(c['hub'])} replugged at {self.t(c['replug']):.1f}s: {when}"
        self.row("publishing again after a replug", detail, f"within {bound:g} s", not late)
        if times:
            times.sort()
            self.row("  replug to first reading, s: p50 / p95 / max",
                     f"{pct(times, 0.5):.2f} / {pct(times, 0.95):.2f} / {times[-1]:.2f}")

    def per_hub(self):
        s = self.s
        a0, a1 = s.account_start, s.account_end
        total_rx = total_exp = 0
        rows = []
        for hub, (interval, _, _, _) in enumerate(HUBS):
            plugged = []  # [start, end) while plugged in
            start = a0
            for c in s.cycles_of(hub):
                plugged.append((start, c["unplug"]))
                start = c["replug"] if c["replug"] is not None else a1
            plugged.append((start, a1))
            exp = sum(self.broker_running(max(a0, p), min(a1, q)) for p, q in plugged
                      if q > p) / (interval / 1000)
            rx = sum(1 for t in s.arrivals[hub] if a0 <= t < a1)
            total_rx += rx
            total_exp += exp
            tags = describe_faults(hub)
            rows.append((f"  hub {usb_serial(hub)} every {interval}ms"
                         + (f" ({tags})" if tags else ""),
                         f"{rx} / {exp:.0f} ({100 * rx / max(exp, 1):.0f} %)"))
        self.row("readings received / expected while plugged in and the broker ran",
                 f"{total_rx} / {total_exp:.0f} ({100 * total_rx / max(total_exp, 1):.0f} %)")
        for what, value in rows:
            self.row(what, value)

    def restarts(self):
        s = self.s
        marks = [s.account_start] + [r["kill"] for r in s.restarts] + [s.account_end]
        for k, r in enumerate(s.restarts):
            prev_up = s.account_start if k == 0 else s.restarts[k - 1]["up"]
            before = sum(1 for a in s.arrivals for t in a if prev_up <= t < r["kill"])
            nxt = marks[k + 2]
            after = 0
            if r["up"] is not None:
                after = sum(1 for a in s.arrivals for t in a if r["up"] <= t < nxt)

            def back(cid):
                ts = [t for t in s.broker.connects[cid] if r["up"] is not None and t >= r["up"]
                      and t < nxt]
                return f"{ts[0] - r['kill']:.1f}s" if ts else "never"

            resub = any(r["up"] is not None and r["up"] <= t < nxt for t in s.broker.subscribes)
            down = f"{r['up'] - r['kill']:.1f}s" if r["up"] else "?"
            self.row(f"  restart {k + 1} at {self.t(r['kill']):.0f}s: down {down}",
                     f"subscriber heard {before} before, {after} after; publisher back after "
                     f"{back(PUB_ID)}, subscriber after {back(SUB_ID)}, "
                     f"{'resubscribed' if resub else 'did not subscribe again'}",
                     "after > 0", after > 0)
        if not s.restarts:
            self.row("broker restarts", "none happened", "", False)

    def lossless(self):
        """Every reading the publisher echoed reached the subscriber; none is left queued."""
        s = self.s
        made = s.made
        got = sum(1 for k in made if k in s.received)
        missing = [k for k in made if k not in s.received]
        dups = sum(len(v) - 1 for v in s.received.values())
        extra = sum(1 for k in s.received if k not in made)
        detail = (f"{got} / {len(made)} ({100 * got / max(len(made), 1):.2f} %); "
                  f"{dups} duplicates, {extra} received that were not echoed")
        for k in missing[:3]:
            detail += f"; missing {k[0]} made at {self.t(made[k][0]):.1f}s"
        self.row("readings received / made while plugged in", detail,
                 "100 % of those echoed", bool(made) and not missing)
        if missing:
            # When the missing ones were made, against the broker's restarts.
            times = sorted(self.t(made[k][0]) for k in missing)
            self.row("  missing readings made at, s", ", ".join(f"{t:.1f}" for t in times[:12])
                     + (" ..." if len(times) > 12 else ""))
        if s.echo_other:
            self.row("  other lines of the publisher's echo", f"{len(s.echo_other)}: "
                     f"{s.echo_other[:2]}")
        left = s.queue_left
        self.row("readings left in the queue after the publisher ended",
                 "not checked" if left is None else f"{left}", "0", left == 0)

    def endings(self):
        s, m = self.s, self.m
        end = s.samples.get("end")
        silent = end["silent"] if end else list(range(len(HUBS)))
        names = "all" if len(silent) == len(HUBS) else ", ".join(usb_serial(i) for i in silent)
        self.row("hubs publishing at the end", f"{len(HUBS) - len(silent)} of {len(HUBS)}"
                 + (f"; not heard: {names}" if silent else ""), "all", not silent)
        crash = []
        if not s.pub_alive:
            crash.append(f"publisher ended early with {s.pub_status}")
        if not s.sub_alive:
            crash.append(f"subscriber ended early with {s.sub_status}")
        self.row("publisher and subscriber ran to the end", "; ".join(crash) or "yes", "no crash",
                 not crash)
        if s.pub_other:
            self.row("  other lines from the publisher", f"{len(s.pub_other)}: {s.pub_other[:3]}")
        if s.sub_other:
            self.row("  other lines from the subscriber", f"{len(s.sub_other)}: {s.sub_other[:3]}")
        if s.pub_alive:
            took = "did not end" if s.pub_exit_s is None else f"{s.pub_exit_s:.2f}s"
            self.row("publisher after SIGINT", f"status {s.pub_status} in {took}",
                     f"0 within {m.exit_bound_s:g} s",
                     s.pub_status == 0 and s.pub_exit_s is not None and
                     s.pub_exit_s <= m.exit_bound_s)
        if s.sub_alive:
            self.row("  subscriber after SIGINT", f"status {s.sub_status}")

    def table(self):
        self.resources()
        self.unplugs()
        self.recoveries()
        self.restarts()
        self.per_hub()
        if self.m.lossless:
            self.lossless()
        self.endings()
        self.rows.insert(0, ("", "measured", "target", "result"))
        w0 = max(len(r[0]) for r in self.rows)
        w2 = max(len(r[2]) for r in self.rows)
        out = []
        for what, value, target, verdict in self.rows:
            out.append(f"{what:<{w0}}  {target:<{w2}}  {verdict:<6}  {value}".rstrip())
        return out


def reading_key(line):
    """A reading as the publisher's echo and the subscriber's --json line both give it: the
    topic and the payload, compared as JSON. The echo has the payload as a JSON value, the
    subscriber as a string that holds it."""
    value = line["value"]
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            pass
    return line["topic"], json.dumps(value, sort_keys=True, ensure_ascii=False)


def queue_rows(path, work):
    """The readings left in the queue's file, read without changing it: opened read-only, or
    if SQLite cannot do that with the write-ahead log beside it, from a copy. A string when the
    file cannot be read."""
    if not os.path.exists(path):
        return "no file"

    def count(uri):
        db = sqlite3.connect(uri, uri=True)
        try:
            return db.execute("SELECT count(*) FROM readings").fetchone()[0]
        finally:
            db.close()

    try:
        return count(f"file:{path}?mode=ro")
    except sqlite3.Error:
        pass
    copy = os.path.join(work, "queue-copy")
    os.makedirs(copy, exist_ok=True)
    for suffix in ("", "-wal"):
        if os.path.exists(path + suffix):
            shutil.copy(path + suffix, os.path.join(copy, "readings.db" + suffix))
    try:
        return count(f"file:{os.path.join(copy, 'readings.db')}")
    except sqlite3.Error as e:
        return f"unreadable: {e}"


def pct(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


def main():
    mode = Mode(sys.argv[1:])
    for path in (BIN, HUBSIM):
        if not os.path.exists(path):
            raise SystemExit(f"soak: {path} is missing: build first, or set ZARN_BUILD_DIR")
    seed = int(os.environ.get("ZARN_SOAK_SEED", "1"))

    # SIGINT, SIGTERM and SIGHUP end the soak through the cleanup below; SIGINT is caught also
    # when the soak was started with it ignored, as background jobs of a script are.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)

    soak = Soak(mode, seed)
    label = ("short" if mode.short else f"{mode.minutes:g} min") + \
        (", lossless" if mode.lossless else "")
    log(f"{label}: {len(HUBS)} hubs, {mode.cycles} unplug cycles, {mode.restarts} broker "
        f"restarts, seed {seed}, binaries from {BUILD}")
    try:
        soak.run()
    except KeyboardInterrupt:
        log("interrupted: everything it started is stopped")
        return 130
    finally:
        soak.cleanup()
    a = Analysis(soak)
    lines = a.table()
    record = os.environ.get("ZARN_SOAK_RECORD")
    if record:
        with open(record, "w") as f:
            json.dump(soak.record(), f)
    verdict = "all targets pass" if a.failed == 0 else f"{a.failed} targets FAIL"
    print(f"soak ({label}, seed {seed}, {len(soak.cycles)} unplug cycles, "
          f"{len(soak.restarts)} broker restarts): {verdict}")
    print("\n".join(lines))
    return 0 if a.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Cost of `zarn-mqtt publish --all` serving simulated hubs, against a local mosquitto.

Rows: 1, 8 and 32 hubs at 100 ms and at 1 s, one idle hub at 10 s, and 32 hubs at 100 ms in the
lossless mode (--qos 1 --queue DIR, a fresh directory per run). For each it runs the
publisher, waits until every hub's first reading reached a subscriber (a hub publishes right
after it is identified, so start-up stays out of the figures), waits half an interval more, and
then measures over a window of the given length rounded up to whole intervals, so that every
window holds the same number of readings whatever its phase. It reports the CPU the process used
(the scheduler's account of its threads' time on a CPU, as a percentage of one core, and that
divided by the hubs), its wake-ups per
second (context switches of all its threads, including threads that ended in the window), its
peak resident memory and the growth of its resident memory over the last three quarters of the
window, the messages per second that reached the subscriber within the window, and the spread
of the publish delay: the arrival time of a message minus its time stamp minus the sensor's
conversion time, and the bytes the publisher wrote to disk within the window (write_bytes of
/proc/PID/io, what it sent to the page cache for files, per minute). With a healthy broker the
lossless mode should cost little more CPU than QoS 0 and write nothing: a reading goes to the
queue's file only when it waited a second without its acknowledgement.

Run from the source tree: bench/publish.sh [seconds per run, default 60] [runs per row,
default 3] [--rows ROW,ROW...]; the table shows the median of each figure. ROW names a
row as HUBS@INTERVAL, like 32@100ms or 1@10s, and 32@100ms+queue for the lossless one; without
--rows all rows run. The binaries come from build/, or from the build tree named by
ZARN_BUILD_DIR.
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from common import BIN, HUBSIM, TICK, cpu_ticks, free_port, write_bytes

CONV_MS = 20
# Whether the kernel keeps scheduler statistics (per-thread CPU time in nanoseconds).
SCHEDSTAT = os.path.exists("/proc/self/schedstat")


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


def proc_rss_kb(pid):
    peak = cur = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                cur = int(line.split()[1])
    return peak, cur


def thread_counters(pid):
    """Per live thread of `pid`, by thread id: its context switches (voluntary + nonvoluntary)
    and its time on a CPU in nanoseconds (0 without scheduler statistics in the kernel)."""
    counts = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return counts
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status", "rb") as f:
                data = f.read()
            runtime = 0
            if SCHEDSTAT:
                with open(f"/proc/{pid}/task/{tid}/schedstat", "rb") as f:
                    runtime = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended while the list was read
        # The two counters are printed on consecutive lines; one search is cheaper than
        # splitting every line, which matters at 10 samples a second of 70 threads.
        fields = data[data.index(b"\nvoluntary_ctxt_switches:"):].split()
        counts[int(tid)] = (int(fields[1]) + int(fields[3]), runtime)
    return counts


class ThreadTotals:
    """Context switches and CPU time of a whole process since the object was made, ended
    threads included.

    Every switch away from a thread is followed by a wake-up when it runs again, so the sum of
    switches over the threads counts how often the process woke up (the nonvoluntary part,
    preemption while it was runnable, grows with the load on the machine rather than with the
    program's own waits). The CPU time is the scheduler's own account in nanoseconds
    (/proc/PID/task/*/schedstat), not utime + stime: those are sampled at the clock tick, and a
    program that wakes on timers briefly and often is charged too much or too little depending
    on how its wake-ups fall against the tick, which made runs differ by a factor of two.
    The counters in /proc/PID/status are the main thread's only, and those of a thread that ends
    vanish with its /proc/PID/task entry (the process total that includes them is given to the
    parent only when the process is reaped), so the threads are read one by one at every
    `sample`, and a thread that ends keeps the counts it had at the last sample: sampled every
    100 ms, it loses at most that long of its work.
    """

    def __init__(self, pid):
        self.pid = pid
        self.base = thread_counters(pid)
        self.last = dict(self.base)
        self.banked = (0, 0)  # counts of threads whose id now names another thread

    def sample(self):
        for tid, now in thread_counters(self.pid).items():
            prev = self.last.get(tid)
            if prev is not None and now[0] < prev[0]:
                # Thread ids are reused once the system has run through them: a count that
                # went down belongs to a new thread that got an ended one's id.
                base = self.base.pop(tid, (0, 0))
                self.banked = tuple(b + p - o for b, p, o in zip(self.banked, prev, base))
            self.last[tid] = now

    def _total(self, i):
        return self.banked[i] + sum(n[i] - self.base.get(tid, (0, 0))[i]
                                    for tid, n in self.last.items())

    def switches(self):
        return self._total(0)

    def cpu_seconds(self):
        """None when the kernel keeps no scheduler statistics."""
        return self._total(1) / 1e9 if SCHEDSTAT else None


def wait_first_readings(pub, path, n, bound):
    """Waits until a reading of each of the `n` hubs reached the subscriber's file `path`, and
    returns the file's length up to its last complete line. Raises when `pub` ends first or
    after `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        with open(path, "rb") as f:
            data = f.read()
        complete = data[:data.rfind(b"\n") + 1]
        serials = set()
        for line in complete.splitlines():
            try:
                serials.add(json.loads(line.partition(b" ")[2])["serial"])
            except (ValueError, KeyError, TypeError):
                continue
        if len(serials) >= n:
            return len(complete)
        if pub.poll() is not None:
            raise RuntimeError(f"the publisher ended with status {pub.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {len(serials)} of {n} hubs published within {bound:.0f} s")
        time.sleep(0.05)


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


def run(n, interval_ms, seconds, port, queue=False):
    work = tempfile.mkdtemp(prefix="zarn-bench-")
    scen = os.path.join(work, "hubs.json")
    with open(scen, "w") as f:
        json.dump(scenario(n), f)
    sub_out = open(os.path.join(work, "sub.txt"), "w")
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "VEQ-ZarnSensor/#",
                            "-F", "%U %p"], stdout=sub_out)
    time.sleep(0.5)
    args = [BIN, "--broker", f"127.0.0.1:{port}", "publish"]
    args += ["--all"]
    if queue:
        qdir = os.path.join(work, "queue")
        os.mkdir(qdir)
        args += ["--qos", "1", "--queue", qdir]
    args += [a for i in range(n) for a in ("--sensor", f"sim-bench-{i}+{interval_ms}ms")]
    env = dict(os.environ, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=scen)
    # To a file, not a pipe nobody reads: a publisher that writes much would block on a full pipe.
    pub_err = open(os.path.join(work, "publish.err"), "w")
    pub = subprocess.Popen(args, env=env, stderr=pub_err)
    interval = interval_ms / 1000.0
    # Whole intervals, counted in milliseconds so that 1.1 s at 100 ms are 11 of them, not 12.
    window = -(-round(seconds * 1000) // interval_ms) * interval
    try:
        # A first reading that the subscriber missed is followed by the next one an interval
        # later.
        size0 = wait_first_readings(pub, sub_out.name, n, 30.0 + 2 * interval)
        # Half an interval on, no hub is in the middle of a cycle, so the window (whole
        # intervals) ends as it starts, between cycles.
        time.sleep(interval / 2)
        t0, w0, c0 = time.monotonic(), time.time(), cpu_ticks(pub.pid)
        b0 = write_bytes(pub.pid)
        threads = ThreadTotals(pub.pid)
        rss_samples = []
        next_rss = t0 + 1.0
        while (left := t0 + window - time.monotonic()) > 0:
            time.sleep(min(0.1, left))
            threads.sample()
            if time.monotonic() >= next_rss:
                rss_samples.append(proc_rss_kb(pub.pid)[1])
                next_rss += 1.0
        t1, w1, c1 = time.monotonic(), time.time(), cpu_ticks(pub.pid)
        b1 = write_bytes(pub.pid)
        threads.sample()
        peak, _ = proc_rss_kb(pub.pid)
    except Exception:
        pub_err.flush()
        with open(pub_err.name) as f:
            sys.stderr.write(f.read()[-2000:])
        raise
    finally:
        if pub.poll() is None:
            pub.send_signal(signal.SIGINT)
            pub.wait(30)
        pub_err.close()
        time.sleep(0.3)
        sub.terminate()
        sub.wait()
        sub_out.close()

    delays = []
    count = 0
    with open(sub_out.name, "rb") as f:
        f.seek(size0)
        for line in f:
            arrived, _, payload = line.partition(b" ")
            try:
                arrived = float(arrived)
                stamp = parse_time(json.loads(payload)["time"])
            except (ValueError, KeyError):
                continue
            # Only what arrived within the window: the subscriber stamps each arrival.
            if not w0 <= arrived < w1:
                continue
            count += 1
            delays.append((arrived - stamp) * 1000.0 - CONV_MS)
    shutil.rmtree(work, ignore_errors=True)
    elapsed = t1 - t0
    delays.sort()
    pct = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))] if delays else float("nan")
    return {
        "hubs": n,
        "interval": f"{interval_ms}ms" if interval_ms % 1000 else f"{interval_ms // 1000}s",
        "cpu": 100.0 * (cpu if (cpu := threads.cpu_seconds()) is not None
                        else (c1 - c0) / TICK) / elapsed,
        "wakeups": threads.switches() / elapsed,
        "peak_mb": peak / 1024.0,
        "rss_growth_kb": (rss_samples[-1] - rss_samples[len(rss_samples) // 4])
        if len(rss_samples) > 3 else 0,
        "msgs": count / elapsed,
        "delay": (pct(0.5), pct(0.95), pct(1.0) if delays else float("nan")),
        "disk_per_min": (b1 - b0) * 60.0 / elapsed,
    }


def median_row(results):
    """The median of every figure over repeated runs of one row (the delays figure by figure)."""
    med = statistics.median
    row = dict(results[0])
    for key in ("cpu", "wakeups", "peak_mb", "rss_growth_kb", "msgs", "disk_per_min"):
        row[key] = med(r[key] for r in results)
    row["delay"] = tuple(med(r["delay"][i] for r in results) for i in range(3))
    return row


def row_name(n, interval_ms, queue):
    unit = f"{interval_ms}ms" if interval_ms % 1000 else f"{interval_ms // 1000}s"
    return f"{n}@{unit}" + ("+queue" if queue else "")


def parse_args(argv):
    """Seconds, runs per row and the names of the rows to run (None: all of them)."""
    rows = None
    rest = []
    args = iter(argv)
    for a in args:
        if a == "--rows":
            rows = next(args, "")
        elif a.startswith("--rows="):
            rows = a.partition("=")[2]
        else:
            rest.append(a)
    if len(rest) > 2 or (rows is not None and not rows):
        raise SystemExit("usage: publish.sh [seconds] [runs per row] [--rows ROW,ROW...]")
    seconds = float(rest[0]) if rest else 60.0
    repeats = int(rest[1]) if len(rest) > 1 else 3
    return seconds, repeats, None if rows is None else rows.split(",")


def main():
    seconds, repeats, chosen = parse_args(sys.argv[1:])
    # The last plain row is one idle hub: between its readings only the listener's scans wake
    # the program up. The lossless row is compared with the QoS 0 row of the same hubs and
    # interval, measured in the same rounds.
    runs = [(n, interval, False) for interval in (100, 1000) for n in (1, 8, 32)]
    runs += [(1, 10000, False), (32, 100, True)]
    if chosen is not None:
        known = {row_name(*r): r for r in runs}
        unknown = [c for c in chosen if c not in known]
        if unknown:
            raise SystemExit(f"publish.sh: no row {', '.join(unknown)}; the rows are "
                             f"{', '.join(known)}")
        runs = [r for r in runs if row_name(*r) in chosen]
    port = free_port()
    work = tempfile.mkdtemp(prefix="zarn-bench-broker-")
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"persistence false\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
                "max_queued_messages 0\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    results = {run_: [] for run_ in runs}
    try:
        # Round by round rather than row by row, so that a slow spell of the machine spreads
        # over the rows instead of spoiling one of them.
        for _ in range(repeats):
            for n, interval, queue in runs:
                results[(n, interval, queue)].append(run(n, interval, seconds, port, queue))
                print(f"  ran {n} hubs at {interval} ms{' with --queue' if queue else ''}",
                      file=sys.stderr)
    finally:
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"medians of {repeats} runs of {seconds:g} s")
    print(f"{'hubs':>4} {'interval':>8} {'cpu %core':>9} {'cpu/hub':>8} {'wakeups/s':>9} "
          f"{'peak RSS MB':>11} {'RSS growth kB':>13} {'msgs/s':>8} {'delay p50/p95/max ms':>22} "
          f"{'cpu runs':>11} {'disk B/min':>10}  mode")
    medians = {}
    for run_ in runs:
        r = medians[run_] = median_row(results[run_])
        d = r["delay"]
        # The lowest and highest CPU of the runs: on a shared or virtual machine the same
        # program can cost quite differently from one run to the next.
        cpus = [x["cpu"] for x in results[run_]]
        print(f"{r['hubs']:>4} {r['interval']:>8} {r['cpu']:>9.2f} {r['cpu'] / r['hubs']:>8.3f} "
              f"{r['wakeups']:>9.1f} {r['peak_mb']:>11.1f} {r['rss_growth_kb']:>13g} "
              f"{r['msgs']:>8.1f} {d[0]:>7.1f}/{d[1]:>6.1f}/{d[2]:>6.1f} "
              f"{min(cpus):>5.2f}-{max(cpus):<5.2f} {r['disk_per_min']:>10.0f}  "
              f"{'--qos 1 --queue DIR' if run_[2] else 'qos 0'}")
    print("targets: 32 hubs at 100ms < 3 %core and < 12 MB RSS; at 1s < 0.03 %core per hub; "
          "one idle hub at 10s <= 3 wake-ups/s; no RSS growth")
    for n, interval, queue in runs:
        if not queue:
            continue
        lossless = medians[(n, interval, True)]
        plain = medians.get((n, interval, False))
        verdict = "FAIL"
        detail = "no QoS 0 row in this run to compare with"
        if plain is not None:
            ratio = lossless["cpu"] / plain["cpu"] if plain["cpu"] > 0 else float("inf")
            ok = ratio <= 1.5 and lossless["disk_per_min"] == 0
            verdict = "pass" if ok else "FAIL"
            detail = (f"{ratio:.2f}x the CPU of QoS 0, "
                      f"{lossless['disk_per_min']:.0f} bytes written per minute")
        print(f"target for {n} hubs at {lossless['interval']} with --qos 1 --queue DIR: CPU "
              f"within 1.5x of the QoS 0 row of the same run, 0 bytes written per minute: "
              f"{verdict} ({detail})")


if __name__ == "__main__":
    main()

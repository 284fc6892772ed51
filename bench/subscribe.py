"""The subscribe benchmark; see subscribe.sh."""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ZARN, RUNS, COUNT = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
TOPIC = "VEQ-ZarnSensor/700002"
PAYLOAD = ('{"serial":700002,"name":"T9","time":"2023-12-22T13:05:46.3+01:00","values":'
           '[{"channel":1,"name":"Temperature","unit":"°C","value":23.7583}],"cnt":%06d}')
CLIENT_ID = "zarn-bench"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("mosquitto did not start")


# name, command (with {port}), newlines per message
SUBSCRIBERS = [
    ("mosquitto_sub -v", ["mosquitto_sub", "-p", "{port}", "-i", CLIENT_ID, "-c", "-q", "0",
                          "-t", "VEQ-ZarnSensor/#", "-v", "-C", str(COUNT)], 1),
    ("mosquitto_sub -F %j", ["mosquitto_sub", "-p", "{port}", "-i", CLIENT_ID, "-c", "-q", "0",
                             "-t", "VEQ-ZarnSensor/#", "-F", "%j", "-C", str(COUNT)], 1),
    ("zarn plain", [ZARN, "--broker", ":{port}", "--id", CLIENT_ID, "subscribe", "--topic",
                    "VEQ-ZarnSensor/#"], 3),
    ("zarn --value-only", [ZARN, "--broker", ":{port}", "--id", CLIENT_ID, "subscribe",
                           "--topic", "VEQ-ZarnSensor/#", "--value-only"], 1),
    ("zarn --json", [ZARN, "--broker", ":{port}", "--id", CLIENT_ID, "--json", "subscribe",
                     "--topic", "VEQ-ZarnSensor/#"], 1),
]


def queue_messages(port, lines_file):
    # The kept session with its subscription, then the messages for it while it is away.
    subprocess.run(["mosquitto_sub", "-p", str(port), "-i", CLIENT_ID, "-c", "-q", "0", "-t",
                    "VEQ-ZarnSensor/#", "-E"], check=True)
    with open(lines_file, "rb") as f:
        subprocess.run(["mosquitto_pub", "-p", str(port), "-t", TOPIC, "-q", "0", "-l"], stdin=f,
                       check=True)
    time.sleep(0.3)  # let the broker take in the tail of the stream


def measure(cmd, port, per_message, out_path, stats_path):
    """Runs one subscriber under GNU time (whose own start is small, so that the peak RSS is the
    subscriber's and not that of this Python process) until every message is in `out_path`."""
    want = COUNT * per_message
    args = [a.replace("{port}", str(port)) for a in cmd]
    timed = ["/usr/bin/time", "-f", "%U %S %M", "-o", stats_path] + args
    with open(out_path, "wb") as out:
        start = time.monotonic()
        # A session of its own: SIGINT to the group reaches the subscriber; time ignores it.
        err = open(out_path + ".err", "wb")
        p = subprocess.Popen(timed, stdout=out, stderr=err, start_new_session=True)
        seen = 0
        with open(out_path, "rb") as r:
            while seen < want:
                chunk = r.read()
                if chunk:
                    seen += chunk.count(b"\n")
                    continue
                if p.poll() is not None:
                    seen += r.read().count(b"\n")
                    if seen < want:
                        raise SystemExit(f"{args[0]} ended after {seen // per_message} messages")
                    break
                if time.monotonic() - start > 60:
                    os.killpg(p.pid, signal.SIGKILL)
                    with open(out_path + ".err", "rb") as e:
                        tail = e.read()[-2000:].decode(errors="replace")
                    raise SystemExit(f"{args[0]}: only {seen // per_message} messages in 60 s\n{tail}")
                time.sleep(0.001)
        elapsed = time.monotonic() - start
        if args[0] == "mosquitto_sub":
            p.wait(30)  # it ends by itself after its count (-C)
        elif p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
            p.wait(30)
    with open(stats_path) as f:
        stats = f.read()
    try:
        user, system, rss_kb = stats.split()[-3:]
    except ValueError:
        raise SystemExit(f"{args[0]}: no figures from time (status {p.returncode}): {stats!r}")
    return COUNT / elapsed, float(user) + float(system), int(rss_kb) / 1024.0


def main():
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="zarn-bench-") as d:
        conf = os.path.join(d, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 0\nmax_queued_bytes 0\nqueue_qos0_messages true\n")
        lines = os.path.join(d, "lines")
        with open(lines, "w") as f:
            for i in range(COUNT):
                f.write(PAYLOAD % (i % 1000000) + "\n")
        size = len((PAYLOAD % 0).encode())
        broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            results = {name: [] for name, _, _ in SUBSCRIBERS}
            for run in range(RUNS):
                for name, cmd, per_message in SUBSCRIBERS:
                    queue_messages(port, lines)
                    results[name].append(measure(cmd, port, per_message, os.path.join(d, "out"),
                                                 os.path.join(d, "stats")))
                print(f"run {run + 1}/{RUNS} done", file=sys.stderr)
        finally:
            broker.terminate()
            broker.wait()

    print(f"{COUNT} messages of {size} bytes, medians of {RUNS} runs")
    print(f"{'subscriber':22} {'msg/s':>10} {'CPU s':>7} {'us/msg':>7} {'RSS MB':>7}")
    med = {}
    for name, _, _ in SUBSCRIBERS:
        rate = statistics.median(r[0] for r in results[name])
        cpu = statistics.median(r[1] for r in results[name])
        rss = statistics.median(r[2] for r in results[name])
        med[name] = (rate, cpu, rss)
        print(f"{name:22} {rate:10.0f} {cpu:7.3f} {cpu / COUNT * 1e6:7.2f} {rss:7.1f}")
    print()
    print(f"{'ours vs mosquitto_sub':30} {'rate':>6} {'CPU':>6}  (targets: rate >= 1.0, CPU <= 1.0, RSS <= 8 MB)")
    for ours, theirs in (("zarn plain", "mosquitto_sub -v"), ("zarn --value-only", "mosquitto_sub -v"),
                         ("zarn --json", "mosquitto_sub -F %j")):
        print(f"{ours + ' / ' + theirs:30} {med[ours][0] / med[theirs][0]:6.2f} "
              f"{med[ours][1] / med[theirs][1]:6.2f}")


if __name__ == "__main__":
    main()

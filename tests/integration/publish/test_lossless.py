"""Lossless delivery end to end: publish with --qos 1 --queue through broker outages, a killed
publisher and a full queue, against a real mosquitto that keeps its sessions, read back by a
QoS 1 subscriber with a kept session."""

import datetime
import os
import signal
import tempfile
import time
import unittest

import harness
from harness import Mosquitto, wait_for
from hubs import PublishCase, hub

INTERVAL = 0.1  # seconds between readings of each sensor
USB_SERIALS = ["720061", "720062", "720063"]
SERIALS = ["700061", "700062", "700063"]  # the sensors', which name the topics
# Each reading's payload is the time it was made: a lost one shows as a gap in a sensor's times.
VALUE = '{{ .Time.Format "2006-01-02T15:04:05.000Z07:00" }}'


def three_hubs():
    return [hub(f"sim-{n}", serial, 700061 + n) for n, serial in enumerate(USB_SERIALS)]


def times_by_sensor(lines):
    """Each sensor's reading times in the order they arrived, and how many arrived twice."""
    seen, by_sensor, duplicates = set(), {}, 0
    for line in lines:
        topic, _, payload = line.partition(" ")
        if not topic.startswith("VEQ-ZarnSensor/"):
            continue
        if (topic, payload) in seen:
            duplicates += 1  # at least once: a reading may come twice, never out of order
            continue
        seen.add((topic, payload))
        by_sensor.setdefault(topic.split("/")[1], []).append(
            datetime.datetime.fromisoformat(payload).timestamp())
    return by_sensor, duplicates


class LosslessTest(PublishCase):
    def setUp(self):
        super().setUp()
        self._store = tempfile.TemporaryDirectory(prefix="zarn-lossless-")
        self.queue = os.path.join(self._store.name, "queue")
        os.mkdir(self.queue)
        persist = os.path.join(self._store.name, "mosquitto")
        os.mkdir(persist)
        # The broker keeps the subscriber's session and what waits for it across its restart.
        self.broker = Mosquitto(extra_conf=f"persistence true\npersistence_location {persist}/\n"
                                           "max_queued_messages 0\n")
        self.broker.start()

    def tearDown(self):
        super().tearDown()
        self.broker.stop()
        self._store.cleanup()

    def subscriber(self):
        """mosquitto_sub at QoS 1 with a kept session: what the broker holds for it while it
        reconnects after a restart still reaches it."""
        marker = f"zarn-ready/{time.monotonic_ns()}"
        s = harness.MosquittoSub(self.broker.port, ["VEQ-ZarnSensor/#", marker],
                                 extra=["-q", "1", "-c", "-i", f"lossless-{time.monotonic_ns()}"])
        self.procs.append(s)

        def probe():
            harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t", marker,
                         "-m", "x"])
            return any(line.startswith(marker) for line in s.lines())

        wait_for(probe, timeout=20, what="subscriber ready")
        return s

    def lossless(self, extra=(), verbosity=("-vv",)):
        return self.publish(three_hubs(),
                            ["--all", "--sensor", ",".join(f"{s}+100ms" for s in USB_SERIALS),
                             "--value-template", VALUE, "--queue", self.queue, *extra],
                            global_args=verbosity)

    def wait_flowing(self, s, count=5):
        wait_for(lambda: all(len(times_by_sensor(s.lines())[0].get(serial, [])) >= count
                             for serial in SERIALS), timeout=30, what="readings of every sensor")

    def assert_no_gap(self, times, since, until, slack=3.0):
        """Every reading between `since` and `until` is there: no two consecutive readings of
        the sensor further apart than a few intervals, and none older after a newer one."""
        self.assertEqual(times, sorted(times), "a reading arrived after a newer one")
        window = [t for t in times if since <= t <= until]
        self.assertTrue(window, "no reading in the window")
        gaps = [b - a for a, b in zip(window, window[1:])]
        self.assertLess(max(gaps, default=0), slack * INTERVAL + 0.2, "readings are missing")

    def wait_readings_after(self, s, t):
        """Until every sensor has a reading made after `t` at the subscriber, which reconnects on
        its own schedule (the broker keeps what it missed meanwhile)."""
        wait_for(lambda: all(max(times_by_sensor(s.lines())[0][x]) > t for x in SERIALS),
                 timeout=30, what="readings after the outage")

    def outage(self, p, s, seconds):
        """Stops the broker for `seconds` while `p` publishes, and ends `p` once its backlog is
        delivered and newer readings arrived; returns when the outage began and ended, and each
        sensor's reading times."""
        self.wait_flowing(s)
        stopped = time.time()
        self.broker.stop()
        time.sleep(seconds)
        self.broker.start()
        restarted = time.time()
        p.wait_stderr("queue drained: ", timeout=60)
        self.wait_readings_after(s, restarted + 1)
        self.interrupt(p)
        return stopped, restarted, times_by_sensor(s.lines())[0]

    def test_every_reading_of_an_outage_arrives_afterwards_in_order(self):
        s = self.subscriber()
        p = self.lossless()
        stopped, restarted, by_sensor = self.outage(p, s, 20)
        for serial in SERIALS:
            with self.subTest(serial=serial):
                times = by_sensor[serial]
                self.assert_no_gap(times, stopped - 1, restarted + 1)
        err = p.stderr().decode()
        self.assertIn("readings are queued until the broker is back", err)
        self.assertRegex(err, r"broker is back: \d+ queued readings are being delivered")
        self.assertRegex(err, r"queue drained: \d+ readings delivered after the outage")

    def test_a_publisher_killed_during_an_outage_leaves_its_readings_to_the_next_run(self):
        s = self.subscriber()
        p = self.lossless()
        self.wait_flowing(s)
        stopped = time.time()
        self.broker.stop()
        time.sleep(4)
        killed = time.time()
        p.signal(signal.SIGKILL)
        p.wait(10)
        # The next run (once the broker is back: a first connection is not retried) delivers
        # the first run's backlog before its own readings.
        self.broker.start()
        p2 = self.lossless()
        p2.wait_stderr("readings of an earlier run are being delivered first", timeout=30)
        p2.wait_stderr("queue drained: ", timeout=60)
        self.wait_readings_after(s, time.time())
        self.interrupt(p2)
        by_sensor, _ = times_by_sensor(s.lines())
        for serial in SERIALS:
            with self.subTest(serial=serial):
                times = by_sensor[serial]
                # What was in memory only when the process was killed (its last second) may be
                # lost; everything before it arrives.
                self.assert_no_gap(times, stopped - 1, killed - 1.5)

    def test_a_full_queue_evicts_the_oldest_and_says_so(self):
        s = self.subscriber()
        p = self.lossless(["--queue-size", "8KB"])
        _, restarted, by_sensor = self.outage(p, s, 6)
        self.assertRegex(p.stderr().decode(), r"queue full: \d+ readings evicted")
        for serial in SERIALS:
            with self.subTest(serial=serial):
                times = by_sensor[serial]
                self.assertEqual(times, sorted(times))
                # The newest readings of the outage were kept: its last second has no gap.
                self.assert_no_gap(times, restarted - 1.5, restarted + 1)

    def test_without_the_options_nothing_is_kept(self):
        # QoS 0 stays as it was: an outage's readings are dropped and counted.
        s = self.subscriber()
        p = self.publish(three_hubs()[:1], ["--all", "--sensor", f"{USB_SERIALS[0]}+100ms",
                                            "--value-template", VALUE], global_args=["-vv"])
        self.wait_flowing_one(s)
        self.broker.stop()
        time.sleep(2)
        self.broker.start()
        p.wait_stderr("dropped while it was away", timeout=30)
        self.interrupt(p)
        self.assertEqual(os.listdir(self.queue), [])

    def test_a_queue_directory_that_cannot_work_ends_the_command_at_once(self):
        # Told before any connection is tried (the broker address here answers nobody).
        afile = os.path.join(self._store.name, "afile")
        open(afile, "w").close()
        for where, message in [(os.path.join(self._store.name, "missing"),
                                "No such file or directory"),
                               (afile, "not a directory")]:
            with self.subTest(where=where):
                p = self.publish(three_hubs()[:1], ["--all", "--queue", where],
                                 broker=f"127.0.0.1:{harness.free_port()}")
                self.assertEqual(p.wait(20), 1)
                self.assertEqual(p.stderr().decode(),
                                 f"--queue: queue directory {where}: {message}\n")

    def test_a_damaged_queue_file_is_set_aside_and_a_new_one_started(self):
        with open(os.path.join(self.queue, "readings.db"), "wb") as f:
            f.write(os.urandom(8192))
        s = self.subscriber()
        p = self.lossless()
        self.wait_flowing(s)
        self.interrupt(p)
        err = p.stderr().decode()
        self.assertEqual(err.count("is damaged"), 1, err)
        names = sorted(os.listdir(self.queue))
        self.assertEqual(names[0], "readings.db")
        self.assertRegex(names[1], r"^readings\.db\.damaged-\d{8}T\d{6}Z$")

    def wait_flowing_one(self, s):
        wait_for(lambda: len(times_by_sensor(s.lines())[0].get(SERIALS[0], [])) >= 5,
                 timeout=30, what="readings")


if __name__ == "__main__":
    unittest.main()

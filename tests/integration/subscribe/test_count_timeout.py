"""`zarn-mqtt subscribe --count/--timeout` as a script uses it: the run ends by itself after so
many messages or so much time, with an exit status that tells whether the messages came."""

import signal
import subprocess
import threading
import time
import unittest

from fakebroker import FakeBroker, never_answer
from harness import ZARN_MQTT, Mosquitto, Proc, run

LOGGING = "log_type all\nlog_dest stderr\n"


def block(topic, value):
    return f"------\ntopic: {topic}\nvalue: {value}\n".encode()


def retain(port, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-m",
                    payload, "-r"], check=True, timeout=20)


def subscribe(port, *options, topic="t/#"):
    return [ZARN_MQTT, "--broker", f":{port}", "subscribe", "--topic", topic, *options]


class Count(unittest.TestCase):
    def test_count_ends_after_that_many_retained_messages(self):
        with Mosquitto() as b:
            for i in (1, 2, 3):
                retain(b.port, f"t/{i}", f"kept {i}")
            r = run(subscribe(b.port, "--count", "2"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, b"\n")
            # The broker sends the three together; the third is not printed.
            blocks = [block(f"t/{i}", f"kept {i}") for i in (1, 2, 3)]
            printed = [b"------\n" + part for part in r.stdout.split(b"------\n")[1:]]
            self.assertEqual(len(printed), 2, r.stdout)
            self.assertEqual(b"".join(printed), r.stdout)
            self.assertEqual(len(set(printed)), 2, r.stdout)
            self.assertTrue(set(printed) <= set(blocks), r.stdout)

    def test_count_ends_after_that_many_published_messages(self):
        with Mosquitto(LOGGING) as b:
            with Proc(subscribe(b.port, "--count", "2", "--value-only")) as p:
                b.proc.wait_stderr("Sending SUBACK to")
                # Three messages over one connection, one right after the other.
                subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(b.port), "-t",
                                "t/x", "-l"], input=b"one\ntwo\nthree\n", check=True, timeout=20)
                self.assertEqual(p.wait(20), 0)
                self.assertEqual(p.stdout(), b"one\ntwo\n")
                self.assertEqual(p.stderr(), b"\n")

    def test_interrupt_before_the_count_is_a_normal_end(self):
        with Mosquitto(LOGGING) as b, Proc(subscribe(b.port, "--count", "5")) as p:
            b.proc.wait_stderr("Sending SUBACK to")
            p.signal(signal.SIGINT)
            self.assertEqual(p.wait(20), 0)
            self.assertEqual(p.stderr(), b"\n")


class Timeout(unittest.TestCase):
    def test_timeout_without_messages_is_a_normal_end(self):
        with Mosquitto() as b:
            start = time.monotonic()
            r = run(subscribe(b.port, "--timeout", "1s"))
            elapsed = time.monotonic() - start
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b"\n"))
            self.assertGreaterEqual(elapsed, 1.0)
            self.assertLess(elapsed, 20)

    def test_timeout_before_the_count_fails_with_what_arrived(self):
        with Mosquitto() as b:
            retain(b.port, "t/only", "just one")
            r = run(subscribe(b.port, "--count", "3", "--timeout", "1s"))
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, block("t/only", "just one"))
            self.assertEqual(r.stderr, b"timeout: 1 of 3 messages arrived\n")

    def test_timeout_counts_the_connection_to_a_silent_broker(self):
        # The connection's own time-out would be 30 s. Nothing was listened to: an error, with
        # or without a count.
        never = b"timeout: the broker did not accept the connection in time\n"
        for options, status, stderr in (
                (["--timeout", "1s"], 1, never),
                (["--count", "1", "--timeout", "1s"], 1, never)):
            with self.subTest(options), FakeBroker(never_answer(threading.Event())) as b:
                start = time.monotonic()
                r = run(subscribe(b.port, *options))
                self.assertLess(time.monotonic() - start, 15)
                self.assertTrue(b.connects, "the CONNECT never came")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, b"", stderr))


if __name__ == "__main__":
    unittest.main()

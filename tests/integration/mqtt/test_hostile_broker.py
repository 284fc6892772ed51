"""The client against hostile brokers: memory stays bounded whatever a broker announces or
refuses to read, messages the user does not want or MQTT forbids are skipped (and still
acknowledged) without dropping the connection, a broken SUBACK is named, and a broker that
keeps taking the connection back is not hammered every second."""

import os
import re
import subprocess
import threading
import unittest

from fakebroker import (FakeBroker, accept_and_subscribe, close_after_connack, flood_unread,
                        publish, suback, trickle_huge_publish)
from harness import BUILD_DIR, ZARN_MQTT, Proc, run, wait_for

PROBE = os.path.abspath(os.path.join(BUILD_DIR, "tests", "integration", "mqtt", "mqtt_probe"))

# The peak each hostile broker below drove the client to before it was bounded was hundreds of
# megabytes; the client itself needs a few.
PEAK_LIMIT_KB = 64 * 1024


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def subscribe(port, *args, global_args=()):
    return Proc([ZARN_MQTT, "--broker", f":{port}", *global_args, "subscribe", *args])


class BoundedMemory(unittest.TestCase):
    def test_a_huge_announced_packet_does_not_reserve_its_size(self):
        sent = threading.Event()
        with FakeBroker(trickle_huge_publish(sent)) as b, subscribe(b.port, "--topic", "#") as p:
            self.assertTrue(sent.wait(60))
            self.assertTrue(p.running())
            self.assertLess(peak_rss_kb(p.pid), PEAK_LIMIT_KB)

    def test_a_broker_that_never_reads_does_not_grow_the_send_queue(self):
        done = {"event": threading.Event()}
        # Every message is acknowledged; the broker takes none of the acknowledgements. Without
        # a bound the client would hold the 3 million of them that the kernel cannot.
        script = flood_unread(done, 3_000_000, last=publish("end", "x"))
        with FakeBroker(script, rcvbuf=4096) as b, subscribe(b.port, "--topic", "end") as p:
            self.assertTrue(done["event"].wait(120))
            if not done["stalled"]:
                # Everything arrived: the message after the flood shows it was all handled.
                p.wait_stdout("topic: end\nvalue: x\n", timeout=120)
            self.assertLess(peak_rss_kb(p.pid), PEAK_LIMIT_KB)
            self.assertTrue(p.running())


def send_all_then_idle(messages, acks):
    """After the subscription, sends each packet of `messages`; collects the PUBACK packet ids."""
    def script(broker, conn):
        accept_and_subscribe(broker, conn)
        for m in messages:
            conn.send(m)
        while True:
            p = conn.read_packet(timeout=60)
            if p is None:
                return
            if p[0] >> 4 == 4:
                acks.append(int.from_bytes(p[1], "big"))
    return script


class SkippedMessages(unittest.TestCase):
    def test_messages_above_the_size_limit_are_skipped_and_acknowledged(self):
        big = 50_000_000
        acks = []
        messages = [
            publish("edge", b"e" * 1000),
            publish("over", b"o" * 1001, qos=1, packet_id=1),
            # Held whole it would take the client far past the memory limit below.
            publish("big/one", bytes(big), qos=1, packet_id=2),
            publish("small/two", "after", qos=1, packet_id=3),
        ]
        with FakeBroker(send_all_then_idle(messages, acks)) as b, subscribe(
                b.port, "--topic", "#", global_args=["--max-message-size", "1000B"]) as p:
            out = p.wait_stdout("topic: small/two\nvalue: after\n", timeout=60)
            self.assertIn(b"topic: edge\nvalue: " + b"e" * 1000 + b"\n", out)
            self.assertNotIn(b"over", out)
            self.assertNotIn(b"big/one", out)
            err = p.stderr().decode()
            self.assertIn('warning: --max-message-size: skipped a message of 1001 bytes on "over"\n',
                          err)
            self.assertIn(f'warning: --max-message-size: skipped a message of {big} bytes on '
                          f'"big/one"\n', err)
            wait_for(lambda: acks == [1, 2, 3], 20, what="the acknowledgements")
            self.assertLess(peak_rss_kb(p.pid), 32 * 1024)
            self.assertEqual(b.connection_count(), 1)

    def test_topics_mqtt_forbids_are_skipped_counted_and_acknowledged(self):
        acks = []
        bad = [b"a/\xff", b"a/\x00b", b"a/\x1b]0;title\x07", b"a/\xc0\xaf"]
        messages = [publish(t, "bad", qos=1, packet_id=i + 1, retain=True)
                    for i, t in enumerate(bad)]
        messages.append(publish("a/ok", "good", qos=1, packet_id=9))
        with FakeBroker(send_all_then_idle(messages, acks)) as b, subscribe(
                b.port, "--topic", "#", global_args=["-vv"]) as p:
            out = p.wait_stdout("value: good\n")
            self.assertEqual(out, b"------\ntopic: a/ok\nvalue: good\n")
            err = p.wait_stderr("(4 skipped for their topic so far)").decode()
            for line in [
                    'WARN: skipped a message from the broker: invalid topic "a/\\xff": not valid '
                    'UTF-8 at byte 2 (1 skipped for their topic so far)',
                    'WARN: skipped a message from the broker: invalid topic "a/\\x00b": contains a '
                    'NUL character (2 skipped for their topic so far)',
                    'WARN: skipped a message from the broker: invalid topic "a/\\x1b]0;title\\x07": '
                    'contains the character U+001B (3 skipped for their topic so far)',
                    'WARN: skipped a message from the broker: invalid topic "a/\\xc0\\xaf": not '
                    'valid UTF-8 at byte 2 (4 skipped for their topic so far)']:
                self.assertIn(line + "\n", err)
            wait_for(lambda: acks == [1, 2, 3, 4, 9], 20, what="the acknowledgements")
            # The connection stays: a retained message would only come back on the next one.
            self.assertEqual(b.connection_count(), 1)


class ClearWords(unittest.TestCase):
    def test_an_invalid_suback_return_code_is_named(self):
        def script(broker, conn):
            accept_and_subscribe(broker, conn, codes=[0, 3])
            conn.wait_closed(20)

        with FakeBroker(script) as b:
            for verbosity in [[], ["-vv"]]:
                with self.subTest(verbosity=verbosity):
                    r = run([ZARN_MQTT, "--broker", f":{b.port}", *verbosity, "subscribe",
                             "--topic", "a/#", "--topic", "b"])
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertTrue(r.stderr.endswith(
                        b'subscribing to "a/#", "b": malformed SUBACK: return code 0x03\n'),
                        r.stderr)

    def test_a_broker_that_keeps_taking_the_connection_back_gets_a_growing_delay(self):
        with FakeBroker(close_after_connack) as b, Proc(
                [PROBE, "--broker", f":{b.port}", "--id", "twin", "--reconnect-ms", "50",
                 "--wait"], stdin=subprocess.PIPE) as p:
            p.wait_stderr('WARN: the broker keeps closing the connection right after accepting '
                          'it: is another client using the id "twin"?\n')

            def delays():
                return [int(ms) for ms in
                        re.findall(rb"reconnecting in (\d+)ms", p.stderr())]

            wait_for(lambda: len(delays()) >= 6, 30, what="six reconnections")
            # Each connection succeeded, yet the delay grew as after failures: 50 ms and a
            # little jitter at first, doubled from the third close on.
            d = delays()
            self.assertLess(d[0], 100, d)
            self.assertGreaterEqual(d[5], 400, d)
            self.assertEqual(p.stderr().count(b"keeps closing the connection"), 1)
            p.p.stdin.close()


if __name__ == "__main__":
    unittest.main()

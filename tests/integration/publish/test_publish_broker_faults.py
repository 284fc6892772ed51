"""The publish command against a scripted broker: what the user is told when a topic, a
credential or the connection cannot work, and that Ctrl-C is never held up by the broker."""

import signal
import threading
import time
import unittest

from fakebroker import FakeBroker, connack, never_answer
from harness import wait_for
from hubs import PublishCase, hub


class Recorder:
    """A broker script that accepts every client and keeps the PUBLISH packets it gets."""

    def __init__(self):
        self.publishes = []
        self.lock = threading.Lock()

    def __call__(self, broker, conn):
        broker.read_connect(conn)
        conn.send(connack(0))
        for p in conn.publishes():
            with self.lock:
                self.publishes.append(p)

    def count(self):
        with self.lock:
            return len(self.publishes)


class PublishBrokerFaults(PublishCase):
    def publish_to(self, port, args, global_args=()):
        return self.publish([hub("sim-a", "720052", 700002)], args, global_args,
                            broker=f"127.0.0.1:{port}")

    def test_topic_mqtt_forbids_is_a_topic_template_error_and_never_sent(self):
        long_topic = "t" * 70000
        cases = [
            # (topic template, what the message says after "720052: topic template: ")
            ("a/#", "invalid topic \"a/#\": the wildcard '#' is not allowed in a topic name"),
            ("a/+/b", "invalid topic \"a/+/b\": the wildcard '+' is not allowed in a topic name"),
            ("", "invalid topic \"\": a topic must not be empty"),
            ('a{{printf "%c" 0}}b', "invalid topic \"a\\x00b\": contains a NUL character"),
            # A lone byte 0xff, passed through the argument list as it is.
            ("a\udcffb", "invalid topic \"a\\xffb\": not valid UTF-8 at byte 1"),
            (long_topic, "invalid topic \"" + "t" * 64 + "\"...: 70000 bytes long, more than "
                         "the 65535 bytes MQTT allows"),
        ]
        recorder = Recorder()
        with FakeBroker(recorder) as b:
            # All at once: each waits for the listener's first scan.
            procs = [self.publish_to(b.port, ["--all", "--topic-template", tmpl], global_args=["-v"])
                     for tmpl, _ in cases]
            for p, (tmpl, message) in zip(procs, cases):
                with self.subTest(tmpl[:20]):
                    p.wait_stderr(f"720052: topic template: {message}\n")
            for p in procs:
                self.interrupt(p)
                self.assertEqual(p.stdout(), b"", "an unsent message was echoed")
            self.assertEqual(recorder.count(), 0)

    def test_hub_text_in_lines_is_escaped(self):
        # A USB serial number that would set a terminal's title and ring its bell shows escaped
        # and quoted, like the topic in the same line, at every verbosity.
        serial = "72\x1b]0;title\x07"
        shown = '"72\\x1b]0;title\\x07"'
        recorder = Recorder()
        with FakeBroker(recorder) as b:
            procs = [self.publish([hub("sim-a", serial, 700002)],
                                  ["--all", "--topic-template", "a/#"], verbosity,
                                  broker=f"127.0.0.1:{b.port}")
                     for verbosity in ([], ["-vvvv"])]
            for p in procs:
                p.wait_stderr(f"{shown}: topic template: invalid topic \"a/#\": the wildcard '#' "
                              "is not allowed in a topic name\n")
            procs[1].wait_stderr(f"DEBUG: <<< [{shown}] cmd: ")
            for p in procs:
                self.interrupt(p)
                self.assertNotIn(b"\x1b", p.stderr())
                self.assertNotIn(b"\x07", p.stderr())

    def test_checksum_mismatch_is_told_at_vv_and_the_reading_used(self):
        recorder = Recorder()
        with FakeBroker(recorder) as b:
            faults = [{"kind": "bad_crc", "cmd": 9, "count": 1}]
            p = self.publish([hub("sim-a", "720052", 700002, faults=faults)],
                             ["--sensor", "720052+200ms"], ["-vv"], broker=f"127.0.0.1:{b.port}")
            p.wait_stderr("WARN: [720052] checksum mismatch in the answer to cmd 9 "
                          "(ReadCurrentData), 1 on this hub so far: the answer is used as it is\n")
            wait_for(lambda: recorder.count() >= 2, 20, what="two PUBLISHes")
            self.interrupt(p)
            self.assertEqual(p.stderr().count(b"checksum mismatch"), 1)

    def test_valid_topic_is_still_sent_and_echoed(self):
        recorder = Recorder()
        with FakeBroker(recorder) as b:
            p = self.publish_to(b.port, ["--sensor", "720052+300ms", "--topic-template",
                                      "T9/°C/{{.Serial}}"], global_args=["-v"])
            p.wait_stdout("topic: 'T9/°C/700002'")
            wait_for(recorder.count, 20, what="a PUBLISH")
            self.interrupt(p)
            self.assertEqual(p.stderr(), b"\n")

    def test_interrupt_while_waiting_for_connack(self):
        connected = threading.Event()
        with FakeBroker(never_answer(connected)) as b:
            p = self.publish_to(b.port, ["--sensor", "720052"])
            self.assertTrue(connected.wait(20), "no CONNECT arrived")
            started = time.monotonic()
            p.signal(signal.SIGINT)
            # The connect time-out is 30 s; an interrupt that is heeded ends the wait long before.
            self.assertEqual(p.wait(20), 0, p.stderr())
            self.assertLess(time.monotonic() - started, 20)
            self.assertNotIn(b"connect timeout", p.stderr())

    def test_credentials_too_long_for_mqtt_are_refused_before_connecting(self):
        over = "x" * 70000
        cases = [
            (["--id", over], "--id is 70000 bytes long, more than the 65535 bytes MQTT allows\n"),
            (["-u", over], "--user is 70000 bytes long, more than the 65535 bytes MQTT allows\n"),
            (["-u", "u", "-p", over],
             "--password is 70000 bytes long, more than the 65535 bytes MQTT allows\n"),
        ]
        with FakeBroker(Recorder()) as b:
            for args, message in cases:
                with self.subTest(args[0]):
                    p = self.publish_to(b.port, ["--sensor", "720052"], global_args=args)
                    self.assertEqual(p.wait(20), 1)
                    self.assertEqual(p.stderr().decode(), message)
            self.assertEqual(b.connection_count(), 0)

            # At the limit the whole id reaches the broker.
            p = self.publish_to(b.port, ["--sensor", "720052"], global_args=["--id", "i" * 65535])
            wait_for(lambda: b.connects, 20, what="CONNECT")
            self.assertEqual(b.connects[0]["client_id"], "i" * 65535)
            self.interrupt(p)

    def test_readings_dropped_while_the_broker_is_away_are_reported_once(self):
        received = []

        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            first = broker.connection_count() == 1
            for _ in conn.publishes():
                received.append(first)
                # The first connection goes away after two readings.
                if first and received.count(True) == 2:
                    return

        with FakeBroker(script) as b:
            p = self.publish_to(b.port, ["--sensor", "720052+200ms"], global_args=["-vv"])
            err = p.wait_stderr("WARN: broker is back: ", timeout=40).decode()
            wait_for(lambda: received.count(False) >= 2, 20, what="readings after the outage")
            self.interrupt(p)
            err = p.stderr().decode()
            self.assertEqual(err.count("readings are dropped until the broker is back"), 1, err)
            self.assertEqual(err.count("WARN: broker is back: "), 1, err)
            self.assertRegex(err, r"WARN: broker connection lost \(.+\): readings are dropped "
                                  r"until the broker is back\n(.*\n)*WARN: broker is back: "
                                  r"[1-9]\d* readings? (was|were) dropped while it was away\n")
            self.assertEqual(b.connection_count(), 2)


if __name__ == "__main__":
    unittest.main()

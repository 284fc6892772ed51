"""The client's bytes on the wire and its handling of a misbehaving broker, against a scripted
broker: CONNECT fields and the credentials rule, the fall-back to MQTT 3.1, the ping time-out,
malformed packets, QoS 1 and 2 acknowledgements and a refused subscription."""

import os
import subprocess
import threading
import time
import unittest

from harness import BUILD_DIR, Proc, wait_for
from fakebroker import FakeBroker, connack, packet, parse_subscribe, publish

PROBE = os.path.abspath(os.path.join(BUILD_DIR, "tests", "integration", "mqtt", "mqtt_probe"))


def probe(port, *args, env=None, timeout=30):
    return subprocess.run([PROBE, "--broker", f":{port}", *args], capture_output=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


def accept_and_idle(broker, conn):
    broker.read_connect(conn)
    conn.send(connack(0))
    conn.wait_closed(20)


class ConnectFields(unittest.TestCase):
    def test_connect_packet_and_credentials_rule(self):
        rows = [
            # (name, args, broker prefix, want flags, want user, want password)
            ("no credentials", ["--id", "c1"], "", 0x00, None, None),
            ("clean session", ["--id", "c1", "--clean"], "", 0x02, None, None),
            ("user and password", ["--id", "c1", "--user", "u", "--password", "pw"], "",
             0xC0, "u", "pw"),
            ("password without user", ["--id", "c1", "--password", "pw"], "", 0x00, None, None),
            ("user with empty password", ["--id", "c1", "--user", "u", "--password", ""], "",
             0x80, "u", None),
            ("empty client id", ["--id", "", "--clean"], "", 0x02, None, None),
            ("user information wins", ["--id", "c1", "--user", "o", "--password", "q"],
             "tcp://url%40x:p%3Aw@", 0xC0, "url@x", "p:w"),
            ("user only in the address keeps the password option", ["--id", "c1", "--password", "q"],
             "tcp://url@", 0xC0, "url", "q"),
        ]
        for name, args, prefix, flags, user, password in rows:
            with self.subTest(name), FakeBroker(accept_and_idle) as b:
                broker = f"{prefix}127.0.0.1:{b.port}" if prefix else f":{b.port}"
                r = subprocess.run([PROBE, "--broker", broker, *args], capture_output=True,
                                   timeout=30)
                self.assertIn(b"connected", r.stdout, r.stderr)
                c = b.connects[0]
                self.assertEqual((c["protocol"], c["level"], c["keepalive"]), ("MQTT", 4, 30))
                self.assertEqual(c["flags"], flags)
                self.assertEqual(c["user"], user)
                self.assertEqual(c["password"], password)
                want_id = [a for i, a in enumerate(args) if i > 0 and args[i - 1] == "--id"][0]
                self.assertEqual(c["client_id"], want_id)
                # No log line carries a password.
                self.assertNotIn(b"pw", r.stderr)
                self.assertNotIn(b"p:w", r.stderr)

    def test_disconnect_is_sent_on_the_way_out(self):
        seen = []

        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            p = conn.read_packet()
            seen.append(p)

        with FakeBroker(script) as b:
            r = probe(b.port, "--id", "x")
            self.assertIn(b"disconnected", r.stdout)
            wait_for(lambda: seen, 10, what="DISCONNECT")
            self.assertEqual(seen[0], (0xE0, b""))


class Fallback(unittest.TestCase):
    def test_refused_311_is_retried_once_with_31(self):
        def script(broker, conn):
            c = broker.read_connect(conn)
            if c["level"] == 4:
                conn.send(connack(1))
                conn.wait_closed(10)
            else:
                conn.send(connack(0))
                conn.wait_closed(20)

        with FakeBroker(script) as b:
            r = probe(b.port, "--id", "x")
            self.assertIn(b"connected", r.stdout, r.stderr)
            levels = [(c["protocol"], c["level"], c["keepalive"]) for c in b.connects]
            self.assertEqual(levels, [("MQTT", 4, 30), ("MQIsdp", 3, 30)])

    def test_two_refusals_give_the_reason(self):
        rows = [(5, "not authorized"), (4, "bad user name or password"),
                (2, "identifier rejected"), (3, "server unavailable"),
                (1, "unacceptable protocol version")]
        for rc, text in rows:
            with self.subTest(text):
                def script(broker, conn):
                    broker.read_connect(conn)
                    conn.send(connack(rc))
                    conn.wait_closed(10)

                with FakeBroker(script) as b:
                    r = probe(b.port, "--id", "x")
                    self.assertEqual(r.stdout.decode().strip(), f"error: {text}")
                    self.assertEqual(len(b.connects), 2)

    def test_close_before_connack_also_falls_back(self):
        def script(broker, conn):
            c = broker.read_connect(conn)
            if c["level"] == 3:
                conn.send(connack(0))
                conn.wait_closed(20)

        with FakeBroker(script) as b:
            r = probe(b.port, "--id", "x")
            self.assertIn(b"connected", r.stdout, r.stderr)
            self.assertEqual([c["level"] for c in b.connects], [4, 3])


class KeepAlive(unittest.TestCase):
    def test_pings_are_answered_then_a_silent_broker_is_dropped_and_reconnected(self):
        pings = []
        closed = []

        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            if broker.connection_count() > 1:
                conn.wait_closed(30)
                return
            # Answer two pings, then go silent.
            for _ in range(2):
                conn.expect(12)
                pings.append(time.monotonic())
                conn.send(packet(0xD0))
            conn.expect(12)
            pings.append(time.monotonic())
            closed.append(conn.wait_closed(15))

        with FakeBroker(script) as b, Proc([PROBE, "--broker", f":{b.port}", "--id", "k",
                                            "--keepalive", "1", "--ping-timeout", "1",
                                            "--reconnect-ms", "200", "--wait"],
                                           stdin=subprocess.PIPE) as p:
            wait_for(lambda: closed, 30, what="the client to close the silent connection")
            self.assertTrue(closed[0])
            wait_for(lambda: b.connection_count() >= 2, 20, what="a reconnection")
            p.wait_stderr("Connection lost: pingresp not received")
            self.assertEqual(b.errors, [])


class WithoutConnection(unittest.TestCase):
    def test_publish_while_reconnecting_fails_at_once(self):
        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            if broker.connection_count() > 1:
                conn.wait_closed(30)
            # The first connection is simply dropped.

        with FakeBroker(script) as b, Proc([PROBE, "--broker", f":{b.port}", "--id", "n",
                                            "--reconnect-ms", "5000", "--wait"],
                                           stdin=subprocess.PIPE) as p:
            p.wait_stderr("Connection lost: EOF")
            p.p.stdin.write(b"t/1 lost\n")
            p.p.stdin.flush()
            p.wait_stdout("error: not connected")
            # The caller was not held up until the reconnection, five seconds away.
            self.assertEqual(b.connection_count(), 1)
            wait_for(lambda: b.connection_count() >= 2, 20, what="the reconnection")
            wait_for(lambda: len(b.connects) >= 2, 20, what="the second CONNECT")
            time.sleep(0.2)
            p.p.stdin.write(b"t/2 back\n")
            p.p.stdin.flush()
            wait_for(lambda: p.stdout().count(b"published") == 1, 10, what="the publish after reconnecting")
            p.p.stdin.close()


MALFORMED = [
    ("length field of five bytes", b"\x30\xff\xff\xff\xff\x01", "malformed remaining length"),
    ("packet type 0", b"\x00\x00", "unknown packet type 0"),
    ("packet type 15", b"\xf0\x00", "unknown packet type 15"),
    ("CONNECT from the broker", b"\x10\x00", "unexpected packet type 1 from the broker"),
    ("PUBLISH with QoS 3", b"\x36\x05\x00\x01t\x00\x01", "malformed PUBLISH: QoS 3"),
    ("truncated PUBLISH topic", b"\x30\x03\x00\x09t", "malformed PUBLISH: truncated topic"),
    ("PINGRESP with a body", b"\xd0\x01\x00", "malformed PINGRESP"),
]


class Malformed(unittest.TestCase):
    def test_malformed_packets_end_the_connection_cleanly(self):
        for name, garbage, reason in MALFORMED:
            with self.subTest(name):
                closed = []

                def script(broker, conn):
                    broker.read_connect(conn)
                    conn.send(connack(0))
                    if broker.connection_count() == 1:
                        conn.send(garbage)
                        closed.append(conn.wait_closed(10))
                    else:
                        conn.wait_closed(30)

                with FakeBroker(script) as b, Proc(
                        [PROBE, "--broker", f":{b.port}", "--id", "m", "--reconnect-ms", "100",
                         "--wait"], stdin=subprocess.PIPE) as p:
                    wait_for(lambda: closed, 15, what="the client to close")
                    self.assertTrue(closed[0])
                    p.wait_stderr("Connection lost: " + reason)
                    # The client survives and comes back.
                    wait_for(lambda: b.connection_count() >= 2, 15, what="a reconnection")
                    self.assertTrue(p.running())

    def test_large_packet_in_small_pieces_is_delivered_whole(self):
        payload = bytes(range(97, 123)) * 40000  # about 1 MB

        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            _, body = conn.expect(8)
            pid, subs = parse_subscribe(body)
            conn.send(packet(0x90, pid.to_bytes(2, "big") + b"\x00"))
            data = publish("big", payload)
            for i in range(0, len(data), 4096):
                conn.send(data[i:i + 4096])
            conn.wait_closed(30)

        with FakeBroker(script) as b, Proc([PROBE, "--broker", f":{b.port}", "--id", "l",
                                            "--sub", "#", "--wait"], stdin=subprocess.PIPE) as p:
            wait_for(lambda: (b"message big " + payload + b"\n") in p.stdout(), 20,
                     what="the large message")


class Acknowledgements(unittest.TestCase):
    def test_qos1_and_qos2_messages_are_acknowledged_and_delivered_once(self):
        acks = []

        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            _, body = conn.expect(8)
            pid, subs = parse_subscribe(body)
            conn.send(packet(0x90, pid.to_bytes(2, "big") + bytes(q for _, q in subs)))
            conn.send(publish("a/1", "one", qos=1, packet_id=7))
            acks.append(conn.expect(4))
            conn.send(publish("a/2", "two", qos=2, packet_id=9))
            acks.append(conn.expect(5))
            conn.send(publish("a/2", "two", qos=2, packet_id=9, dup=True))
            acks.append(conn.expect(5))
            conn.send(packet(0x62, b"\x00\x09"))
            acks.append(conn.expect(7))
            conn.send(publish("a/3", "three"))
            conn.wait_closed(30)

        with FakeBroker(script) as b, Proc([PROBE, "--broker", f":{b.port}", "--id", "q",
                                            "--qos", "2", "--sub", "a/#", "--wait"],
                                           stdin=subprocess.PIPE) as p:
            p.wait_stdout("message a/3 three")
            self.assertEqual(acks, [(0x40, b"\x00\x07"), (0x50, b"\x00\x09"),
                                    (0x50, b"\x00\x09"), (0x70, b"\x00\x09")])
            lines = [l for l in p.stdout().decode().splitlines() if l.startswith("message")]
            self.assertEqual(lines, ["message a/1 one", "message a/2 two", "message a/3 three"])

    def test_refused_filter_is_named(self):
        def script(broker, conn):
            broker.read_connect(conn)
            conn.send(connack(0))
            _, body = conn.expect(8)
            pid, subs = parse_subscribe(body)
            codes = bytes(0x80 if f == "b/#" else 0 for f, _ in subs)
            conn.send(packet(0x90, pid.to_bytes(2, "big") + codes))
            conn.wait_closed(20)

        with FakeBroker(script) as b:
            r = probe(b.port, "--id", "s", "--sub", "a", "--sub", "b/#")
            self.assertIn(b'error: subscription to "b/#" refused by the broker', r.stdout)


if __name__ == "__main__":
    unittest.main()

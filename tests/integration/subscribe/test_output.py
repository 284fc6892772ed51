"""What `zarn-mqtt subscribe` sends and prints, against a scripted broker that answers the
subscription and then sends known messages: the CONNECT and SUBSCRIBE fields, every output form
byte for byte, colour on a terminal, and the way out on Ctrl-C."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from fakebroker import FakeBroker, connack, packet, parse_subscribe, publish
from harness import ZARN_MQTT, Proc, run, wait_for

MESSAGES = [
    ("VEQ-ZarnSensor/700002", b'{"a":1}'),
    ('odd/"topic\\', b"line 1\nline 2\n\n"),
    ("x/y", b"<b>&</b> not json"),
]


def record_string(s):
    """A text as a JSON string with the escapes of the program's records (ASCII input)."""
    out = '"'
    for ch in s:
        if ch in '"\\':
            out += "\\" + ch
        elif ch == "\n":
            out += "\\n"
        elif ch in "<>&":
            out += "\\u%04x" % ord(ch)
        else:
            out += ch
    return out + '"'


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class Session:
    """A fake broker that accepts one subscriber, records its CONNECT and SUBSCRIBE, sends
    `messages` after the SUBACK, and records whether a DISCONNECT came."""

    def __init__(self, messages=(), connack_rc=0):
        self.messages = list(messages)
        self.connack_rc = connack_rc
        self.subscribes = []
        self.disconnected = threading.Event()
        self.sent = threading.Event()
        self.broker = FakeBroker(self.script)

    def script(self, broker, conn):
        broker.read_connect(conn)
        conn.send(connack(self.connack_rc))
        if self.connack_rc:
            conn.wait_closed(10)
            return
        _, body = conn.expect(8)
        pid, subs = parse_subscribe(body)
        self.subscribes.append(subs)
        conn.send(packet(0x90, pid.to_bytes(2, "big") + bytes(len(subs))))
        for topic, payload in self.messages:
            conn.send(publish(topic, payload))
        self.sent.set()
        while True:
            p = conn.read_packet(30)
            if p is None:
                return
            if p[0] == 0xE0:
                self.disconnected.set()
            elif p[0] == 0xC0:
                conn.send(packet(0xD0))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.broker.close()


def subscribe_run(session, global_opts, sub_opts=(), wait_for_output=None, env=None):
    """Runs the subscriber until it printed `wait_for_output` (bytes), then interrupts it.
    Returns (status, stdout, stderr)."""
    args = [ZARN_MQTT, "--broker", f":{session.broker.port}", *global_opts, "subscribe",
            "--topic", "#", *sub_opts]
    with Proc(args, env=env) as p:
        wait_for(session.sent.is_set, 20, what="the messages to be sent")
        if wait_for_output is not None:
            p.wait_stdout(wait_for_output)
        p.signal(signal.SIGINT)
        status = p.wait(20)
        return status, p.stdout(), p.stderr()


class OutputForms(unittest.TestCase):
    def test_every_form_byte_for_byte(self):
        def text(m):
            return m[0].encode()

        plain = b"".join(b"------\ntopic: " + t.encode() + b"\nvalue: " + v + b"\n" for t, v in MESSAGES)
        value_only = b"".join(v + b"\n" for _, v in MESSAGES)
        value_only_json = b"".join(v.rstrip(b"\n") + b"\n" for _, v in MESSAGES)
        record = b"".join(('{"topic":' + record_string(t) + ',"value":' + record_string(v.decode()) +
                           "}\n").encode() for t, v in MESSAGES)
        treated = b"".join(b'{"topic":' + record_string(t).encode() + b',"value":' + v + b"}\n"
                           for t, v in MESSAGES)
        rows = [
            ("plain", [], [], plain),
            ("plain ignores treat-value-as-json", ["--treat-value-as-json"], [], plain),
            ("value only", [], ["--value-only"], value_only),
            ("value only, json", ["--json"], ["--value-only"], value_only_json),
            ("value only, json, treat", ["--json", "--treat-value-as-json"], ["--value-only"],
             value_only_json),
            ("json record", ["--json"], [], record),
            ("json with the value as json", ["--json", "--treat-value-as-json"], [], treated),
        ]
        for name, global_opts, sub_opts, want in rows:
            with self.subTest(name), Session(MESSAGES) as s:
                status, out, err = subscribe_run(s, global_opts, sub_opts, want[-20:])
                self.assertEqual(out, want)
                self.assertEqual(err, b"\n")
                self.assertEqual(status, 0)
                self.assertTrue(s.disconnected.wait(5), "no DISCONNECT on the way out")

    def test_pretty_forms(self):
        msg = [("VEQ-ZarnSensor/700002", b'{"a":[1,2,3],"b":{}}')]
        rows = [
            (["--json", "--pretty"], [],
             b'{\n  "topic": "VEQ-ZarnSensor/700002",\n'
             b'  "value": "{\\"a\\":[1,2,3],\\"b\\":{}}"\n}\n'),
            (["--json", "--pretty", "--treat-value-as-json"], [],
             b'{\n  "topic": "VEQ-ZarnSensor/700002",\n  "value": {\n    "a": [1, 2, 3],\n'
             b'    "b": {}\n  }\n}\n'),
            (["--json", "--pretty"], ["--value-only"], b'{\n  "a": [1, 2, 3],\n  "b": {}\n}\n'),
        ]
        for global_opts, sub_opts, want in rows:
            with self.subTest(" ".join(global_opts + sub_opts)), Session(msg) as s:
                status, out, err = subscribe_run(s, global_opts, sub_opts, b"}\n")
                self.assertEqual(out, want)
                self.assertEqual(status, 0)


class Requests(unittest.TestCase):
    def test_connect_and_subscribe_fields(self):
        with Session() as s:
            args = [ZARN_MQTT, "--broker", f"127.0.0.1:{s.broker.port}", "subscribe",
                    "--topic", "a/#, b", "--topic", "c", "--topic", "a/#"]
            with Proc(args) as p:
                wait_for(s.sent.is_set, 20, what="the subscription")
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait(20), 0)
            c = s.broker.connects[0]
            self.assertEqual((c["protocol"], c["level"], c["keepalive"], c["flags"]), ("MQTT", 4, 30, 0))
            self.assertRegex(c["client_id"], r"^VEQ-ZarnMQTT-[A-Za-z0-9+/]{8}$")
            # One request; every filter once, at QoS 0.
            self.assertEqual(len(s.subscribes), 1)
            self.assertEqual(sorted(s.subscribes[0]), [("a/#", 0), ("b", 0), ("c", 0)])

    def test_options_reach_the_connect_request(self):
        with Session() as s:
            args = [ZARN_MQTT, "--broker", f":{s.broker.port}", "--id", "", "-c", "-u", "me",
                    "-p", "secret", "subscribe", "--topic", "t"]
            with Proc(args) as p:
                wait_for(s.sent.is_set, 20, what="the subscription")
                p.signal(signal.SIGINT)
                p.wait(20)
            c = s.broker.connects[0]
            self.assertEqual((c["client_id"], c["flags"], c["user"], c["password"]),
                             ("", 0xC2, "me", "secret"))

    def test_refused_connection_ends_at_once_without_disconnect(self):
        with Session(connack_rc=5) as s:
            r = run([ZARN_MQTT, "--broker", f":{s.broker.port}", "subscribe", "--topic", "t"])
            self.assertEqual(r.stderr, b"not authorized\n")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"")
            self.assertFalse(s.disconnected.is_set())

    def test_invalid_filter_is_refused_after_connecting(self):
        with Session() as s:
            r = run([ZARN_MQTT, "--broker", f":{s.broker.port}", "subscribe", "--topic", "a/#/b"])
            self.assertEqual(r.stderr, b'invalid topic filter "a/#/b": "#" must be the whole last level\n')
            self.assertEqual(r.returncode, 1)

    def test_interrupt_while_the_broker_stays_silent(self):
        rows = [
            ("no CONNACK", lambda broker, conn: (broker.read_connect(conn), conn.wait_closed(30))),
            ("no SUBACK", lambda broker, conn: (broker.read_connect(conn), conn.send(connack(0)),
                                               conn.expect(8), conn.wait_closed(30))),
        ]
        for name, script in rows:
            with self.subTest(name), FakeBroker(script) as b, Proc(
                    [ZARN_MQTT, "--broker", f":{b.port}", "subscribe", "--topic", "t"]) as p:
                wait_for(lambda: b.connects, 20, what="the CONNECT")
                if name == "no SUBACK":
                    time.sleep(0.2)  # let the SUBSCRIBE go out
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait(20), 0)
                self.assertEqual(p.stderr(), b"\n")

    def test_debug_lines_of_the_client_need_four_v(self):
        for flags, want_debug in ((["-vvv"], False), (["-vvvv"], True)):
            with self.subTest(flags), Session(MESSAGES[:1]) as s:
                _, _, err = subscribe_run(s, flags, [], b"\n")
                self.assertEqual(b"DEBUG: connected to tcp://127.0.0.1:" in err, want_debug, err)


@unittest.skipUnless(shutil.which("script"), "script(1) is not installed")
class Terminal(unittest.TestCase):
    """Colour only on a terminal, and never with NO_COLOR or --no-color."""

    def run_on_terminal(self, global_opts, env=None):
        with Session([("t", b'{"k":true,"n":1}')]) as s, tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "typescript")
            cmd = " ".join([ZARN_MQTT, "--broker", f":{s.broker.port}", *global_opts,
                            "subscribe", "--topic", "'#'", "--value-only"])
            full_env = dict(os.environ)
            full_env.pop("NO_COLOR", None)
            full_env.update(env or {})
            with Proc(["script", "-qfec", cmd, log], env=full_env) as p:
                wait_for(lambda: b"}" in read_file(log), 20, what="output on the terminal")
                os.kill(p.pid, signal.SIGINT)  # script passes it on to the program
                try:
                    p.wait(10)
                except AssertionError:
                    pass
            return read_file(log)

    def test_colour_on_a_terminal(self):
        out = self.run_on_terminal(["--json", "--pretty"])
        self.assertIn(b'\x1b[1m{\x1b[0m\r\n  \x1b[1m\x1b[94m"k"\x1b[0m: \x1b[36mtrue\x1b[0m,', out)
        self.assertIn(b'\x1b[33m1\x1b[0m', out)

    def test_no_colour_when_asked(self):
        for opts, env in ((["--json", "--pretty"], {"NO_COLOR": "1"}),
                          (["--json", "--pretty", "--no-color"], {})):
            with self.subTest(opts=opts, env=env):
                out = self.run_on_terminal(opts, env)
                self.assertIn(b'{\r\n  "k": true,\r\n  "n": 1\r\n}', out)
                self.assertNotIn(b"\x1b[", out)


if __name__ == "__main__":
    unittest.main()

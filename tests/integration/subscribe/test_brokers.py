"""`zarn-mqtt subscribe` against real brokers: address completion, TLS, a unix socket,
WebSocket, SOCKS5, user and password, a broker restart with and without a clean session, and a
broker that is not there."""

import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from certs import make_ca, make_server_cert
from harness import SOURCE_DIR, ZARN_MQTT, Mosquitto, Proc, free_port, run, wait_for, wait_port

WSBROKER = os.path.join(SOURCE_DIR, "tests", "integration", "wsbroker")
LOGGING = "log_type all\nlog_dest stderr\n"


def pub(port, topic, payload, extra=()):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-m",
                    payload, *extra], check=True, timeout=20)


class Subscriber(Proc):
    """zarn-mqtt subscribe in the plain form with a fixed client id."""

    def __init__(self, broker, client_id, extra_global=(), env=None, topics=("t/#",)):
        args = [ZARN_MQTT, "--broker", broker, "--id", client_id, *extra_global, "subscribe"]
        for t in topics:
            args += ["--topic", t]
        full_env = {k: "" for k in ("all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")}
        full_env.update(env or {})
        super().__init__(args, env=full_env)
        self.client_id = client_id

    def wait_subscribed(self, broker):
        broker.proc.wait_stderr(f"Sending SUBACK to {self.client_id}")

    def interrupt(self):
        self.signal(signal.SIGINT)
        return self.wait(20)


def block(topic, value):
    return f"------\ntopic: {topic}\nvalue: {value}\n".encode()


class Plain(unittest.TestCase):
    def test_address_forms(self):
        with Mosquitto(LOGGING) as b:
            for i, address in enumerate([f"localhost:{b.port}", f":{b.port}",
                                         f"tcp://127.0.0.1:{b.port}", f"mqtt://localhost:{b.port}"]):
                with self.subTest(address), Subscriber(address, f"addr{i}") as s:
                    s.wait_subscribed(b)
                    pub(b.port, "t/a", f"hello {i}")
                    s.wait_stdout(block("t/a", f"hello {i}"))
                    self.assertEqual(s.interrupt(), 0)
                    self.assertEqual(s.stderr(), b"\n")

    def test_nothing_listening_fails_at_once(self):
        port = free_port()
        start = time.monotonic()
        r = run([ZARN_MQTT, "--broker", f":{port}", "subscribe", "--topic", "t"])
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual(r.stderr.decode(), f"dial tcp 127.0.0.1:{port}: Connection refused\n")
        self.assertEqual(r.returncode, 1)

    def test_user_and_password(self):
        with tempfile.TemporaryDirectory(prefix="zarn-pw-") as d:
            pwfile = os.path.join(d, "passwd")
            subprocess.run(["mosquitto_passwd", "-c", "-b", pwfile, "alice", "wonder"], check=True,
                           capture_output=True)
            port = free_port()
            conf = (f"user root\nlistener {port} 127.0.0.1\nallow_anonymous false\n"
                    f"password_file {pwfile}\n" + LOGGING)
            with Mosquitto(listener_conf=conf, port=port) as b:
                with Subscriber(f":{port}", "pw-ok", ["-u", "alice", "-p", "wonder"]) as s:
                    s.wait_subscribed(b)
                    pub(port, "t/x", "secret stuff", ["-u", "alice", "-P", "wonder"])
                    s.wait_stdout(block("t/x", "secret stuff"))
                    self.assertEqual(s.interrupt(), 0)
                for name, creds in (("wrong password", ["-u", "alice", "-p", "nope"]),
                                    ("no credentials", [])):
                    with self.subTest(name):
                        r = run([ZARN_MQTT, "--broker", f":{port}", *creds, "-vvvv", "subscribe",
                                 "--topic", "t"])
                        self.assertEqual(r.returncode, 1)
                        self.assertTrue(r.stderr.endswith(b"\nnot authorized\n"), r.stderr)
                        self.assertNotIn(b"nope", r.stderr)


class Restart(unittest.TestCase):
    """A broker that goes away and comes back: the client reconnects by itself and goes on
    printing. A broker that lost the client's session (it keeps no store, or the session is
    clean) has forgotten the subscription, so the client subscribes again; one that kept the
    session still holds it, and the client sends nothing more."""

    CASES = [
        # (name, the broker keeps a store, clean session, the session survives the restart)
        ("no store", False, False, False),
        ("no store, clean session", False, True, False),
        ("store", True, False, True),
        ("store, clean session", True, True, False),
    ]

    def test_messages_published_after_a_restart_are_printed(self):
        for i, (name, store, clean, kept) in enumerate(self.CASES):
            with self.subTest(name):
                self.run_restart(f"restart-{i}", store, clean, kept)

    def run_restart(self, client_id, store, clean, kept):
        with tempfile.TemporaryDirectory(prefix="zarn-persist-") as d:
            extra = LOGGING
            if store:
                extra = f"user root\npersistence true\npersistence_location {d}/\n" + LOGGING
            with Mosquitto(extra) as broker:
                flags = ["-c"] if clean else []
                with Subscriber(f":{broker.port}", client_id, flags + ["-vvvv"]) as s:
                    s.wait_subscribed(broker)
                    pub(broker.port, "t/1", "before")
                    s.wait_stdout(block("t/1", "before"))
                    broker.stop()
                    s.wait_stderr("DEBUG: Connection lost: ")
                    broker.start()
                    wait_for(lambda: s.stderr().count(b"DEBUG: connected to") >= 2, 30,
                             what="the reconnection")
                    # Publish until one message arrives: the renewed subscription may still be on
                    # its way when the first ones are sent.
                    sent = itertools.count()

                    def arrived():
                        pub(broker.port, "t/2", f"after {next(sent)}")
                        return b"\nvalue: after " in s.stdout()

                    wait_for(arrived, 20, interval=0.2, what="a message after the restart")
                    # The renewal, if any, was decided as the connection came up, before anything
                    # arrived on it.
                    renewed = b'DEBUG: renewing the subscriptions to "t/#"\n'
                    self.assertEqual(s.stderr().count(renewed), 0 if kept else 1)
                    self.assertEqual(s.interrupt(), 0)


class OtherTransports(unittest.TestCase):
    def test_tls_unix_socket_and_socks5(self):
        with tempfile.TemporaryDirectory(prefix="zarn-tr-") as d:
            ca = make_ca(d)
            good = make_server_cert(d, "server", "DNS:localhost")
            other = make_server_cert(d, "other", "DNS:elsewhere.example")
            tls_port, bad_port, tcp_port = free_port(), free_port(), free_port()
            sock = os.path.join(d, "broker.sock")
            conf = (f"user root\nallow_anonymous true\n"
                    f"listener {tcp_port} 127.0.0.1\n"
                    f"listener {tls_port} 127.0.0.1\ncertfile {good[0]}\nkeyfile {good[1]}\n"
                    f"listener {bad_port} 127.0.0.1\ncertfile {other[0]}\nkeyfile {other[1]}\n"
                    f"listener 0 {sock}\n" + LOGGING)
            with Mosquitto(listener_conf=conf, port=tcp_port) as b:
                wait_port(tls_port)
                cases = [("tls", f"ssl://localhost:{tls_port}", {"SSL_CERT_FILE": ca}),
                         ("unix", f"unix://{sock}", {})]
                if shutil.which("microsocks"):
                    proxy_port = free_port()
                    proxy = Proc(["microsocks", "-i", "127.0.0.1", "-p", str(proxy_port)])
                    self.addCleanup(proxy.stop)
                    wait_port(proxy_port)
                    cases.append(("socks5", f"localhost:{tcp_port}",
                                  {"all_proxy": f"socks5h://127.0.0.1:{proxy_port}"}))
                for i, (name, address, env) in enumerate(cases):
                    with self.subTest(name), Subscriber(address, f"tr{i}", env=env) as s:
                        s.wait_subscribed(b)
                        pub(tcp_port, "t/over", name)
                        s.wait_stdout(block("t/over", name))
                        self.assertEqual(s.interrupt(), 0)
                r = run([ZARN_MQTT, "--broker", f"ssl://localhost:{bad_port}", "subscribe", "--topic",
                         "t"], env={"SSL_CERT_FILE": ca})
                self.assertEqual(r.stderr, b"tls: certificate verify failed: hostname mismatch\n")
                self.assertEqual(r.returncode, 1)
                r = run([ZARN_MQTT, "--broker", "ssl://localhost", "subscribe", "--topic", "t"])
                self.assertEqual(r.stderr, b"dial tcp: address localhost: missing port in address\n")

    @unittest.skipUnless(shutil.which("node") and os.path.isdir(os.path.join(WSBROKER, "node_modules", "aedes")),
                         "the WebSocket test broker is not installed: run scripts/install-deps.sh")
    def test_websocket(self):
        port = free_port()
        with Proc(["node", os.path.join(WSBROKER, "wsbroker.js"), port]) as broker:
            broker.wait_stdout("ready")
            with Subscriber(f"ws://127.0.0.1:{port}/", "ws1", ["--json"]) as s:
                # aedes logs nothing: publish until the subscription is in place.
                def arrived():
                    subprocess.run([ZARN_MQTT_PUB_PROBE, "--broker", f"ws://127.0.0.1:{port}",
                                    "--id", "wspub", "--pub", "t/ws", "{}"], capture_output=True,
                                   timeout=20)
                    return b'{"topic":"t/ws","value":"{}"}\n' in s.stdout()
                wait_for(arrived, 20, interval=0.2, what="a message over WebSocket")
                self.assertEqual(s.interrupt(), 0)


ZARN_MQTT_PUB_PROBE = os.path.join(os.path.dirname(ZARN_MQTT), "..", "tests", "integration", "mqtt",
                                   "mqtt_probe")

if __name__ == "__main__":
    unittest.main()

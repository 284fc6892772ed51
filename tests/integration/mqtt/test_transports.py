"""The client over every transport against real peers: TLS with a throw-away CA, a unix socket
listener, SOCKS5 through microsocks, and WebSocket (plain and secure) through the aedes broker."""

import os
import shutil
import subprocess
import tempfile
import unittest

from certs import make_ca, make_server_cert
from harness import BUILD_DIR, SOURCE_DIR, Mosquitto, Proc, free_port, wait_port

PROBE = os.path.abspath(os.path.join(BUILD_DIR, "tests", "integration", "mqtt", "mqtt_probe"))
WSBROKER = os.path.join(SOURCE_DIR, "tests", "integration", "wsbroker")


def probe(broker, *args, env=None):
    """Connects, subscribes to "t", publishes one message to it and returns the output."""
    full_env = dict(os.environ)
    for k in ("all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        full_env.pop(k, None)
    full_env.update(env or {})
    return subprocess.run([PROBE, "--broker", broker, "--id", "tr", "--sub", "t", "--pub", "t",
                           "over the wire", "--expect", "1", *args], capture_output=True, timeout=60, env=full_env)


def assert_round_trip(test, r):
    lines = r.stdout.decode().splitlines()
    test.assertEqual(lines[:2], ["connected", "subscribed"], r.stderr.decode())
    test.assertIn("message t over the wire", lines, r.stderr.decode())


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="zarn-tls-")
        d = cls.dir.name
        cls.ca = make_ca(d)
        good = make_server_cert(d, "server", "DNS:localhost,IP:127.0.0.1")
        bad = make_server_cert(d, "other", "DNS:other.example")
        cls.port = free_port()
        cls.bad_port = free_port()
        conf = (f"user root\nlistener {cls.port} 127.0.0.1\ncertfile {good[0]}\nkeyfile {good[1]}\n"
                f"listener {cls.bad_port} 127.0.0.1\ncertfile {bad[0]}\nkeyfile {bad[1]}\n"
                "allow_anonymous true\n")
        cls.broker = Mosquitto(listener_conf=conf, port=cls.port).start()
        wait_port(cls.bad_port)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        cls.dir.cleanup()

    def test_every_tls_scheme_verifies_against_the_trusted_ca(self):
        for scheme in ("ssl", "tls", "mqtts", "mqtt+ssl", "tcps"):
            for host in ("localhost", "127.0.0.1"):
                with self.subTest(scheme=scheme, host=host):
                    r = probe(f"{scheme}://{host}:{self.port}", env={"SSL_CERT_FILE": self.ca})
                    assert_round_trip(self, r)

    def test_untrusted_or_mismatched_certificates_are_refused(self):
        r = probe(f"ssl://localhost:{self.port}", env={"SSL_CERT_FILE": os.devnull})
        self.assertIn("error: tls: certificate verify failed: unable to get local issuer certificate",
                      r.stdout.decode())
        r = probe(f"ssl://localhost:{self.bad_port}", env={"SSL_CERT_FILE": self.ca})
        self.assertIn("error: tls: certificate verify failed: hostname mismatch", r.stdout.decode().lower())
        r = probe(f"ssl://127.0.0.1:{self.bad_port}", env={"SSL_CERT_FILE": self.ca})
        self.assertIn("error: tls: certificate verify failed: ip address mismatch", r.stdout.decode().lower())

    def test_no_default_port_with_a_scheme(self):
        r = probe("ssl://localhost", env={"SSL_CERT_FILE": self.ca})
        self.assertEqual(r.stdout.decode().strip(),
                         "error: dial tcp: address localhost: missing port in address")


class UnixSocket(unittest.TestCase):
    def test_unix_socket_by_path(self):
        with tempfile.TemporaryDirectory(prefix="zarn-unix-") as d:
            sock = os.path.join(d, "broker.sock")
            conf = f"user root\nlistener 0 {sock}\nallow_anonymous true\n"
            broker = Mosquitto(listener_conf=conf).start(wait_tcp=False)
            try:
                from harness import wait_for
                wait_for(lambda: os.path.exists(sock), what="the unix socket")
                assert_round_trip(self, probe(f"unix://{sock}"))
                # A relative name in the host part, as in unix://broker.sock.
                r = subprocess.run([PROBE, "--broker", "unix://broker.sock", "--id", "u"],
                                   capture_output=True, timeout=30, cwd=d)
                self.assertIn(b"connected", r.stdout, r.stderr)
            finally:
                broker.stop()


@unittest.skipUnless(shutil.which("microsocks"), "microsocks is not installed: run scripts/install-deps.sh")
class Socks5(unittest.TestCase):
    def test_plain_and_authenticated_proxy(self):
        with Mosquitto() as broker:
            port = free_port()
            with Proc(["microsocks", "-i", "127.0.0.1", "-p", str(port)]):
                wait_port(port)
                for scheme in ("socks5", "socks5h"):
                    with self.subTest(scheme):
                        assert_round_trip(self, probe(f"localhost:{broker.port}",
                                                      env={"all_proxy": f"{scheme}://127.0.0.1:{port}"}))
            aport = free_port()
            with Proc(["microsocks", "-i", "127.0.0.1", "-p", str(aport), "-u", "alice", "-P", "s3cret"]):
                wait_port(aport)
                assert_round_trip(self, probe(f":{broker.port}",
                                              env={"ALL_PROXY": f"socks5://alice:s3cret@127.0.0.1:{aport}"}))
                r = probe(f":{broker.port}", env={"all_proxy": f"socks5://alice:wrong@127.0.0.1:{aport}"})
                self.assertIn("error: socks5: user name/password authentication failed", r.stdout.decode())
                self.assertNotIn("wrong", r.stdout.decode() + r.stderr.decode())

    def test_proxy_is_used_unless_no_proxy_lists_the_host(self):
        with Mosquitto() as broker:
            dead = free_port()  # nothing listens: using the proxy fails
            env = {"all_proxy": f"socks5://127.0.0.1:{dead}"}
            r = probe(f":{broker.port}", env=env)
            self.assertIn(f"error: dial tcp 127.0.0.1:{dead}: Connection refused", r.stdout.decode())
            assert_round_trip(self, probe(f":{broker.port}", env=dict(env, no_proxy="localhost,127.0.0.1")))

    def test_other_proxy_schemes_are_refused_by_name(self):
        r = probe(":1", env={"all_proxy": "http://127.0.0.1:3128"})
        self.assertEqual(r.stdout.decode().strip(), "error: proxy: unknown scheme: http")


def ws_broker_ready():
    return shutil.which("node") and os.path.isdir(os.path.join(WSBROKER, "node_modules", "aedes"))


@unittest.skipUnless(ws_broker_ready(), "the WebSocket test broker is not installed: run scripts/install-deps.sh")
class WebSocket(unittest.TestCase):
    def start_broker(self, *tls):
        port = free_port()
        p = Proc(["node", os.path.join(WSBROKER, "wsbroker.js"), port, *tls])
        self.addCleanup(p.stop)
        p.wait_stdout("ready")
        return port

    def test_plain_websocket(self):
        port = self.start_broker()
        assert_round_trip(self, probe(f"ws://127.0.0.1:{port}"))
        assert_round_trip(self, probe(f"ws://localhost:{port}/mqtt"))

    def test_secure_websocket(self):
        with tempfile.TemporaryDirectory(prefix="zarn-wss-") as d:
            ca = make_ca(d)
            cert, key = make_server_cert(d, "server", "DNS:localhost")
            port = self.start_broker(cert, key)
            assert_round_trip(self, probe(f"wss://localhost:{port}/", env={"SSL_CERT_FILE": ca}))
            r = probe(f"wss://localhost:{port}/", env={"SSL_CERT_FILE": os.devnull})
            self.assertIn("error: tls: certificate verify failed", r.stdout.decode())


class Schemes(unittest.TestCase):
    def test_unknown_scheme_and_unparsable_address(self):
        r = probe("gopher://localhost:1883")
        self.assertEqual(r.stdout.decode().strip(),
                         'error: unknown protocol scheme "gopher" in broker address')
        r = probe("tcp://bob:hunter2@localhost:12ab")
        self.assertEqual(r.stdout.decode().strip(), "error: no servers defined to connect to")
        self.assertIn('ERROR: Failed to parse "tcp://bob:xxxxx@localhost:12ab" broker address: '
                      'invalid port ":12ab" after host', r.stderr.decode())
        self.assertNotIn("hunter2", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()

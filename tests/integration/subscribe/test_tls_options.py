"""`zarn-mqtt subscribe` with the TLS options against a real mosquitto: a CA file and a CA
directory in place of the system's store, a broker that requires a client certificate, and
--insecure for a certificate made out to another host name."""

import os
import shutil
import subprocess
import tempfile
import unittest

from certs import make_ca, make_client_cert, make_server_cert
from harness import SOURCE_DIR, ZARN_MQTT, Mosquitto, Proc, free_port, run, wait_for, wait_port

WSBROKER = os.path.join(SOURCE_DIR, "tests", "integration", "wsbroker")
MQTT_PROBE = os.path.join(os.path.dirname(ZARN_MQTT), "..", "tests", "integration", "mqtt",
                          "mqtt_probe")
LOGGING = "log_type all\nlog_dest stderr\n"
INSECURE_WARNING = b"warning: --insecure: the broker's host name is not checked against its certificate\n"


def pub(port, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-m",
                    payload], check=True, timeout=20)


def block(topic, value):
    return f"------\ntopic: {topic}\nvalue: {value}\n".encode()


# The system's store, as OpenSSL finds it, trusts the test CA: only the options can make a
# connection fail for want of trust, and only by replacing the store.
class TlsOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="zarn-tlsopt-")
        d = cls.dir.name
        cls.ca = make_ca(d)
        cls.rogue_ca = make_ca(d, "rogue")
        server = make_server_cert(d, "server", "DNS:localhost,IP:127.0.0.1")
        other = make_server_cert(d, "other", "DNS:elsewhere.example")
        cls.client = make_client_cert(d, "client")
        cls.rogue_client = make_client_cert(d, "intruder", ca="rogue")
        cls.capath = os.path.join(d, "cadir")
        os.mkdir(cls.capath)
        shutil.copy(cls.ca, cls.capath)
        subprocess.run(["openssl", "rehash", cls.capath], check=True, capture_output=True)

        cls.tcp_port, cls.tls_port, cls.other_port, cls.mutual_port = (free_port() for _ in range(4))
        conf = (f"user root\nallow_anonymous true\n"
                f"listener {cls.tcp_port} 127.0.0.1\n"
                f"listener {cls.tls_port} 127.0.0.1\ncertfile {server[0]}\nkeyfile {server[1]}\n"
                f"listener {cls.other_port} 127.0.0.1\ncertfile {other[0]}\nkeyfile {other[1]}\n"
                f"listener {cls.mutual_port} 127.0.0.1\ncertfile {server[0]}\nkeyfile {server[1]}\n"
                f"cafile {cls.ca}\nrequire_certificate true\n" + LOGGING)
        cls.broker = Mosquitto(listener_conf=conf, port=cls.tcp_port)
        cls.broker.start()
        for port in (cls.tls_port, cls.other_port, cls.mutual_port):
            wait_port(port)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        cls.dir.cleanup()

    def env(self):
        return {"SSL_CERT_FILE": self.ca, "SSL_CERT_DIR": os.devnull}

    def subscriber(self, broker, client_id, *options):
        p = Proc([ZARN_MQTT, "--broker", broker, "--id", client_id, *options, "subscribe",
                  "--topic", "t/#"], env=self.env())
        self.addCleanup(p.stop)
        return p

    def assert_receives(self, broker, client_id, *options):
        """Subscribes with `options`, shows that a message arrives, and interrupts."""
        s = self.subscriber(broker, client_id, *options)
        self.broker.proc.wait_stderr(f"Sending SUBACK to {client_id}")
        pub(self.tcp_port, f"t/{client_id}", "over TLS")
        s.wait_stdout(block(f"t/{client_id}", "over TLS"))
        s.signal()
        self.assertEqual(s.wait(), 0)
        return s

    def subscribe_once(self, broker, *options):
        return run([ZARN_MQTT, "--broker", broker, *options, "subscribe", "--topic", "t"],
                   env=self.env())

    def test_ca_file_replaces_the_system_store(self):
        broker = f"ssl://localhost:{self.tls_port}"
        self.assert_receives(broker, "cafile", "--cafile", self.ca)
        # Trusted by the system's store, but --cafile names another CA alone.
        r = self.subscribe_once(broker, "--cafile", self.rogue_ca)
        self.assertEqual(r.stderr,
                         b"tls: certificate verify failed: unable to get local issuer certificate\n")
        self.assertEqual(r.returncode, 1)

    def test_ca_directory_alone_and_with_a_ca_file(self):
        broker = f"mqtts://127.0.0.1:{self.tls_port}"
        self.assert_receives(broker, "capath", "--capath", self.capath)
        self.assert_receives(broker, "both", "--cafile", self.rogue_ca, "--capath", self.capath)
        with tempfile.TemporaryDirectory(prefix="zarn-rogue-dir-") as rogue_dir:
            shutil.copy(self.rogue_ca, rogue_dir)
            subprocess.run(["openssl", "rehash", rogue_dir], check=True, capture_output=True)
            r = self.subscribe_once(broker, "--capath", rogue_dir)
            self.assertEqual(r.stderr, b"tls: certificate verify failed: unable to get local "
                                       b"issuer certificate\n")
            self.assertEqual(r.returncode, 1)

    def test_broker_that_requires_a_client_certificate(self):
        broker = f"ssl://localhost:{self.mutual_port}"
        self.assert_receives(broker, "mutual", "--cafile", self.ca, "--cert", self.client[0],
                             "--key", self.client[1])
        # Under TLS 1.3 the broker refuses the certificate after the client has finished its
        # side of the handshake and sent its CONNECT: the broker's alert says why, unless the
        # reset for the unread CONNECT overtakes it.
        for name, options, alert in (
                ("no certificate", [], b"tlsv13 alert certificate required\n"),
                ("a certificate of another CA",
                 ["--cert", self.rogue_client[0], "--key", self.rogue_client[1]],
                 b"tlsv1 alert unknown ca\n")):
            with self.subTest(name):
                r = self.subscribe_once(broker, "--cafile", self.ca, *options)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(r.stderr, (alert, b"Connection reset by peer\n"))

    def test_insecure_skips_the_host_name_only(self):
        broker = f"ssl://localhost:{self.other_port}"
        r = self.subscribe_once(broker, "--cafile", self.ca)
        self.assertEqual(r.stderr, b"tls: certificate verify failed: hostname mismatch\n")
        self.assertEqual(r.returncode, 1)
        # The chain is still verified.
        r = self.subscribe_once(broker, "--cafile", self.rogue_ca, "--insecure")
        self.assertEqual(r.stderr, INSECURE_WARNING + b"tls: certificate verify failed: unable to "
                                                      b"get local issuer certificate\n")
        self.assertEqual(r.returncode, 1)

        s = self.assert_receives(broker, "insecure", "--cafile", self.ca, "--insecure")
        self.assertEqual(s.stderr(), INSECURE_WARNING + b"\n")

    def test_insecure_warns_on_every_connection(self):
        # A broker of its own, to be restarted.
        d = self.dir.name
        port = free_port()
        conf = (f"user root\nallow_anonymous true\nlistener {port} 127.0.0.1\n"
                f"certfile {d}/other.pem\nkeyfile {d}/other.key\n" + LOGGING)
        with Mosquitto(listener_conf=conf, port=port) as broker:
            s = self.subscriber(f"tls://localhost:{port}", "again", "--cafile", self.ca,
                                "--insecure")
            broker.proc.wait_stderr("Sending SUBACK to again")
            self.assertEqual(s.stderr(), INSECURE_WARNING)
            broker.stop()
            broker.start()
            broker.proc.wait_stderr("Sending SUBACK to again", timeout=30)
            # Once for the reconnection at least: an attempt that reached the broker just as it
            # came up may have warned too.
            lines = s.stderr().splitlines(keepends=True)
            self.assertGreaterEqual(len(lines), 2)
            self.assertEqual(set(lines), {INSECURE_WARNING})
            s.signal()
            self.assertEqual(s.wait(), 0)

    @unittest.skipUnless(shutil.which("node") and os.path.isdir(os.path.join(WSBROKER, "node_modules", "aedes")),
                         "the WebSocket test broker is not installed: run scripts/install-deps.sh")
    def test_secure_websocket(self):
        port = free_port()
        with Proc(["node", os.path.join(WSBROKER, "wsbroker.js"), port,
                   f"{self.dir.name}/server.pem", f"{self.dir.name}/server.key"]) as broker:
            broker.wait_stdout("ready")
            address = f"wss://localhost:{port}/"
            r = self.subscribe_once(address, "--cafile", self.rogue_ca)
            self.assertEqual(r.stderr,
                             b"tls: certificate verify failed: unable to get local issuer certificate\n")
            s = self.subscriber(address, "wss", "--cafile", self.ca, "--insecure")

            # aedes logs nothing: publish until the subscription is in place.
            def arrived():
                subprocess.run([MQTT_PROBE, "--broker", address, "--id", "wsspub", "--pub", "t/wss",
                                "secure"], capture_output=True, timeout=20, env=self.env())
                return block("t/wss", "secure") in s.stdout()

            wait_for(arrived, 20, interval=0.2, what="a message over secure WebSocket")
            s.signal()
            self.assertEqual(s.wait(), 0)
            self.assertEqual(s.stderr(), INSECURE_WARNING + b"\n")

    def test_options_for_a_plain_connection_are_refused_before_connecting(self):
        # Nothing listens there: an attempt to connect would fail differently.
        port = free_port()
        r = self.subscribe_once(f"localhost:{port}", "--cafile", self.ca)
        self.assertEqual(r.stderr.decode(),
                         f'--cafile is for TLS, but the broker address "localhost:{port}" does not '
                         "use it (ssl://, tls://, mqtts://, mqtt+ssl://, tcps:// or wss://): the "
                         "connection would not be encrypted\n")
        self.assertEqual(r.returncode, 1)
        r = self.subscribe_once(f"ssl://localhost:{port}", "--cert", self.client[0], "--key",
                                self.rogue_client[1])
        self.assertEqual(r.stderr.decode(),
                         f'--key "{self.rogue_client[1]}" does not belong to the certificate of '
                         f'--cert "{self.client[0]}"\n')
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main()

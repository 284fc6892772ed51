"""The program built with AddressSanitizer runs as users run it, each run ended by SIGINT:
LeakSanitizer checks at exit that every allocation was released, which holds only when every
thread was joined and every object owned. Runs against the sanitized build only."""

import contextlib
import signal
import time
import unittest

import harness
from harness import MosquittoSub, Proc, wait_for
from hubs import HUBSIM, Scenario, hub

# The simulated hub library is itself built with the sanitizer and so is preloaded ahead of its
# runtime; the order does not matter for what is checked here.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0:exitcode=23",
    "LSAN_OPTIONS": "exitcode=23",
}


class LeakTest(harness.SharedBroker):
    def assertCleanEnd(self, p):
        p.signal(signal.SIGINT)
        status = p.wait(60)
        err = p.stderr().decode(errors="replace")
        self.assertNotIn("Sanitizer", err)
        self.assertEqual(status, 0, err)

    @contextlib.contextmanager
    def publisher(self, hubs, watched, args):
        """A subscriber to `watched`, and publish with `args` over a scenario of `hubs` (which
        the caller may rewrite), run under the sanitizer: yields (scenario, subscriber, proc)."""
        scenario = Scenario(hubs)
        self.addCleanup(scenario.close)
        with MosquittoSub(self.broker.port, watched) as s:
            time.sleep(0.5)
            env = dict(SANITIZER_ENV, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=scenario.path)
            with Proc([harness.ZARN_MQTT, "--broker", f"127.0.0.1:{self.broker.port}", *args],
                      env=env) as p:
                yield scenario, s, p

    def test_publish_with_an_unplug(self):
        hubs = [hub("sim-a", "720052", 700002), hub("sim-b", "720053", 700003)]
        with self.publisher(hubs, ["VEQ-ZarnSensor/#"],
                            ["-v", "publish", "--all", "-s", "720052+200ms",
                             "-s", "720053+300ms"]) as (scenario, _, p):
            p.wait_stdout("VEQ-ZarnSensor/700003", timeout=60)
            scenario.write([hub("sim-a", "720052", 700002, plugged=False), hubs[1]])
            p.wait_stderr("720052: disconnected\n", timeout=60)
            scenario.write(hubs)
            wait_for(lambda: p.stdout().count(b"VEQ-ZarnSensor/700002") >= 4, timeout=60,
                     what="readings after the replug")
            self.assertCleanEnd(p)

    def test_publish_with_availability_and_discovery(self):
        # The announcements live on the client's thread and on the hubs' threads at once.
        with self.publisher([hub("sim-a", "720052", 700002)], ["leak-gw/#"],
                            ["publish", "-s", "720052+200ms", "--status-topic", "leak-gw/box",
                             "--ha-discovery", "--ha-prefix", "leak-ha"]) as (scenario, s, p):
            wait_for(lambda: b"leak-gw/box/700002 online" in s.stdout(), timeout=60,
                     what="the sensor online")
            harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                         "leak-ha/status", "-m", "online"])
            scenario.write([hub("sim-a", "720052", 700002, plugged=False)])
            wait_for(lambda: b"leak-gw/box/700002 offline" in s.stdout(), timeout=60,
                     what="the sensor offline")
            self.assertCleanEnd(p)

    def test_subscribe(self):
        args = [harness.ZARN_MQTT, "--broker", f"127.0.0.1:{self.broker.port}", "--json",
                "subscribe", "--topic", "leak/#"]
        with Proc(args, env=SANITIZER_ENV) as p:
            def delivered():
                harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                             "leak/a", "-m", "hello"])
                return b'"hello"' in p.stdout()
            wait_for(delivered, timeout=60, interval=0.3, what="a message printed")
            self.assertCleanEnd(p)

    def test_help_and_usage_error(self):
        for args in (["--help"], ["publish", "--nope"], ["--broker", "x"]):
            with self.subTest(args=args):
                r = harness.run([harness.ZARN_MQTT, *args], env=SANITIZER_ENV)
                self.assertNotIn(b"Sanitizer", r.stderr)
                self.assertNotEqual(r.returncode, 23)


if __name__ == "__main__":
    unittest.main()

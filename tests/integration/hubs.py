"""Simulated hubs for the end-to-end tests: scenario entries, a scenario file that can be
rewritten while the program runs (plug and unplug), and a test case that runs the publish
command over them against a shared mosquitto."""

import json
import os
import signal
import tempfile
import time
import unittest

import harness

HUBSIM = os.path.join(harness.BUILD_DIR, "tools", "hubsim", "libhubsim.so")


def channel(name, unit, value, symbol="", digits=2):
    return {"symbol": symbol, "name": name, "unit": unit, "digits": digits, "mode": 1,
            "value": value}


def hub(path, usb_serial, sensor_serial, name="T9", channels=None, conv=0, pause=0,
        faults=None, plugged=True):
    return {
        "path": path, "serial": usb_serial, "plugged": plugged,
        "faults": faults or [],
        "sensor": {"serial": sensor_serial, "class": 2, "name": name,
                   "conversion_time_ms": conv, "pause_time_ms": pause,
                   "channels": channels if channels is not None else
                   [channel("Temperature", "°C", 23.75, symbol="T")]},
    }


class Scenario:
    """A scenario file that can be rewritten while the program runs (plug and unplug)."""

    def __init__(self, hubs):
        self._dir = tempfile.TemporaryDirectory(prefix="zarn-scen-")
        self.path = os.path.join(self._dir.name, "scenario.json")
        self.write(hubs)

    def write(self, hubs):
        tmp = self.path + ".new"
        with open(tmp, "w") as f:
            json.dump({"hubs": hubs}, f)
        os.replace(tmp, self.path)

    def close(self):
        self._dir.cleanup()


class PublishCase(unittest.TestCase):
    """Runs `zarn-mqtt publish` with the simulated hubs preloaded and reads what arrives with
    mosquitto_sub; every process and scenario of a test is removed after it. The default broker
    is `self.broker`, which harness.SharedBroker provides when mixed in first."""

    def setUp(self):
        self.procs = []
        self.scenarios = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        for scenario in self.scenarios:
            scenario.close()

    def sub(self, topics="#", broker=None):
        """A subscriber to `topics` (one filter or a list) that is known to be subscribed:
        mosquitto_sub has no readiness signal, so a marker message it receives shows it."""
        broker = broker or self.broker
        topics = [topics] if isinstance(topics, str) else list(topics)
        marker = f"zarn-ready/{time.monotonic_ns()}"
        s = harness.MosquittoSub(broker.port, [*topics, marker])
        self.procs.append(s)

        def probe():
            harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", broker.port, "-t", marker,
                         "-m", "x"])
            return any(line.startswith(marker) for line in s.lines())

        harness.wait_for(probe, timeout=20, what="subscriber ready")
        return s

    def publish(self, hubs, args, global_args=(), broker=None, scenario=None):
        """Starts publish with `args` over a new scenario of `hubs` (or over `scenario`), which
        stays in self.scenario for plugging and unplugging. `broker` is an address, or a
        Mosquitto; the shared one by default."""
        if scenario is None:
            scenario = Scenario(hubs)
            self.scenarios.append(scenario)
        self.scenario = scenario
        broker = broker or self.broker
        if isinstance(broker, harness.Mosquitto):
            broker = f"127.0.0.1:{broker.port}"
        p = harness.Proc([harness.ZARN_MQTT, "--broker", broker, *global_args, "publish", *args],
                         env={"LD_PRELOAD": HUBSIM, "ZARN_HUBSIM_SCENARIO": scenario.path})
        self.procs.append(p)
        return p

    def interrupt(self, p):
        """Ends `p` as Ctrl-C does and expects status 0."""
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(15), 0, p.stderr())

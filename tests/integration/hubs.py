"""Simulated hubs for the end-to-end tests: scenario entries and a scenario file that can be
rewritten while the program runs (plug and unplug)."""

import json
import os
import tempfile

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

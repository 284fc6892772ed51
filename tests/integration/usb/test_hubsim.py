"""The simulated hubs preloaded into a program built on the real hidapi: the program's own
listener, link and device code find, open and identify them, and follow them as they are
unplugged and plugged in again through the scenario file."""

import json
import os
import re
import shutil
import tempfile
import unittest

import harness

PROBE = os.path.join(harness.BUILD_DIR, "tests", "integration", "usb", "usb_probe")
HUBSIM = os.path.join(harness.BUILD_DIR, "tools", "hubsim", "libhubsim.so")
SCENARIOS = os.path.join(harness.SOURCE_DIR, "tools", "hubsim", "scenarios")


class Scenario:
    """A scenario file in a temporary folder, replaced atomically on every write."""

    def __init__(self, name):
        self._dir = tempfile.TemporaryDirectory(prefix="zarn-hubsim-")
        self.path = os.path.join(self._dir.name, "scenario.json")
        with open(os.path.join(SCENARIOS, name)) as f:
            self.doc = json.load(f)
        self.write()

    def write(self):
        tmp = self.path + ".new"
        with open(tmp, "w") as f:
            json.dump(self.doc, f)
        os.replace(tmp, self.path)

    def hub(self, path):
        return next(h for h in self.doc["hubs"] if h["path"] == path)

    def close(self):
        self._dir.cleanup()


def probe(scenario, *args):
    return harness.Proc([PROBE, *args], env={"LD_PRELOAD": HUBSIM, "ZARN_HUBSIM_SCENARIO": scenario.path})


def lines(proc, kind):
    return [l for l in proc.stdout().decode().splitlines() if l.startswith(kind + " ")]


def fields(line):
    return dict(re.findall(r"(\w+)=(\S*)", line))


class HubsimPreloadTest(unittest.TestCase):
    def setUp(self):
        self.scenario = None

    def tearDown(self):
        if self.scenario:
            self.scenario.close()

    def test_identifies_hubs_and_follows_unplug_and_plug_in(self):
        self.scenario = Scenario("three-hubs.json")
        with probe(self.scenario, "-v") as p:
            harness.wait_for(lambda: len(lines(p, "identified")) == 3, what="three identified hubs")
            found = {fields(l)["path"]: fields(l) for l in lines(p, "identified")}
            self.assertEqual(found["sim-1-1:1.0"]["usb_serial"], "720001")
            self.assertEqual(found["sim-1-1:1.0"]["serial"], "100001")
            self.assertEqual(found["sim-1-1:1.0"]["channels"], "T/Temperature/°C/%0.2f")
            self.assertEqual(found["sim-1-2:1.0"]["serial"], "100002")  # bit 31 cleared
            self.assertEqual(found["sim-1-2:1.0"]["channels"].count("/"), 6)
            self.assertEqual(found["sim-1-3:1.0"]["channels"].split(",")[1], "I/Current/A/%0.3e")
            harness.wait_for(lambda: len(lines(p, "reading")) == 3, what="three readings")
            readings = {fields(l)["path"]: fields(l) for l in lines(p, "reading")}
            self.assertEqual(readings["sim-1-1:1.0"]["counter"], "1")
            self.assertEqual(readings["sim-1-3:1.0"]["values"].split(",")[0], "230")
            p.wait_stderr("DEBUG: opened: {sim-1-1:1.0 1155 41828 256 720001 Zarn Sensors Tk9 65280 1 0 usb}")

            self.scenario.hub("sim-1-2:1.0")["plugged"] = False
            self.scenario.write()
            p.wait_stdout("disconnected path=sim-1-2:1.0")
            p.wait_stderr("ERROR: [720002] hidapi: device disconnected, close loop")

            self.scenario.hub("sim-1-2:1.0")["plugged"] = True
            self.scenario.write()
            harness.wait_for(lambda: len([l for l in lines(p, "identified") if "sim-1-2:1.0" in l]) == 2,
                             what="sim-1-2 identified again")
            self.assertEqual(len(lines(p, "disconnected")), 1)  # the others stayed

    def test_faulty_hub_is_retried_until_it_opens(self):
        self.scenario = Scenario("faulty-hub.json")
        with probe(self.scenario, "-v", "sim-2-1:1.0") as p:
            p.wait_stdout("identified path=sim-2-1:1.0")
            err = p.stderr().decode()
            self.assertEqual(err.count("DEBUG: error opening device: hidapi: failed to open device"), 2)

    def test_filters_leave_other_hubs_alone(self):
        self.scenario = Scenario("three-hubs.json")
        with probe(self.scenario, "-v", "-s", "720003", "sim-1-1:1.0") as p:
            harness.wait_for(lambda: len(lines(p, "identified")) == 2, what="two identified hubs")
            paths = sorted(fields(l)["path"] for l in lines(p, "identified"))
            self.assertEqual(paths, ["sim-1-1:1.0", "sim-1-3:1.0"])

            # A scenario that does not parse is reported and changes nothing.
            tmp = self.scenario.path + ".new"
            with open(tmp, "w") as f:
                f.write('{"hubs": [')
            os.replace(tmp, self.scenario.path)
            p.wait_stderr("hubsim: " + self.scenario.path + ": ")
            self.scenario.hub("sim-1-3:1.0")["plugged"] = False
            self.scenario.write()
            p.wait_stdout("disconnected path=sim-1-3:1.0")
            self.assertEqual(len(lines(p, "disconnected")), 1)


if __name__ == "__main__":
    unittest.main()

"""Availability and Home Assistant discovery end to end: the real binary with simulated hubs, a
real mosquitto, and what the broker holds read back with mosquitto_sub."""

import json
import signal
import tempfile
import time
import unittest

import harness
from harness import Mosquitto, SharedBroker, wait_for
from hubs import HUBSIM, PublishCase, channel, hub

try:
    import jinja2  # the template language Home Assistant evaluates value templates in
except ImportError:  # pragma: no cover - only the value checks need it
    jinja2 = None


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def two_hubs(plugged=True):
    return [
        hub("sim-a", "720052", 700002, name="Clima", plugged=plugged,
            channels=[channel("Temperature", "°C", 23.5, symbol="T", digits=1),
                      channel("Humidity", "%", 45.0, symbol="RH", digits=0)]),
        hub("sim-b", "720053", 700003, name="Meter",
            channels=[channel("Voltage", "V", 230.125, symbol="U", digits=3)]),
    ]


# Home Assistant's rules for the classes the program sends (homeassistant/components/sensor/
# const.py: DEVICE_CLASS_UNITS and DEVICE_CLASS_STATE_CLASSES), against which every config is
# checked: a unit outside its class's units, or a state class the class does not take, makes
# Home Assistant refuse the entity or its statistics.
MU = "\u03bc"
HA_CLASS_UNITS = {
    "absolute_humidity": {"g/m³", "mg/m³"},
    "apparent_power": {"mVA", "VA", "kVA"},
    "area": {"m²", "cm²", "km²", "mm²", "in²", "ft²", "yd²", "mi²", "ac", "ha"},
    "blood_glucose_concentration": {"mg/dL", "mmol/L"},
    "conductivity": {"S/cm", "mS/cm", MU + "S/cm"},
    "current": {MU + "A", "mA", "A"},
    "data_rate": {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "B/s", "kB/s", "MB/s", "GB/s", "KiB/s",
                  "MiB/s", "GiB/s"},
    "data_size": {"bit", "kbit", "Mbit", "Gbit", "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB",
                  "YB", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"},
    "distance": {"mm", "cm", "m", "km", "in", "ft", "yd", "mi", "nmi"},
    "duration": {"d", "h", "min", "s", "ms", MU + "s"},
    "energy": {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal",
               "Mcal", "Gcal"},
    "energy_distance": {"kWh/100km", "Wh/km", "mi/kWh", "km/kWh"},
    "frequency": {"mHz", "Hz", "kHz", "MHz", "GHz"},
    "humidity": {"%"},
    "illuminance": {"lx"},
    "irradiance": {"W/m²", "BTU/(h⋅ft²)"},
    "power": {"mW", "W", "kW", "MW", "GW", "TW"},
    "pressure": {"mPa", "Pa", "hPa", "kPa", "bar", "cbar", "mbar", "mmHg", "inHg", "inH₂O", "psi"},
    "reactive_energy": {"varh", "kvarh"},
    "reactive_power": {"mvar", "var", "kvar"},
    "signal_strength": {"dB", "dBm"},
    "sound_pressure": {"dB", "dBA"},
    "speed": {"ft/s", "in/s", "m/min", "m/s", "km/h", "kn", "mph", "mm/s", "Beaufort", "in/d",
              "in/h", "mm/d", "mm/h"},
    "temperature": {"°C", "°F", "K"},
    "voltage": {MU + "V", "mV", "V", "kV", "MV"},
    "volume_flow_rate": {"m³/h", "m³/min", "m³/s", "ft³/min", "L/h", "L/min", "L/s", "gal/h",
                         "gal/min", "gal/d", "mL/s"},
    "weight": {MU + "g", "mg", "g", "kg", "oz", "lb", "st"},
}
HA_COUNTERS = {"energy", "reactive_energy"}  # total or total_increasing only
ALL_STATE_CLASSES = {"area", "data_size", "distance", "duration", "weight"}  # any state class

# What the sensors write (both spellings of micro among them) and the class each must get:
# every unit of the program's table, and units that must get none.
UNITS = [(u, cls) for cls, units in HA_CLASS_UNITS.items() for u in sorted(units)
         if cls not in ("humidity", "signal_strength", "sound_pressure")
         and u not in ("mm", "cm", "in", "mg/m³", "in/d", "in/h", "mm/d", "mm/h")]
UNITS += [("dBm", "signal_strength"), ("dBA", "sound_pressure"), ("\u00b5A", "current"),
          ("\u00b5V", "voltage"), ("\u00b5S/cm", "conductivity"), ("\u00b5g", "weight"),
          ("\u00b5s", "duration"), ("%RH", "humidity"), ("% RH", "humidity"),
          ("%rH", "humidity"), ("ppm", None), ("dB", None), ("m³", None), ("\u00b5g/m³", None),
          ("mm", None), ("°", None)]


# The value each channel's entity must show, by unique id.
VALUES = {"zarn_700002_1": "23.5", "zarn_700002_2": "45", "zarn_700003_1": "230.125"}


class AnnounceTest(SharedBroker, PublishCase):
    def setUp(self):
        super().setUp()
        # Retained messages outlive a test: each test has topics of its own.
        self.tag = f"t{time.monotonic_ns()}"

    @staticmethod
    def pairs(s):
        return [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in s.lines()]

    def wait_pair(self, s, topic, payload, count=1, timeout=20):
        wait_for(lambda: self.pairs(s).count((topic, payload)) >= count, timeout,
                 what=f"{count}x {topic} {payload}")

    def configs(self, s, prefix):
        # An empty config is Home Assistant's deletion of it.
        return [(t, json.loads(p)) for t, p in self.pairs(s)
                if t.startswith(prefix + "/sensor/") and t.endswith("/config")
                and p not in ("", "(null)")]

    def test_birth_will_and_sensor_availability(self):
        gw = f"{self.tag}/gw"
        s = self.sub([f"{gw}/#", gw])
        hubs = [hub("sim-a", "720052", 700002)]
        p = self.publish(hubs, ["--sensor", "720052+200ms", "--status-topic", gw])
        self.wait_pair(s, gw, "online")
        self.wait_pair(s, f"{gw}/700002", "online")

        # Unplugged and back: the sensor goes offline and comes online again.
        self.scenario.write([hub("sim-a", "720052", 700002, plugged=False)])
        self.wait_pair(s, f"{gw}/700002", "offline")
        self.scenario.write(hubs)
        self.wait_pair(s, f"{gw}/700002", "online", count=2)

        # Killed without a goodbye: the broker publishes the will.
        p.signal(signal.SIGKILL)
        p.wait(15)
        self.wait_pair(s, gw, "offline")

        # Started again: the birth message, and the sensor online once more.
        p = self.publish(hubs, ["--sensor", "720052+200ms", "--status-topic", gw],
                         scenario=self.scenario)
        self.wait_pair(s, gw, "online", count=2)
        self.wait_pair(s, f"{gw}/700002", "online", count=3)

        # A normal end says offline for the sensor, then for the program, and the broker keeps
        # both for whoever asks later.
        self.interrupt(p)
        self.wait_pair(s, gw, "offline", count=2)
        late = self.sub([f"{gw}/#", gw])
        self.wait_pair(late, gw, "offline")
        self.wait_pair(late, f"{gw}/700002", "offline")
        seen = [pair for pair in self.pairs(s) if pair[0] in (gw, f"{gw}/700002")]
        self.assertEqual(seen[-2:], [(f"{gw}/700002", "offline"), (gw, "offline")], seen)

    def test_stop_signals_end_as_an_interrupt_does(self):
        # `docker stop` and `kill` send SIGTERM, a closed SSH session SIGHUP: each ends the
        # program normally, so every sensor says offline before the program does.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                gw = f"{self.tag}-{sig.name}/gw"
                s = self.sub([f"{gw}/#", gw])
                p = self.publish([hub("sim-a", "720052", 700002)],
                                 ["--sensor", "720052+200ms", "--status-topic", gw])
                self.wait_pair(s, f"{gw}/700002", "online")
                p.signal(sig)
                self.assertEqual(p.wait(15), 0, p.stderr())
                self.wait_pair(s, gw, "offline")
                seen = [pair for pair in self.pairs(s) if pair[0] in (gw, f"{gw}/700002")]
                self.assertEqual(seen[-2:], [(f"{gw}/700002", "offline"), (gw, "offline")], seen)

    def check_discovery(self, args, state_topics, one_channel_payloads=False):
        prefix = f"{self.tag}-ha"
        gw = f"{self.tag}/gw"
        s = self.sub([f"{prefix}/#", "#"])
        p = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix,
                                      "--status-topic", gw, *args])
        wait_for(lambda: len(self.configs(s, prefix)) >= 3, what="three discovery configs")
        configs = dict(self.configs(s, prefix))
        self.assertEqual(sorted(configs), [f"{prefix}/sensor/{uid}/config" for uid in VALUES])
        by_id = {c["unique_id"]: c for c in configs.values()}

        temp, humid, volt = by_id["zarn_700002_1"], by_id["zarn_700002_2"], by_id["zarn_700003_1"]
        for config, name, unit, cls, places in (
                (temp, "Temperature", "°C", "temperature", 1),
                (humid, "Humidity", "%", "humidity", 0),
                (volt, "Voltage", "V", "voltage", 3)):
            self.assertEqual(config["name"], name)
            self.assertEqual(config["unit_of_measurement"], unit)
            self.assertEqual(config["device_class"], cls)
            self.assertEqual(config["state_class"], "measurement")
            self.assertEqual(config["suggested_display_precision"], places)
            self.assertEqual(config["expire_after"], 10)
            self.assertEqual(config["availability_mode"], "all")
        self.assertEqual(temp["availability"], [{"topic": gw}, {"topic": f"{gw}/700002"}])
        self.assertEqual(volt["availability"], [{"topic": gw}, {"topic": f"{gw}/700003"}])
        self.assertEqual(temp["device"], humid["device"])
        gw_id = "zarn_gateway_" + gw.replace("/", "_")
        self.assertEqual(temp["device"], {
            "identifiers": ["zarn_700002"], "name": "Clima 700002", "manufacturer": "Zarn Sensors",
            "model": "Clima", "sw_version": temp["device"]["sw_version"],
            "serial_number": "700002", "via_device": gw_id})
        self.assertEqual(volt["device"]["name"], "Meter 700003")
        self.assertEqual(volt["device"]["via_device"], gw_id)
        version = harness.run([harness.ZARN_MQTT, "--version"]).stdout.decode().split()[2]
        for config in by_id.values():
            self.assertEqual(config["origin"], {"name": "zarn-mqtt", "sw_version": version})

        # The program's own device, through which the sensors' devices are reached, with its
        # connection as an entity that follows the status topic.
        gateway = [json.loads(p) for t, p in self.pairs(s)
                   if t == f"{prefix}/binary_sensor/{gw_id}/config"]
        self.assertEqual(len(gateway), 1, self.pairs(s))
        self.assertEqual(gateway[0], {
            "name": "Connection", "unique_id": gw_id, "state_topic": gw, "payload_on": "online",
            "payload_off": "offline", "device_class": "connectivity",
            "entity_category": "diagnostic",
            "device": {"identifiers": [gw_id], "name": f"zarn-mqtt {gw}", "model": "zarn-mqtt",
                       "sw_version": version},
            "origin": {"name": "zarn-mqtt", "sw_version": version}})
        self.assertIn((gw, "online"), self.pairs(s))
        self.assertEqual({uid: c["state_topic"] for uid, c in by_id.items()}, state_topics)

        # Each value template, evaluated on what actually arrives on its state topic, gives
        # that channel's value.
        wait_for(lambda: all(sum(t == topic for t, _ in self.pairs(s)) >= 3
                             for topic in state_topics.values()), what="readings")
        if jinja2 is not None:
            for uid, config in by_id.items():
                template = jinja2.Environment().from_string(config["value_template"])
                got = {template.render(value_json=json.loads(payload))
                       for topic, payload in self.pairs(s) if topic == config["state_topic"]}
                if one_channel_payloads:
                    got.discard("")  # the other channels' payloads on a shared topic
                self.assertEqual(got, {VALUES[uid]}, (uid, config["value_template"]))
        self.interrupt(p)
        return s, prefix

    def test_discovery_with_the_default_templates(self):
        self.check_discovery([], {"zarn_700002_1": "VEQ-ZarnSensor/700002",
                                  "zarn_700002_2": "VEQ-ZarnSensor/700002",
                                  "zarn_700003_1": "VEQ-ZarnSensor/700003"})

    def test_discovery_with_value_as_json(self):
        self.check_discovery(["--value-as-json"], {"zarn_700002_1": "VEQ-ZarnSensor/700002",
                                                   "zarn_700002_2": "VEQ-ZarnSensor/700002",
                                                   "zarn_700003_1": "VEQ-ZarnSensor/700003"})

    def test_discovery_with_a_message_per_channel(self):
        topic = self.tag + "/{{.Serial}}/{{.Ch.Number}}"
        self.check_discovery(["--msg-per-channel", "--topic-template", topic],
                             {"zarn_700002_1": f"{self.tag}/700002/1",
                              "zarn_700002_2": f"{self.tag}/700002/2",
                              "zarn_700003_1": f"{self.tag}/700003/1"})

    def test_discovery_with_one_json_channel_per_message_on_a_shared_topic(self):
        self.check_discovery(["--msg-per-channel", "--value-as-json"],
                             {"zarn_700002_1": "VEQ-ZarnSensor/700002",
                              "zarn_700002_2": "VEQ-ZarnSensor/700002",
                              "zarn_700003_1": "VEQ-ZarnSensor/700003"},
                             one_channel_payloads=True)

    def test_every_unit_of_the_table_gets_its_class_as_home_assistant_defines_it(self):
        prefix = f"{self.tag}-ha"
        hubs = []
        for n, start in enumerate(range(0, len(UNITS), 8)):
            chunk = UNITS[start:start + 8]
            hubs.append(hub(f"sim-u{n}", str(720100 + n), 700100 + n, name="Units",
                            channels=[channel(f"C{k}", unit, 1.0)
                                      for k, (unit, _) in enumerate(chunk)]))
        s = self.sub([f"{prefix}/#"])
        p = self.publish(hubs, ["--all", "--ha-discovery", "--ha-prefix", prefix])
        wait_for(lambda: len(self.configs(s, prefix)) >= len(UNITS), timeout=30,
                 what=f"{len(UNITS)} discovery configs")
        configs = {c["unique_id"]: c for _, c in self.configs(s, prefix)}
        for n, start in enumerate(range(0, len(UNITS), 8)):
            for k, (unit, cls) in enumerate(UNITS[start:start + 8]):
                config = configs[f"zarn_{700100 + n}_{k + 1}"]
                with self.subTest(unit=unit):
                    self.assertEqual(config.get("device_class"), cls, config)
                    state_class = config["state_class"]
                    if cls is None:
                        self.assertEqual(config["unit_of_measurement"], unit)
                        self.assertEqual(state_class, "measurement")
                        continue
                    self.assertIn(config["unit_of_measurement"], HA_CLASS_UNITS[cls])
                    if cls in HA_COUNTERS:
                        self.assertEqual(state_class, "total_increasing")
                    else:
                        self.assertEqual(state_class, "measurement")
        self.interrupt(p)

    def test_home_assistant_back_gets_the_states_and_a_deleted_device_stays_deleted(self):
        prefix = f"{self.tag}-ha"
        gw = f"{self.tag}/gw"
        s = self.sub([f"{prefix}/#", f"{gw}/#", gw])
        p = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix,
                                      "--status-topic", gw])
        wait_for(lambda: len(self.configs(s, prefix)) >= 3, what="three discovery configs")
        self.wait_pair(s, f"{gw}/700003", "online")

        # The meter is unplugged for good, and the user deletes its device in Home Assistant,
        # which clears its config.
        self.scenario.write(two_hubs()[:1] + [hub("sim-b", "720053", 700003, plugged=False)])
        self.wait_pair(s, f"{gw}/700003", "offline")
        meter = f"{prefix}/sensor/zarn_700003_1/config"
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t", meter,
                     "-r", "-n"])

        # Home Assistant restarts: it gets the states again, and no config.
        configs_before = len(self.configs(s, prefix))
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                     f"{prefix}/status", "-m", "online"])
        self.wait_pair(s, gw, "online", count=2)
        self.wait_pair(s, f"{gw}/700003", "offline", count=2)
        # Anything else on the status topic is no reason.
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                     f"{prefix}/status", "-m", "offline"])
        time.sleep(1)
        self.assertEqual(len(self.configs(s, prefix)), configs_before)
        self.assertEqual(self.pairs(s).count((gw, "online")), 2)

        # What the broker keeps: the plugged sensor's configs, none for the deleted one.
        late = self.sub([f"{prefix}/#"])
        wait_for(lambda: len(self.configs(late, prefix)) >= 2, what="the retained configs")
        time.sleep(0.5)
        self.assertEqual(sorted(t for t, _ in self.configs(late, prefix)),
                         [f"{prefix}/sensor/zarn_700002_1/config",
                          f"{prefix}/sensor/zarn_700002_2/config"])
        self.interrupt(p)

    def test_a_topic_that_changes_with_every_reading_is_warned_about_once(self):
        prefix = f"{self.tag}-ha"
        topic = self.tag + "/{{.Serial}}/{{.Counter}}"
        p = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix,
                                      "--topic-template", topic])
        warning = ("--ha-discovery: the topic template gives each reading a topic of its own "
                   "(from the counter, the time or the flags), but Home Assistant keeps reading "
                   "the topic of the sensor's first reading")
        wait_for(lambda: p.stderr().decode().count(warning) >= 2, what="a warning per sensor")
        # Unplugged and back: no second warning.
        self.scenario.write([hub("sim-a", "720052", 700002, plugged=False), two_hubs()[1]])
        time.sleep(1.5)
        self.scenario.write(two_hubs())
        time.sleep(1.5)
        self.interrupt(p)
        lines = [line for line in p.stderr().decode().splitlines() if warning in line]
        self.assertEqual(sorted(lines), [f"700002: {warning}", f"700003: {warning}"])

        # A topic fixed for the sensor gets no warning.
        q = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix,
                                      "--topic-template", self.tag + "/{{.Serial}}/{{.Name}}"])
        s = self.sub([f"{self.tag}/#"])
        wait_for(lambda: len(self.pairs(s)) >= 4, what="readings")
        self.interrupt(q)
        self.assertNotIn(warning, q.stderr().decode())

    def test_anything_else_on_home_assistants_status_topic_costs_nothing(self):
        prefix = f"{self.tag}-ha"
        gw = f"{self.tag}/gw"
        s = self.sub([gw])
        p = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix,
                                      "--status-topic", gw])
        self.wait_pair(s, gw, "online")
        # Any client may publish there: 64 MB go unread rather than held.
        with tempfile.NamedTemporaryFile() as big:
            big.truncate(64 << 20)
            big.flush()
            harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                         f"{prefix}/status", "-f", big.name], timeout=60)
        # A flood of "online" gets the states one repetition at a time, not once each.
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                     f"{prefix}/status", "-l"], input=b"online\n" * 2000, timeout=60)
        self.wait_pair(s, gw, "online", count=2)
        time.sleep(2)
        self.assertLess(peak_rss_mb(p.pid), 40)
        repetitions = self.pairs(s).count((gw, "online"))
        self.assertLess(repetitions, 1000)
        self.interrupt(p)

    def test_a_broker_restarted_without_its_store_is_told_everything_again(self):
        gw = f"{self.tag}/gw"
        prefix = f"{self.tag}-ha"
        gateway = f"{prefix}/binary_sensor/zarn_gateway_{self.tag}_gw/config"
        with Mosquitto() as broker:
            p = self.publish(two_hubs() + [hub("sim-c", "720054", 700004, name="Gone")],
                             ["--all", "--ha-discovery", "--ha-prefix", prefix,
                              "--status-topic", gw], broker=broker)
            s1 = self.sub([f"{gw}/#", gw], broker=broker)
            self.wait_pair(s1, f"{gw}/700004", "online")
            self.scenario.write(two_hubs())  # the third one is unplugged
            self.wait_pair(s1, f"{gw}/700004", "offline")
            broker.stop()
            time.sleep(1)
            broker.start()
            s2 = self.sub([f"{gw}/#", gw, f"{prefix}/#"], broker=broker)
            # All of it retained again, without the program being restarted: the states of
            # every sensor, the configs of the program and of the sensors plugged in.
            wait_for(lambda: len(self.configs(s2, prefix)) >= 3, timeout=30,
                     what="configs after the broker came back")
            for topic in (gw, f"{gw}/700002", f"{gw}/700003"):
                self.wait_pair(s2, topic, "online")
            self.wait_pair(s2, f"{gw}/700004", "offline")
            self.assertTrue(any(t == gateway for t, _ in self.pairs(s2)), self.pairs(s2))
            self.assertEqual(sorted(c["unique_id"] for _, c in self.configs(s2, prefix)),
                             sorted(VALUES))
            self.interrupt(p)

    def test_settings_that_cannot_work_end_before_connecting(self):
        for args, error in (
                (["--ha-discovery", "--value-template", "{{.Serial}}"],
                 "--ha-discovery cannot tell Home Assistant where the values are"),
                (["--status-topic", "gw/#"], '--status-topic "gw/#": '),
                (["--ha-discovery", "--ha-prefix", "ha/+"], '--ha-prefix "ha/+": '),
                (["--ha-discovery", "--status-topic", "homeassistant/status"],
                 '--status-topic "homeassistant/status" is Home Assistant\'s own status topic '
                 'with --ha-prefix "homeassistant"'),
                (["--ha-discovery", "--ha-prefix", "ha", "--status-topic", "ha/status"],
                 '--status-topic "ha/status" is Home Assistant\'s own status topic')):
            with self.subTest(args=args):
                r = harness.run([harness.ZARN_MQTT, "--broker", "127.0.0.1:1", "publish", "-a",
                                 *args], env={"LD_PRELOAD": HUBSIM})
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.decode().startswith(error), r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Availability and Home Assistant discovery end to end: the real binary with simulated hubs, a
real mosquitto, and what the broker holds read back with mosquitto_sub."""

import json
import signal
import time
import unittest

import harness
from harness import Mosquitto, SharedBroker, wait_for
from hubs import HUBSIM, PublishCase, channel, hub

try:
    import jinja2  # the template language Home Assistant evaluates value templates in
except ImportError:  # pragma: no cover - only the value checks need it
    jinja2 = None


def two_hubs(plugged=True):
    return [
        hub("sim-a", "720052", 700002, name="Clima", plugged=plugged,
            channels=[channel("Temperature", "°C", 23.5, symbol="T", digits=1),
                      channel("Humidity", "%", 45.0, symbol="RH", digits=0)]),
        hub("sim-b", "720053", 700003, name="Meter",
            channels=[channel("Voltage", "V", 230.125, symbol="U", digits=3)]),
    ]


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
        return [(t, json.loads(p)) for t, p in self.pairs(s)
                if t.startswith(prefix + "/sensor/") and t.endswith("/config")]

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
        self.assertEqual(temp["device"], {
            "identifiers": ["zarn_700002"], "name": "Clima 700002", "model": "Clima",
            "sw_version": temp["device"]["sw_version"], "serial_number": "700002"})
        self.assertEqual(volt["device"]["name"], "Meter 700003")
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

    def test_configs_are_sent_again_when_home_assistant_comes_back(self):
        prefix = f"{self.tag}-ha"
        s = self.sub([f"{prefix}/#"])
        p = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix])
        wait_for(lambda: len(self.configs(s, prefix)) >= 3, what="three discovery configs")
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                     f"{prefix}/status", "-m", "online"])
        wait_for(lambda: len(self.configs(s, prefix)) >= 6, what="the configs again")
        # Anything else on the status topic is no reason.
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", self.broker.port, "-t",
                     f"{prefix}/status", "-m", "offline"])
        time.sleep(1)
        self.assertEqual(len(self.configs(s, prefix)), 6)
        self.interrupt(p)

    def test_a_broker_restarted_without_its_store_is_told_everything_again(self):
        gw = f"{self.tag}/gw"
        prefix = f"{self.tag}-ha"
        with Mosquitto() as broker:
            p = self.publish(two_hubs(), ["--all", "--ha-discovery", "--ha-prefix", prefix,
                                          "--status-topic", gw], broker=broker)
            s1 = self.sub([f"{gw}/#", gw], broker=broker)
            self.wait_pair(s1, f"{gw}/700003", "online")
            broker.stop()
            time.sleep(1)
            broker.start()
            s2 = self.sub([f"{gw}/#", gw, f"{prefix}/#"], broker=broker)
            # All of it retained again, without the program being restarted.
            wait_for(lambda: len(self.configs(s2, prefix)) >= 3, timeout=30,
                     what="configs after the broker came back")
            for topic in (gw, f"{gw}/700002", f"{gw}/700003"):
                self.wait_pair(s2, topic, "online")
            self.interrupt(p)

    def test_settings_that_cannot_work_end_before_connecting(self):
        for args, error in (
                (["--ha-discovery", "--value-template", "{{.Serial}}"],
                 "--ha-discovery cannot tell Home Assistant where the values are"),
                (["--status-topic", "gw/#"], '--status-topic "gw/#": '),
                (["--ha-discovery", "--ha-prefix", "ha/+"], '--ha-prefix "ha/+": ')):
            with self.subTest(args=args):
                r = harness.run([harness.ZARN_MQTT, "--broker", "127.0.0.1:1", "publish", "-a",
                                 *args], env={"LD_PRELOAD": HUBSIM})
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.decode().startswith(error), r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

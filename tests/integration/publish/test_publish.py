"""The publish command end to end: the real binary with the simulated hubs preloaded, a real
mosquitto, and what arrives read with mosquitto_sub."""

import json
import re
import time
import unittest

from harness import Mosquitto, MosquittoSub, SharedBroker, wait_for
from hubs import PublishCase, channel, hub

TIME_RE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"


class PublishTest(SharedBroker, PublishCase):
    def messages(self, s, prefix):
        return [line[len(prefix) + 1:] if " " in line else ""
                for line in s.lines() if line.startswith(prefix + " ")]

    def wait_messages(self, s, prefix, n, timeout=20):
        return wait_for(lambda: len(self.messages(s, prefix)) >= n and self.messages(s, prefix),
                        timeout, what=f"{n} messages on {prefix}")

    def test_default_topic_and_payload(self):
        s = self.sub("VEQ-ZarnSensor/#")
        p = self.publish([hub("sim-a", "720052", 700002)], ["--sensor", "720052"])
        msgs = self.wait_messages(s, "VEQ-ZarnSensor/700002", 2)
        m = re.fullmatch(r'\{"serial":700002,"name":"T9","time":"(' + TIME_RE + r')",'
                         r'"values":\[\{"channel":1,"name":"Temperature","unit":"°C",'
                         r'"value":23\.75\}\]\}', msgs[0])
        self.assertIsNotNone(m, msgs[0])
        # Time stamps fall on tenths of the 1 s interval.
        self.assertLessEqual(len(m.group(2) or ".0"), 2, m.group(1))
        self.interrupt(p)
        self.assertTrue(p.stderr().endswith(b"\n"))

    def test_value_as_json_and_help_example_topic(self):
        s = self.sub("Sensor/#")
        p = self.publish([hub("sim-a", "720052", 700002)],
                         ["--sensor", "720052+300ms", "--value-as-json",
                          "--topic-template", "Sensor/{{.Serial}}/{{.Name}}"])
        msgs = self.wait_messages(s, "Sensor/700002/T9", 2)
        doc = json.loads(msgs[-1])
        self.assertEqual(list(doc), ["serial", "name", "time", "cnt", "flags", "values"])
        self.assertEqual(doc["values"], [{"channel": 1, "name": "Temperature", "symbol": "T",
                                          "unit": "°C", "value": 23.75, "fmt": "%0.2f"}])
        self.assertRegex(doc["time"], TIME_RE)
        self.interrupt(p)

    def test_help_example_custom_value_template(self):
        s = self.sub("VEQ-ZarnSensor/#")
        tmpl = ('time: {{.Time.Format "02 Jan 06 15:04 MST"}}{{printf "\\n"}}'
                '{{range .Values}}{{printf "channel %d: %f\\n" .Number .Value}}{{end}}')
        p = self.publish([hub("sim-a", "720052", 700002,
                              channels=[channel("A", "V", 1.5), channel("B", "V", -2)])],
                         ["--sensor", "720052+300ms", "--value-template", tmpl])
        self.wait_messages(s, "VEQ-ZarnSensor/700002", 1)
        out = s.stdout().decode()
        self.assertRegex(out, r"VEQ-ZarnSensor/700002 time: \d\d [A-Z][a-z]{2} \d\d \d\d:\d\d \S+\n"
                              r"channel 1: 1\.500000\nchannel 2: -2\.000000\n")
        self.interrupt(p)

    def test_message_per_channel_with_echo(self):
        s = self.sub("T9/#")
        chans = [channel("A", "V", 1.0), channel("B", "V", 2.0), channel("C", "V", 3.0)]
        p = self.publish([hub("sim-a", "720052", 700002, channels=chans)],
                         ["--sensor", "720052+300ms", "--msg-per-channel",
                          "--topic-template", "{{.Name}}/SN{{.Serial}}/Ch{{.Ch.Number}}",
                          "--value-template",
                          '{"time":"{{js .Time.UTC}}","value":{{.Ch.Value}}}'],
                         global_args=["-v"])
        for n in (1, 2, 3):
            msgs = self.wait_messages(s, f"T9/SN700002/Ch{n}", 2)
            self.assertRegex(msgs[0], r'\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? '
                                      r'\+0000 UTC","value":' + str(n) + r'\}')
        out = p.wait_stdout("------").decode()
        blocks = [b for b in out.split("------\n") if b]
        self.assertTrue(all(b.startswith("topic: 'T9/SN700002/Ch3'\n") for b in blocks), out)
        self.interrupt(p)

    def test_echo_forms(self):
        cases = [
            # (global options, publish options, pattern of one echo block)
            ([], [], r"------\ntopic: 'VEQ-ZarnSensor/700002'\nvalue: '\{\"serial\":700002.*\}'\n"),
            (["--json"], [], r'\{"topic":"VEQ-ZarnSensor/700002","value":\{"serial":700002.*\}\}\n'),
            (["--json"], ["--value-template", "v={{.Serial}}"],
             r"------\ntopic: 'VEQ-ZarnSensor/700002'\nvalue: 'v=700002'\n"),
            (["--json"], ["--value-as-json"],
             r'\{"topic":"VEQ-ZarnSensor/700002","value":\{"serial":700002,.*"cnt":\d+,.*\}\}\n'),
        ]
        for global_args, args, pattern in cases:
            with self.subTest(global_args=global_args, args=args):
                p = self.publish([hub("sim-a", "720052", 700002)],
                                 ["--sensor", "720052+300ms", *args],
                                 global_args=["-v", *global_args])
                wait_for(lambda: re.search(pattern, p.stdout().decode()), 20,
                         what=f"echo matching {pattern}")
                self.interrupt(p)

    def test_interval_adjustment_and_zero_interval(self):
        s = self.sub("VEQ-ZarnSensor/#")
        p = self.publish([hub("sim-a", "720052", 700002, conv=250, pause=1000),
                          hub("sim-b", "720053", 700003)],
                         ["--sensor", "720052", "--sensor", "720053+0"])
        p.wait_stderr("parameter 'interval=1s' too small, adjusting it to 1.3s\n")
        p.wait_stderr("parameter 'interval=0s' too small, adjusting it to 100ms\n")
        self.wait_messages(s, "VEQ-ZarnSensor/700003", 5)
        self.interrupt(p)

    def test_filters_select_only_the_named_hubs(self):
        hubs = [hub("sim-a", "720052", 700002), hub("sim-b", "720053", 700003),
                hub("sim-c", "720054", 700004)]
        cases = [
            (["--all", "--sensor", "720052+200ms"], {"700002"}),
            (["--sensor", "sim-b+200ms"], {"700003"}),
            (["--all"], {"700002", "700003", "700004"}),
            # A mistyped option skips that sensor; it must not widen the selection.
            (["--sensor", "720052+10x", "--sensor", "720054+200ms"], {"700004"}),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                s = self.sub("VEQ-ZarnSensor/#")
                p = self.publish(hubs, args)
                for serial in want:
                    self.wait_messages(s, f"VEQ-ZarnSensor/{serial}", 1)
                time.sleep(1.5)  # long enough for a wrongly admitted hub to publish too
                seen = {line.split(" ")[0].split("/")[1] for line in s.lines()
                        if line.startswith("VEQ-ZarnSensor/")}
                self.assertEqual(seen, want)
                self.interrupt(p)
                s.stop()

    def test_no_sensor_left_is_an_error(self):
        p = self.publish([hub("sim-a", "720052", 700002)], ["--sensor", "720052+10x"])
        self.assertEqual(p.wait(15), 1)
        self.assertEqual(p.stderr().decode(),
                         "720052+10x: parsing \"10x\": invalid syntax, skipping sensor\n"
                         "no sensors specified\n")

    def test_two_hubs_publish_at_their_own_rates(self):
        s = self.sub("VEQ-ZarnSensor/#")
        p = self.publish([hub("sim-a", "720052", 700002), hub("sim-b", "720053", 700003)],
                         ["--sensor", "720052+200ms", "--sensor", "720053+1s"])
        self.wait_messages(s, "VEQ-ZarnSensor/700003", 1)
        time.sleep(3)
        fast = len(self.messages(s, "VEQ-ZarnSensor/700002"))
        slow = len(self.messages(s, "VEQ-ZarnSensor/700003"))
        self.assertGreater(fast, 2.5 * slow, (fast, slow))
        self.interrupt(p)

    def test_unplug_and_replug(self):
        s = self.sub("VEQ-ZarnSensor/#")
        hubs = [hub("sim-a", "720052", 700002)]
        p = self.publish(hubs, ["--sensor", "720052+200ms"])
        self.wait_messages(s, "VEQ-ZarnSensor/700002", 2)
        self.scenario.write([hub("sim-a", "720052", 700002, plugged=False)])
        p.wait_stderr("720052: disconnected\n")
        before = len(self.messages(s, "VEQ-ZarnSensor/700002"))
        self.scenario.write(hubs)
        self.wait_messages(s, "VEQ-ZarnSensor/700002", before + 3)
        self.interrupt(p)
        self.assertEqual(p.stderr().decode().count("720052: disconnected"), 1, p.stderr())

    def test_unplug_is_seen_long_before_the_next_measurement(self):
        # A hub that keeps sending reports nobody asked for, measured once every two minutes:
        # its unplug is reported within the wait's bound all the same, and the reports never
        # stand in for an answer.
        s = self.sub("VEQ-ZarnSensor/#")
        faults = [{"kind": "unsolicited", "every_ms": 50}]
        p = self.publish([hub("sim-a", "720052", 700002, faults=faults)],
                         ["--sensor", "720052+2m"], global_args=["-vvvv"])
        self.wait_messages(s, "VEQ-ZarnSensor/700002", 1)
        p.wait_stderr("[720052] unclaimed report dropped: [1 32 1 85 ")
        self.scenario.write([hub("sim-a", "720052", 700002, faults=faults, plugged=False)])
        p.wait_stderr("720052: disconnected\n")
        self.interrupt(p)

    def test_identification_failure_is_retried_silently(self):
        s = self.sub("VEQ-ZarnSensor/#")
        faults = [{"kind": "no_answer", "cmd": 1, "count": 2}]
        p = self.publish([hub("sim-a", "720052", 700002, faults=faults)],
                         ["--sensor", "720052+200ms"])
        self.wait_messages(s, "VEQ-ZarnSensor/700002", 2)
        self.interrupt(p)
        self.assertEqual(p.stderr(), b"\n")

    def test_template_execution_error_names_the_hub(self):
        p = self.publish([hub("sim-a", "720052", 700002)],
                         ["--sensor", "720052+200ms", "--topic-template", "{{.Ch.Number}}"])
        p.wait_stderr("720052: template: topic:1:")
        self.interrupt(p)

    def test_template_parse_error_ends_before_connecting(self):
        p = self.publish([hub("sim-a", "720052", 700002)],
                         ["--sensor", "720052", "--topic-template", "{{.Serial"],
                         broker="127.0.0.1:1")
        self.assertEqual(p.wait(15), 1)
        self.assertRegex(p.stderr().decode(), r"^template: topic:1:")

    def test_verbose_twice_echoes_the_templates_once_parsed(self):
        p = self.publish([hub("sim-a", "720052", 700002)],
                         ["--sensor", "720052", "--value-template", "{{.Serial"],
                         global_args=["-vv"], broker="127.0.0.1:1")
        self.assertEqual(p.wait(15), 1)
        self.assertNotIn(b"template: '", p.stderr())

        p = self.publish([hub("sim-a", "720052", 700002)],
                         ["--sensor", "720052+300ms", "--value-as-json"], global_args=["-vv"])
        p.wait_stderr("topic-template: 'VEQ-ZarnSensor/{{.Serial}}'\n")
        self.interrupt(p)
        self.assertNotIn(b"value-template:", p.stderr())

    def test_readings_resume_after_broker_restart(self):
        with Mosquitto() as broker:
            p = self.publish([hub("sim-a", "720052", 700002)], ["--sensor", "720052+200ms"],
                             broker=f"127.0.0.1:{broker.port}")
            s1 = MosquittoSub(broker.port, ["VEQ-ZarnSensor/#"])
            self.procs.append(s1)
            wait_for(lambda: any(l.startswith("VEQ-ZarnSensor/700002") for l in s1.lines()))
            broker.stop()
            time.sleep(2)
            broker.start()
            s2 = MosquittoSub(broker.port, ["VEQ-ZarnSensor/#"])
            self.procs.append(s2)
            wait_for(lambda: sum(l.startswith("VEQ-ZarnSensor/700002") for l in s2.lines()) >= 2,
                     timeout=30, what="readings after the broker came back")
            self.interrupt(p)


if __name__ == "__main__":
    unittest.main(verbosity=2)

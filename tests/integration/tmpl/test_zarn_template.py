"""The template preview tool, end to end: outputs, exit statuses, the record file and TZ."""

import json
import os
import re
import subprocess
import unittest

import harness

TOOL = os.path.join(harness.BUILD_DIR, "tools", "zarn-template", "zarn-template")

RECORD = {
    "serial": 700002,
    "name": "T9",
    "time": "2023-12-22T13:05:46.3+01:00",
    "cnt": 5,
    "flags": "0001 (ConversionActive)",
    "values": [
        {"channel": 1, "name": "Temperature", "unit": "°C", "value": 23.7583},
        {"channel": 2, "name": "Humidity", "unit": "%", "value": 41.5, "fmt": "%0.2e"},
    ],
}


def tool(*args, record=None, tz="UTC", raw=None):
    env = dict(os.environ, TZ=tz)
    if tz is None:
        del env["TZ"]
    data = raw if raw is not None else (json.dumps(record).encode() if record is not None else None)
    if data is not None:
        args = ("--record", "-") + args
    p = subprocess.run([TOOL, *args], input=data, capture_output=True, env=env, timeout=30)
    return p.returncode, p.stdout, p.stderr.decode()


class ZarnTemplateTest(unittest.TestCase):
    def test_default_templates_over_the_example_record(self):
        status, out, err = tool()
        self.assertEqual((status, err), (0, ""))
        topic, value = out.decode().split("\n")
        self.assertEqual(topic, "VEQ-ZarnSensor/700002")
        self.assertRegex(
            value,
            r'^\{"serial":700002,"name":"T9","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z",'
            r'"values":\[\{"channel":1,"name":"Temperature","unit":"°C","value":23\.7583\}\]\}$')

    def test_one_template_is_written_exactly(self):
        status, out, _ = tool("--value-template", "{{.Name}}", record=RECORD)
        self.assertEqual((status, out), (0, b"T9"))
        status, out, _ = tool("--topic-template", "a\n", record=RECORD)
        self.assertEqual((status, out), (0, b"a\n"))

    def test_both_templates_and_the_local_zone(self):
        status, out, _ = tool("--topic-template", "{{.Serial}}", "--value-template", "{{.Time}}|{{.Counter}}",
                              record=RECORD, tz="<+0530>-05:30")
        self.assertEqual(status, 0)
        self.assertEqual(out.decode(), "700002\n2023-12-22 17:35:46.3 +0530 +0530|5")
        status, out, _ = tool("--value-template", '{{.Time.Format "15:04 MST"}}', record=RECORD, tz="Europe/Berlin")
        if os.path.exists("/usr/share/zoneinfo/Europe/Berlin"):
            self.assertEqual(out, b"13:05 CET")

    def test_json_of_the_record_and_of_a_channel(self):
        rec = dict(RECORD)
        rec["values"] = [dict(RECORD["values"][0], value="NaN"), RECORD["values"][1]]
        status, out, _ = tool("--json", record=rec, tz="Europe/Berlin")
        self.assertEqual(status, 0)
        if os.path.exists("/usr/share/zoneinfo/Europe/Berlin"):
            self.assertEqual(
                out.decode(),
                '{"serial":700002,"name":"T9","time":"2023-12-22T13:05:46.3+01:00","cnt":5,'
                '"flags":"0001 (ConversionActive)","values":[{"channel":1,"name":"Temperature",'
                '"unit":"°C","value":null},{"channel":2,"name":"Humidity","unit":"%","value":41.5,'
                '"fmt":"%0.2e"}]}')
        rec["ch"] = 1
        status, out, _ = tool("--json", "--topic-template", "{{.Ch.Number}}", record=rec)
        self.assertEqual((status, out.decode()),
                         (0, '2\n{"channel":2,"name":"Humidity","unit":"%","value":41.5,"fmt":"%0.2e"}'))

    def test_per_channel_display_format(self):
        rec = dict(RECORD, ch=1)
        status, out, _ = tool("--value-template", "{{printf .Ch.Fmt .Ch.Value}}", record=rec)
        self.assertEqual((status, out), (0, b"4.15e+01"))

    def test_bytes_that_are_not_utf8_are_kept(self):
        raw = b'{"name":"a\xffb","values":[]}'
        status, out, _ = tool("--value-template", "{{.Name}}|{{js .Name}}", raw=raw)
        self.assertEqual((status, out), (0, b"a\xffb|a\xffb"))
        status, out, _ = tool("--json", raw=raw)
        self.assertIn(b'"name":"a\\ufffdb"', out)

    def test_parse_error(self):
        status, out, err = tool("--topic-template", "{{.Serial", record=RECORD)
        self.assertEqual((status, out, err), (1, b"", "template: topic:1: unclosed action\n"))

    def test_execution_error_keeps_what_was_rendered(self):
        status, out, err = tool("--topic-template", "ok", "--value-template", "ab{{.Ch.Number}}", record=RECORD)
        self.assertEqual(status, 1)
        self.assertEqual(out, b"ok\nab")
        self.assertEqual(err, 'template: value:1:7: executing "value" at <.Ch.Number>: '
                              'nil pointer evaluating *main.jsonValue.Number\n')

    def test_type_names_are_those_of_the_main_package(self):
        status, out, _ = tool("--value-template",
                              '{{printf "%T %T %T %T %T %T" . .Values .Ch (index .Values 0) .Counter .Time}}',
                              record=RECORD)
        self.assertEqual((status, out.decode()),
                         (0, "main.jsonMeas []main.jsonValue *main.jsonValue main.jsonValue *uint8 time.Time"))
        status, out, _ = tool("--value-template", '{{printf "x" .Ch}}', record=RECORD)
        self.assertEqual(out.decode(), "x%!(EXTRA *main.jsonValue=<nil>)")
        cases = [
            ("{{.Values.Name}}", "<.Values.Name>: can't evaluate field Name in type []main.jsonValue"),
            ("{{slice .Ch 0}}", "<slice .Ch 0>: error calling slice: can't slice item of type *main.jsonValue"),
            ("{{eq .Values .Values}}",
             "<eq .Values .Values>: error calling eq: non-comparable type [{%!s(uint8=1) Temperature  °C "
             "%!s(float32=23.7583) } {%!s(uint8=2) Humidity  % %!s(float32=41.5) %0.2e}]: []main.jsonValue"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                status, _, err = tool("--value-template", text, record=RECORD)
                self.assertEqual(status, 1)
                self.assertRegex(err, r'^template: value:1:\d+: executing "value" at ')
                self.assertTrue(err.endswith(want + "\n"), err)

    def test_go_syntax_of_the_record(self):
        status, out, _ = tool("--value-template", '{{printf "%#v" .}}', record=dict(RECORD, ch=1))
        self.assertEqual(status, 0)
        value1 = ('main.jsonValue{Number:0x2, Name:"Humidity", Symbol:"", Unit:"%", Value:41.5, '
                  'Fmt:"%0.2e"}')
        self.assertRegex(out.decode(), "^" + re.escape(
            'main.jsonMeas{Serial:0xaae62, Name:"T9", Time:time.Date(2023, time.December, 22, 12, 5, 46, '
            '300000000, time.Local), Counter:(*uint8)(') + "0x[0-9a-f]+" + re.escape(
            '), Flags:"0001 (ConversionActive)", Values:[]main.jsonValue{main.jsonValue{Number:0x1, '
            'Name:"Temperature", Symbol:"", Unit:"°C", Value:23.7583, Fmt:""}, ' + value1 + '}, '
            'Ch:(*main.jsonValue)(') + "0x[0-9a-f]+" + re.escape(")}") + "$")
        status, out, _ = tool("--value-template", '{{printf "%#v" .Ch}}', record=dict(RECORD, ch=1))
        self.assertEqual(out.decode(), "&" + value1)

    def test_time_methods_in_the_local_zone(self):
        template = ('{{.Time.Location}}|{{.Time.UTC.Location}}|{{.Time.IsDST}}|{{.Time.Add 3600000000000}}|'
                    '{{.Time.AddDate 0 6 0}}|{{.Time.Sub (.Time.AddDate 0 -6 0)}}|{{.Time.Round 3600000000000}}|'
                    '{{.Time.In .Time.UTC.Location}}|{{.Time.GoString}}')
        status, out, _ = tool("--value-template", template, record=RECORD, tz="Europe/Berlin")
        self.assertEqual(status, 0)
        if os.path.exists("/usr/share/zoneinfo/Europe/Berlin"):
            self.assertEqual(out.decode().split("|"), [
                "Europe/Berlin", "UTC", "false", "2023-12-22 14:05:46.3 +0100 CET",
                "2024-06-22 13:05:46.3 +0200 CEST", "4393h0m0s", "2023-12-22 13:00:00 +0100 CET",
                "2023-12-22 12:05:46.3 +0000 UTC",
                "time.Date(2023, time.December, 22, 13, 5, 46, 300000000, time.Local)"])
        system = "Local" if os.access("/etc/localtime", os.R_OK) else "UTC"
        for tz, name in ((None, system), ("", "UTC"), ("UTC", "UTC")):
            with self.subTest(tz=tz):
                status, out, _ = tool("--value-template", "{{.Time.Location}}", record=RECORD, tz=tz)
                self.assertEqual((status, out.decode()), (0, name))

    def test_bad_record(self):
        cases = [
            (b'{"serial":"x"}', "record: serial: want a whole number from 0 to 4294967295"),
            (b'{"time":"yesterday"}', 'record: time: cannot parse "yesterday" as RFC 3339 time'),
            (b'{"values":[{"channel":300}]}', "record: values[0].channel: want a whole number from 0 to 255"),
            (b'{"values":[],"ch":0}', "record: ch: index 0 is not in values (0 entries)"),
            (b'{"serial":', "record: invalid JSON at byte 10: [json.exception.parse_error.101] parse error at "
                            "line 1, column 11: syntax error while parsing value - unexpected end of input; "
                            "expected '[', '{', or a literal"),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                status, out, err = tool("--json", raw=raw)
                self.assertEqual((status, out, err), (1, b"", want + "\n"))

    def test_usage_errors(self):
        status, _, err = tool("--bogus")
        self.assertEqual(status, 2)
        self.assertIn("unknown argument --bogus", err)
        status, out, _ = tool("--help")
        self.assertEqual(status, 0)
        self.assertIn(b"usage: zarn-template", out)


    def test_output_that_cannot_be_written_is_explained(self):
        cases = [
            # (shell redirection of standard output, reason on standard error)
            (">/dev/full", "No space left on device"),
            (">&-", "Bad file descriptor"),
        ]
        for redirect, reason in cases:
            with self.subTest(redirect):
                p = subprocess.run(["sh", "-c", f'exec "$0" --value-template x {redirect}', TOOL],
                                   capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr.decode(),
                                 f"zarn-template: writing standard output: {reason}\n")


if __name__ == "__main__":
    unittest.main()

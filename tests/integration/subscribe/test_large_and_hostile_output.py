"""What a message can do to subscribe's output: a very large one must not cost copies of itself,
a reader that stops reading must not keep an interrupt from ending the program, and control
characters must not reach a terminal raw (while pipes get the bytes as they came)."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ZARN_MQTT, Mosquitto, Proc, wait_for
from test_output import Session, read_file, subscribe_run


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class LargeMessage(unittest.TestCase):
    def test_json_string_of_zero_bytes_is_not_copied_whole(self):
        # 64 MB of byte 0 make a JSON string of 384 MB; before it was built whole (and copied),
        # the peak was far above 1 GB. The bound leaves room for the client's read buffer.
        size = 64 << 20
        with Mosquitto() as b, tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "payload")
            with open(path, "wb") as f:
                f.write(bytes(size))
            out_path = os.path.join(d, "out")
            with open(out_path, "wb") as out:
                p = subprocess.Popen([ZARN_MQTT, "--broker", f":{b.port}", "--json", "subscribe",
                                      "--topic", "big", "--count", "1"],
                                     stdout=out, stderr=subprocess.PIPE)
                try:
                    time.sleep(0.5)
                    subprocess.run(["mosquitto_pub", "-p", str(b.port), "-t", "big", "-f", path,
                                    "--repeat", "1"], check=True, timeout=120)
                    peak = 0
                    while p.poll() is None:
                        peak = max(peak, vm_hwm_kb(p.pid))
                        time.sleep(0.05)
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.wait(60)
            self.assertEqual(p.returncode, 0, p.stderr.read())
            self.assertLess(peak, 700 * 1024, "peak RSS in kB")
            with open(out_path, "rb") as f:
                head = f.read(36)
            self.assertEqual(head, b'{"topic":"big","value":"\\u0000\\u0000')
            self.assertEqual(os.path.getsize(out_path), len(b'{"topic":"big","value":""}\n') + 6 * size)


class BlockedOutput(unittest.TestCase):
    def test_interrupt_ends_while_nobody_reads_standard_output(self):
        # Far more than a pipe holds, so that the program waits for the reader.
        messages = [("t/%d" % i, b"x" * (256 << 10)) for i in range(8)]
        with Session(messages) as s:
            r, w = os.pipe()
            try:
                p = subprocess.Popen([ZARN_MQTT, "--broker", f":{s.broker.port}", "subscribe",
                                      "--topic", "#"], stdout=w, stderr=subprocess.PIPE)
                os.close(w)
                w = -1
                wait_for(s.sent.is_set, 20, what="the messages to be sent")
                # Until the client's thread sits in its write: the pipe is full, nothing is read.
                time.sleep(0.5)
                p.send_signal(signal.SIGINT)
                try:
                    status = p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    self.fail("an interrupt did not end the program")
                self.assertEqual(status, 0, p.stderr.read())
                self.assertTrue(s.disconnected.wait(5), "no DISCONNECT on the way out")
            finally:
                os.close(r)
                if w >= 0:
                    os.close(w)


CONTROLS = b"\x1b]0;owned\x07\x1b]52;c;ZWNobw==\x07\x9b2J\xc2\x9b2J\rback\x1b[A"


class Controls(unittest.TestCase):
    def test_pipes_get_the_bytes_as_they_came(self):
        rows = [
            ([], [], b"------\ntopic: t\nvalue: " + CONTROLS + b"\n"),
            ([], ["--value-only"], CONTROLS + b"\n"),
            # The value as JSON: raw controls make no valid JSON and are escaped in every case.
            (["--json", "--treat-value-as-json"], [],
             b'{"topic":"t","value":\\u001b]0;owned\\u0007\\u001b]52;c;ZWNobw==\\u0007'
             b'\x9b2J\xc2\x9b2J\rback\\u001b[A}\n'),
        ]
        for global_opts, sub_opts, want in rows:
            with self.subTest(global_opts + sub_opts), Session([("t", CONTROLS)]) as s:
                status, out, _ = subscribe_run(s, global_opts, sub_opts, b"A")
                self.assertEqual(out, want)
                self.assertEqual(status, 0)

    @unittest.skipUnless(shutil.which("script"), "script(1) is not installed")
    def test_terminal_shows_controls_escaped(self):
        rows = [
            ([], [], b"value: \\x1b]0;owned\\x07\\x1b]52;c;ZWNobw==\\x07\\x9b2J\\u009b2J\\x0dback\\x1b[A"),
            ([], ["--value-only"], b"\\x1b]0;owned\\x07"),
            (["--json", "--no-color"], ["--value-only"], b"\\u001b]0;owned\\u0007"),
            (["--json", "--treat-value-as-json", "--no-color"], [], b"\\u009b2J\\u009b2J\\rback"),
            (["--json", "--no-color"], [], b"\\ufffd2J\\u009b2J\\rback"),
            (["--json"], [], b"\x1b[35m\\u009b\x1b[0m"),
        ]
        for global_opts, sub_opts, want in rows:
            with self.subTest(global_opts + sub_opts), Session([("t", CONTROLS)]) as s, \
                    tempfile.TemporaryDirectory() as d:
                log = os.path.join(d, "typescript")
                cmd = " ".join([ZARN_MQTT, "--broker", f":{s.broker.port}", *global_opts,
                                "subscribe", "--topic", "'#'", *sub_opts])
                env = dict(os.environ)
                env.pop("NO_COLOR", None)
                with Proc(["script", "-qfec", cmd, log], env=env) as p:
                    wait_for(lambda: b"[A" in read_file(log), 20, what="output on the terminal")
                    os.kill(p.pid, signal.SIGINT)
                    try:
                        p.wait(10)
                    except AssertionError:
                        pass
                out = read_file(log)
                self.assertIn(want, out)
                # script(1) writes a header line; everything after it came from the program.
                body = out.split(b"\n", 1)[1] if out.startswith(b"Script started") else out
                for raw in (b"\x1b]", b"\x07", b"\x9b", b"\rback"):
                    self.assertNotIn(raw, body)


if __name__ == "__main__":
    unittest.main()

"""The watch command in a real terminal: tmux runs a shell, the shell runs `zarn-mqtt watch`
against mosquitto and simulated hubs, and what the terminal shows is read with
`tmux capture-pane`."""

import os
import re
import shlex
import subprocess
import tempfile
import unittest

import harness
import hubs

HUB_A = hubs.hub("sim-1-1:1.0", "H1", 700001, name="Clima", channels=[
    hubs.channel("Temperature", "°C", 21.5, symbol="T"),
    hubs.channel("Humidity", "%", 40.25, symbol="H")])
HUB_B = hubs.hub("sim-1-2:1.0", "H2", 700002, name="Meter", channels=[
    hubs.channel("Power", "W", 115.5, symbol="P")])


class Tmux:
    """A tmux server of its own (its own socket) with one window running a shell."""

    def __init__(self, width=80, height=24):
        self._dir = tempfile.TemporaryDirectory(prefix="zarn-tmux-")
        self.socket = os.path.join(self._dir.name, "tmux.sock")
        env = {**os.environ, "TERM": "xterm-256color", "PS1": "$ "}
        env.pop("TMUX", None)
        self.env = env
        self.cmd("new-session", "-d", "-x", str(width), "-y", str(height), "sh")

    def cmd(self, *args):
        r = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                           capture_output=True, env=self.env, timeout=30)
        if r.returncode != 0:
            raise AssertionError(f"tmux {args}: {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")

    def screen(self):
        return self.cmd("capture-pane", "-p")

    def alternate_on(self):
        return self.cmd("display-message", "-p", "#{alternate_on}").strip() == "1"

    def size(self):
        return self.cmd("display-message", "-p", "#{pane_width}x#{pane_height}").strip()

    def keys(self, *keys):
        self.cmd("send-keys", *keys)

    def wait_screen(self, predicate, what, timeout=30):
        last = [""]

        def probe():
            last[0] = self.screen()
            return predicate(last[0])
        try:
            harness.wait_for(probe, timeout=timeout, interval=0.2, what=what)
            return last[0]
        except AssertionError as e:
            raise AssertionError(f"{e}\nthe screen:\n{last[0]}") from None

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       env=self.env, timeout=30)
        self._dir.cleanup()


def sensor_line(screen, serial):
    for line in screen.splitlines():
        if re.match(rf"^[ !] {serial}\b", line):
            return line
    return None


def messages(screen):
    m = re.search(r"\| (\d+) messages?", screen)
    return int(m.group(1)) if m else -1


@unittest.skipUnless(harness.have("tmux"), "tmux is not installed")
class Watch(harness.SharedBroker, hubs.PublishCase):
    def start_watch(self, tmux):
        command = shlex.join([harness.ZARN_MQTT, "--broker", f"127.0.0.1:{self.broker.port}",
                              "watch"])
        tmux.keys(f"{command}; echo watch-status=$?", "Enter")

    def test_view(self):
        tmux = Tmux()
        self.addCleanup(tmux.close)
        self.publish([HUB_A, HUB_B], ["--all"])
        self.start_watch(tmux)

        # Every sensor with its channels, values and units.
        screen = tmux.wait_screen(
            lambda s: all(x in s for x in ("700001", "Clima", "700002", "Meter", "21.50 °C",
                                           "40.25 %", "115.50 W", "connected")),
            "both sensors shown")
        self.assertTrue(tmux.alternate_on())
        self.assertIn("Temperature", screen)
        self.assertIn("Humidity", screen)
        self.assertIn("Power", screen)

        # Readings keep arriving and the view follows them.
        seen = messages(screen)
        tmux.wait_screen(lambda s: messages(s) > seen + 2, "more messages counted")

        # A message that is no reading, with control characters, is shown escaped.
        harness.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                     "-t", "VEQ-ZarnSensor/note", "-m", "hi\x1b[2Jthere\x07"])
        tmux.wait_screen(lambda s: "VEQ-ZarnSensor/note  hi\\x1b[2Jthere\\x07" in s,
                         "the other message, escaped")

        # A hub unplugged goes stale; the other one does not.
        self.scenario.write([HUB_A, {**HUB_B, "plugged": False}])
        screen = tmux.wait_screen(lambda s: "STALE" in (sensor_line(s, 700002) or ""),
                                  "the unplugged sensor marked stale")
        self.assertTrue(sensor_line(screen, 700002).startswith("!"))
        self.assertNotIn("STALE", sensor_line(screen, 700001))

        # Resized to 60x20 and back: the view is laid out for each size.
        tmux.cmd("resize-window", "-x", "60", "-y", "20")
        screen = tmux.wait_screen(lambda s: "21.50 °C" in s and "max" not in s,
                                  "the narrow layout")
        self.assertEqual(tmux.size(), "60x20")
        self.assertLessEqual(max(len(line) for line in screen.splitlines()), 60)
        tmux.cmd("resize-window", "-x", "80", "-y", "24")
        tmux.wait_screen(lambda s: "21.50 °C" in s and "max" in s, "the wide layout again")

        # q ends it with status 0 and gives the terminal back: the shell's own screen, no
        # alternate screen left, the prompt after the status.
        tmux.keys("q")
        screen = tmux.wait_screen(lambda s: "watch-status=0" in s, "watch ended with status 0")
        self.assertFalse(tmux.alternate_on())
        self.assertNotIn("700001", screen)
        lines = [line for line in screen.splitlines() if line.strip()]
        self.assertIn(lines[-1].strip(), ("$", "#"))  # the shell's prompt (root's is '#')

    def test_ctrl_c_ends_normally(self):
        tmux = Tmux()
        self.addCleanup(tmux.close)
        self.start_watch(tmux)
        tmux.wait_screen(lambda s: "connected" in s, "the view")
        tmux.keys("C-c")
        tmux.wait_screen(lambda s: "watch-status=0" in s, "watch ended with status 0")
        self.assertFalse(tmux.alternate_on())

    def test_not_a_terminal(self):
        r = harness.run([harness.ZARN_MQTT, "--broker", f"127.0.0.1:{self.broker.port}", "watch"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"standard output is not a terminal: use subscribe", r.stderr)


if __name__ == "__main__":
    unittest.main()

"""The built program's command line end to end: help, version, usage errors, exit statuses,
completion, interrupts, and what the process list shows of a password."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from fakebroker import FakeBroker, never_answer
from harness import ZARN_MQTT, Mosquitto, Proc, have, run, wait_for

TAB_LINES = {36, 37, 39, 40, 41, 42, 48, 49, 50, 51}


def zarn(*args, **kw):
    return run([ZARN_MQTT, *args], **kw)


class HelpAndVersion(unittest.TestCase):
    def test_no_arguments_shows_the_application_help(self):
        r = zarn()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"\n")
        self.assertTrue(r.stdout.startswith(b"NAME:\n   zarn-mqtt - VEQ ZarnMQTT\n"))
        self.assertEqual(r.stdout, zarn("--help").stdout)

    def test_help_sections_in_order(self):
        for args in (["--help"], ["-h"]):
            r = zarn(*args)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, b"\n")
            out = r.stdout.decode()
            positions = [out.find(s) for s in
                         ("NAME:", "USAGE:", "VERSION:", "COMMANDS:", "GLOBAL OPTIONS:", "COPYRIGHT:")]
            self.assertNotIn(-1, positions)
            self.assertEqual(positions, sorted(positions))
            self.assertIn("   publish    Publish values from multiple sensors", out)
            self.assertIn("   --version                   print the version and exit\n", out)

    def test_command_help(self):
        for args in (["publish", "--help"], ["publish", "help"], ["publish", "-h"]):
            r = zarn(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stderr, b"\n")
            out = r.stdout.decode()
            self.assertTrue(out.startswith("NAME:\n   zarn-mqtt publish - Publish values from "
                                           "multiple sensors in a given interval (default: 1s)\n"))
            self.assertIn("\nOPTIONS:\n", out)
            self.assertIn("--help-template", out)

    def test_version(self):
        r = zarn("--version")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"\n")
        self.assertRegex(r.stdout.decode(), r"^zarn-mqtt version v\d+(\.\d+)+[^\n]*\n$")
        # -v is the verbosity, never the version.
        self.assertTrue(zarn("-v").stdout.startswith(b"NAME:"))

    def test_template_help(self):
        r = zarn("publish", "--help-template")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"\n")
        text = r.stdout.decode()
        self.assertTrue(text.endswith("\n"))
        lines = text.split("\n")[:-1]
        self.assertEqual(len(lines), 65)
        for n, line in enumerate(lines, 1):
            if line:
                self.assertEqual(line.startswith("\t"), n in TAB_LINES, f"line {n}: {line!r}")
        self.assertEqual(lines[23], "    VEQ-ZarnSensor/{{.Serial}}")
        self.assertEqual(lines[64], "  [2] https://pkg.go.dev/time#pkg-constants")

    def test_completion(self):
        r = zarn("--generate-bash-completion")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"publish\nsubscribe\nwatch\n")
        r = zarn("subscribe", "--to", "--generate-bash-completion")
        self.assertEqual(r.stdout, b"--topic\n")


class Failures(unittest.TestCase):
    def test_unknown_command_ends_with_status_3(self):
        for name in ("nosuch", "nosuc"):
            r = zarn(name)
            self.assertEqual(r.returncode, 3)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr,
                             f"No help topic for '{name}'. Did you mean \"subscribe\"?\n".encode())
        r = zarn("frobnicate")
        self.assertEqual((r.returncode, r.stderr), (3, b"No help topic for 'frobnicate'\n"))

    def test_unknown_global_option(self):
        r = zarn("-x", "publish")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"flag provided but not defined: -x\n")
        self.assertEqual(r.stdout, b"Incorrect Usage: flag provided but not defined: -x\n\n" +
                         zarn("--help").stdout)

    def test_suggestion_for_a_close_option(self):
        r = zarn("--brokr", "h", "publish")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(
            b"Incorrect Usage: flag provided but not defined: -brokr\n\n"
            b"Did you mean \"--broker\"?\n\nNAME:"))

    def test_verbose_after_the_command_is_not_defined(self):
        r = zarn("publish", "-v")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"flag provided but not defined: -v\n")
        self.assertEqual(r.stdout, b"Incorrect Usage: flag provided but not defined: -v\n\n" +
                         zarn("publish", "--help").stdout)

    def test_missing_topic(self):
        r = zarn("subscribe")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b'Required flag "topic" not set\n')
        self.assertEqual(r.stdout, zarn("subscribe", "--help").stdout)

    def test_missing_broker(self):
        for args in (["subscribe", "--topic", "a/#"], ["--broker", "", "subscribe", "--topic", "a"],
                     ["publish", "-a"]):
            r = zarn(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stderr, b'required flag "broker" not set\n')
            self.assertEqual(r.stdout, b"")


def log_lines(stderr):
    return [l for l in stderr.decode(errors="replace").splitlines()
            if re.match(r"^(ERROR|WARN|INFO|DEBUG): ", l)]


class Verbosity(unittest.TestCase):
    def test_levels(self):
        # A broker that is not there: whatever the program logs on the way must stay within the level.
        from harness import free_port
        port = free_port()
        args = ["--broker", f"127.0.0.1:{port}", "subscribe", "--topic", "t"]
        self.assertEqual(log_lines(zarn("-v", *args).stderr), [])
        for line in log_lines(zarn("-vv", *args).stderr):
            self.assertRegex(line, r"^(ERROR|WARN): ")
        for line in log_lines(zarn("-vvv", *args).stderr):
            self.assertRegex(line, r"^(ERROR|WARN|INFO): ")


def full_pipe():
    """A pipe whose buffer is full: a process writing to it blocks until the other end reads."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    for chunk in (65536, 4096, 1):
        try:
            while True:
                os.write(w, b"x" * chunk)
        except BlockingIOError:
            pass
    os.set_blocking(w, True)
    return r, w


def read_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


class Password(unittest.TestCase):
    def test_not_readable_in_the_process_list(self):
        secret1, secret2 = "s3cret-one", "s3cret-two"
        # The program blocks on its first write to the full standard error, after parsing: its
        # argument list can then be read at leisure.
        r, w = full_pipe()
        p = subprocess.Popen([ZARN_MQTT, "--broker", "127.0.0.1:1", "-p", secret1,
                              "--password=" + secret2, "subscribe", "--topic", "t"],
                             stdout=subprocess.DEVNULL, stderr=w)
        os.close(w)
        try:
            cmdline = wait_for(
                lambda: (lambda c: c if b"subscribe" in c and secret1.encode() not in c
                         and secret2.encode() not in c else None)(read_cmdline(p.pid)),
                timeout=20, what="the password to disappear from the argument list")
            self.assertTrue(p.poll() is None, "the process ended before it could be looked at")
            args = cmdline.split(b"\0")
            self.assertIn(b"*" * len(secret1), args)
            self.assertIn(b"--password=" + b"*" * len(secret2), args)
            if have("ps"):
                ps = subprocess.run(["ps", "-o", "args=", "-p", str(p.pid)], capture_output=True)
                self.assertNotIn(secret1.encode(), ps.stdout)
                self.assertNotIn(secret2.encode(), ps.stdout)
        finally:
            # Drain the pipe so that the program can finish.
            os.set_blocking(r, False)
            deadline = time.monotonic() + 20
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    os.read(r, 65536)
                except BlockingIOError:
                    time.sleep(0.01)
            if p.poll() is None:
                p.kill()
            p.wait()
            os.close(r)


    def test_password_in_the_broker_address_is_masked_and_never_logged(self):
        secret = "s3cret-url"
        connected = threading.Event()
        with FakeBroker(never_answer(connected)) as b:
            for option in (["--broker", f"tcp://alice:{secret}@127.0.0.1:{b.port}"],
                           [f"--broker=alice:{secret}@127.0.0.1:{b.port}"]):
                with self.subTest(option[0][:9]), Proc([ZARN_MQTT, *option, "-vvvv", "subscribe",
                                                        "--topic", "t"]) as p:
                    self.assertTrue(connected.wait(20), "no CONNECT arrived")
                    connected.clear()
                    # The address still works: its user and password reach the broker.
                    self.assertEqual((b.connects[-1]["user"], b.connects[-1]["password"]),
                                     ("alice", secret))
                    args = read_cmdline(p.pid).split(b"\0")
                    self.assertNotIn(secret.encode(), b"\0".join(args))
                    self.assertIn(option[-1].replace(secret, "*" * len(secret)).encode(), args)
                    p.signal(signal.SIGINT)
                    self.assertEqual(p.wait(20), 0)
                    self.assertNotIn(secret.encode(), p.stderr())
                    self.assertIn(f"connecting to tcp://127.0.0.1:{b.port}".encode(), p.stderr())


class InputFiles(unittest.TestCase):
    """The files read at start never hang the program: a named pipe (which would wait for a
    writer forever, deaf to Ctrl-C) is refused before any connection, and so is an empty
    password; a pipe from `<(command)` serves."""

    def test_refused_before_connecting(self):
        with tempfile.TemporaryDirectory(prefix="zarn-files-") as d:
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            empty = os.path.join(d, "empty")
            open(empty, "w").close()
            for broker, options, error in (
                    ("127.0.0.1:1", ["--password-file", fifo],
                     f'--password-file "{fifo}": a named pipe, not a regular file'),
                    ("ssl://127.0.0.1:1", ["--cafile", fifo],
                     f'--cafile "{fifo}": a named pipe, not a regular file'),
                    ("ssl://127.0.0.1:1", ["--cert", fifo, "--key", fifo],
                     f'--cert "{fifo}": a named pipe, not a regular file'),
                    ("127.0.0.1:1", ["--password-file", empty],
                     f'--password-file "{empty}": the first line is empty')):
                with self.subTest(options[0]):
                    r = zarn("--broker", broker, *options, "subscribe", "--topic", "t",
                             timeout=60)
                    self.assertEqual((r.returncode, r.stderr.decode()), (1, error + "\n"))

    def test_password_from_process_substitution(self):
        connected = threading.Event()
        with FakeBroker(never_answer(connected)) as b:
            script = ('exec "$0" --broker 127.0.0.1:' + str(b.port) +
                      ' -u alice --password-file <(printf "s3cret\\n") subscribe --topic t')
            with Proc(["bash", "-c", script, ZARN_MQTT]) as p:
                self.assertTrue(connected.wait(20), "no CONNECT arrived")
                self.assertEqual((b.connects[-1]["user"], b.connects[-1]["password"]),
                                 ("alice", "s3cret"))
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait(20), 0)


class Interrupt(unittest.TestCase):
    """Ctrl-C, SIGTERM (`kill`, a container stopping) and SIGHUP (a closed terminal) are the
    normal end: the client says goodbye to the broker, status 0 and a line break on standard
    error. Also when started with the signal ignored, as background jobs are for SIGINT."""

    def run_until_stopped(self, sig, ignore=False):
        if not have("mosquitto"):
            self.skipTest("mosquitto is not installed")
        with Mosquitto(extra_conf="log_type all\nlog_dest stderr\n") as broker:
            preexec = (lambda: signal.signal(sig, signal.SIG_IGN)) if ignore else None
            p = subprocess.Popen([ZARN_MQTT, "--broker", f"127.0.0.1:{broker.port}", "subscribe",
                                  "--topic", "a/#"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, preexec_fn=preexec)
            try:
                wait_for(lambda: p.poll() is not None or b"SUBSCRIBE" in broker.proc.stderr(),
                         timeout=20, what="the subscription")
                if p.poll() is not None:
                    out, err = p.communicate()
                    if b"not available in this build yet" in err:
                        self.skipTest("subscribe is not part of this build yet")
                    self.fail(f"ended early with {p.returncode}: {err!r}")
                p.send_signal(sig)
                out, err = p.communicate(timeout=20)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(err, b"\n")
                wait_for(lambda: b"Received DISCONNECT" in broker.proc.stderr(), timeout=20,
                         what="the DISCONNECT")
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()

    def test_stop_signals(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                self.run_until_stopped(sig)

    def test_interrupt_when_started_ignored(self):
        self.run_until_stopped(signal.SIGINT, ignore=True)


class ClosedStandardDescriptors(unittest.TestCase):
    """Started with standard input and output closed (`<&- >&-`): they are /dev/null for the
    whole run, so no descriptor the program opens later takes their numbers and gets its
    output."""

    def test_closed_input_and_output_become_dev_null(self):
        if not have("mosquitto"):
            self.skipTest("mosquitto is not installed")
        with Mosquitto(extra_conf="log_type all\nlog_dest stderr\n") as broker:
            def close_input_and_output():
                os.close(0)
                os.close(1)

            p = subprocess.Popen([ZARN_MQTT, "--broker", f"127.0.0.1:{broker.port}", "subscribe",
                                  "--topic", "a/#", "--count", "1"], stdin=None, stdout=None,
                                 stderr=subprocess.PIPE, preexec_fn=close_input_and_output)
            try:
                wait_for(lambda: p.poll() is not None or b"SUBSCRIBE" in broker.proc.stderr(),
                         timeout=20, what="the subscription")
                self.assertIsNone(p.poll(), "ended early")
                for fd in (0, 1):
                    self.assertEqual(os.readlink(f"/proc/{p.pid}/fd/{fd}"), "/dev/null", fd)
                run(["mosquitto_pub", "-h", "127.0.0.1", "-p", broker.port, "-t", "a/b",
                     "-m", "hello"])
                _, err = p.communicate(timeout=20)
                self.assertEqual((p.returncode, err), (0, b"\n"))
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()


if __name__ == "__main__":
    unittest.main()

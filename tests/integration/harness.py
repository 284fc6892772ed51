"""Shared helpers for the end-to-end tests: locating the built programs, free loopback ports,
child processes that are always stopped, and a throw-away mosquitto broker.

Every test starts what it needs on ports the kernel hands out and stops it again, also when the
test fails, so that tests may run side by side on one machine.
"""

import contextlib
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("ZARN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("ZARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
ZARN_MQTT = os.path.join(BUILD_DIR, "src", "zarn-mqtt")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, interval=0.02, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def wait_port(port, host="127.0.0.1", timeout=20.0):
    def accepting():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_for(accepting, timeout, what=f"port {port}")


class Proc:
    """A child process whose standard output and error go to files that can be read at any time.

    Use as a context manager (or call stop()): the process is killed on the way out if it still
    runs."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, cwd=None):
        self.args = [str(a) for a in args]
        self._dir = tempfile.TemporaryDirectory(prefix="zarn-proc-")
        self._out_path = os.path.join(self._dir.name, "stdout")
        self._err_path = os.path.join(self._dir.name, "stderr")
        self._out = open(self._out_path, "wb")
        self._err = open(self._err_path, "wb")
        full_env = dict(os.environ)
        if env:
            full_env.update({k: str(v) for k, v in env.items()})
        self.p = subprocess.Popen(self.args, stdout=self._out, stderr=self._err, stdin=stdin,
                                  env=full_env, cwd=cwd)

    @property
    def pid(self):
        return self.p.pid

    def stdout(self):
        with open(self._out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self._err_path, "rb") as f:
            return f.read()

    def wait_stdout(self, needle, timeout=20.0):
        """Waits until standard output contains `needle` (bytes or str); returns all of it."""
        if isinstance(needle, str):
            needle = needle.encode()
        return wait_for(lambda: needle in self.stdout() and self.stdout(), timeout,
                        what=f"{needle!r} on stdout of {self.args[0]}")

    def wait_stderr(self, needle, timeout=20.0):
        if isinstance(needle, str):
            needle = needle.encode()
        return wait_for(lambda: needle in self.stderr() and self.stderr(), timeout,
                        what=f"{needle!r} on stderr of {self.args[0]}")

    def signal(self, sig=signal.SIGINT):
        if self.p.poll() is None:
            self.p.send_signal(sig)

    def wait(self, timeout=20.0):
        """Waits for the exit status; kills the process and fails if it does not end in time."""
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError(f"{self.args} did not end within {timeout}s")

    def running(self):
        return self.p.poll() is None

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self._out.close()
        self._err.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run(args, timeout=30.0, env=None, input=None):
    """Runs a program to its end; returns subprocess.CompletedProcess with bytes stdout/stderr."""
    full_env = dict(os.environ)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    return subprocess.run([str(a) for a in args], capture_output=True, timeout=timeout,
                          env=full_env, input=input)


class Mosquitto:
    """A mosquitto broker on a free loopback port, with optional extra configuration lines.

    start() may be called again after stop() to restart it on the same port."""

    def __init__(self, extra_conf="", port=None, listener_conf=None):
        self.port = port or free_port()
        self._dir = tempfile.TemporaryDirectory(prefix="zarn-mosq-")
        self.dir = self._dir.name
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        listener = listener_conf if listener_conf is not None else (
            f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        with open(self.conf, "w") as f:
            f.write("persistence false\n")
            f.write(listener)
            f.write(extra_conf)
        self.proc = None

    def start(self, wait_tcp=True):
        self.proc = Proc(["mosquitto", "-c", self.conf])
        if wait_tcp:
            wait_port(self.port)
        return self

    def stop(self):
        if self.proc:
            self.proc.signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except AssertionError:
                pass
            self.proc.stop()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self._dir.cleanup()


class SharedBroker(unittest.TestCase):
    """A test case whose tests share one mosquitto, `self.broker`, started once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.broker = Mosquitto()
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()


class MosquittoSub(Proc):
    """mosquitto_sub printing "topic payload" lines for `topics`; wait until it is subscribed
    with wait_subscribed() before publishing."""

    def __init__(self, port, topics, extra=()):
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-v"]
        for t in topics:
            args += ["-t", t]
        super().__init__(args + list(extra))

    def lines(self):
        # mosquitto_sub writes through a buffer: a long line may be read before its end is
        # written, so only the lines already ended count.
        text = self.stdout().decode(errors="replace")
        return text[:text.rfind("\n") + 1].splitlines()


def have(program):
    from shutil import which
    return which(program) is not None


if __name__ == "__main__":
    unittest.main()

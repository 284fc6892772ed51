"""publish under a service manager: readiness and watchdog messages on the notify socket, sent
only when the program was started with one."""

import os
import signal
import socket
import tempfile
import time
import unittest

import harness
from harness import Mosquitto, Proc, wait_for
from hubs import HUBSIM, Scenario, hub


class NotifySocket:
    """A datagram socket standing in for the service manager's notify socket."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zarn-notify-")
        self.path = os.path.join(self._dir.name, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setblocking(False)
        self.got = []

    def messages(self):
        while True:
            try:
                self.got.append(self.sock.recv(4096).decode())
            except BlockingIOError:
                return self.got

    def close(self):
        self.sock.close()
        self._dir.cleanup()


class ServiceNotifyTest(unittest.TestCase):
    def setUp(self):
        self.broker = Mosquitto().start()
        self.scenario = Scenario([hub("sim-a", "720052", 700002)])
        self.notify = NotifySocket()

    def tearDown(self):
        self.notify.close()
        self.scenario.close()
        self.broker.stop()

    def publish(self, env):
        env = dict(env, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=self.scenario.path)
        return Proc([harness.ZARN_MQTT, "--broker", f"127.0.0.1:{self.broker.port}", "-v",
                     "publish", "--sensor", "720052+200ms"], env=env)

    def test_ready_then_watchdog_then_stopping(self):
        with self.publish({"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "1000000"}) as p:
            wait_for(lambda: "READY=1" in self.notify.messages(), what="READY=1")
            # Ready means connected with the listener running: the hub's readings follow.
            p.wait_stdout("topic: 'VEQ-ZarnSensor/700002'")
            # Pinged at half the watchdog period while the program goes on.
            wait_for(lambda: self.notify.messages().count("WATCHDOG=1") >= 3, timeout=20,
                     what="three watchdog pings")
            p.signal(signal.SIGINT)
            self.assertEqual(p.wait(15), 0, p.stderr())
        msgs = self.notify.messages()
        self.assertEqual(msgs[0], "READY=1", msgs)
        self.assertEqual(msgs[-1], "STOPPING=1", msgs)
        self.assertEqual(set(msgs[1:-1]), {"WATCHDOG=1"}, msgs)

    def test_nothing_sent_without_notify_socket(self):
        env = {"WATCHDOG_USEC": "1000000"}
        # The test's own environment must not hand a notify socket down either.
        saved = os.environ.pop("NOTIFY_SOCKET", None)
        try:
            with self.publish(env) as p:
                p.wait_stdout("topic: 'VEQ-ZarnSensor/700002'")
                time.sleep(1.5)  # three watchdog periods' worth of pings, had they been sent
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait(15), 0, p.stderr())
        finally:
            if saved is not None:
                os.environ["NOTIFY_SOCKET"] = saved
        self.assertEqual(self.notify.messages(), [])


if __name__ == "__main__":
    unittest.main()

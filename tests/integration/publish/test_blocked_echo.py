"""publish -v with a reader that stops reading standard output: the hub workers that echo must
not keep an interrupt from ending the program cleanly."""

import fcntl
import os
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import SharedBroker, wait_for
from hubs import HUBSIM, PublishCase, Scenario, hub


def fill_pipe(fd):
    """Writes into the pipe until it holds no more, so that the next write waits for a reader."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    # The flag belongs to the pipe, which the program shares: it gets the pipe as a shell would.
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)


class BlockedEcho(SharedBroker, PublishCase):
    def test_interrupt_ends_while_nobody_reads_the_echo(self):
        gw = f"t{time.monotonic_ns()}/gw"
        s = self.sub([f"{gw}/#", "VEQ-ZarnSensor/#"])
        # Two hubs: while one worker waits for the reader, the other waits for its turn.
        scenario = Scenario([hub("sim-a", "720052", 700002), hub("sim-b", "720053", 700003)])
        self.scenarios.append(scenario)
        r, w = os.pipe()
        try:
            fill_pipe(w)
            with tempfile.TemporaryFile() as err:
                env = dict(os.environ, LD_PRELOAD=HUBSIM, ZARN_HUBSIM_SCENARIO=scenario.path)
                p = subprocess.Popen(
                    [harness.ZARN_MQTT, "--broker", f"127.0.0.1:{self.broker.port}", "-v",
                     "publish", "--sensor", "720052+50ms", "--sensor", "720053+50ms",
                     "--status-topic", gw],
                    stdout=w, stderr=err, stdin=subprocess.DEVNULL, env=env)
                os.close(w)
                w = -1
                try:
                    # Each worker echoes right after its first reading has gone out, and waits
                    # there for the reader.
                    for serial in (700002, 700003):
                        wait_for(lambda: any(line.startswith(f"VEQ-ZarnSensor/{serial} ")
                                             for line in s.lines()),
                                 20, what=f"a reading of {serial}")
                    time.sleep(0.5)
                    p.send_signal(signal.SIGINT)
                    try:
                        status = p.wait(10)
                    except subprocess.TimeoutExpired:
                        self.fail("an interrupt did not end the program")
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                err.seek(0)
                self.assertEqual(status, 0, err.read())
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)

        # The normal end: each sensor said "offline" itself (the will covers the program only),
        # and the broker keeps it for whoever asks later.
        late = self.sub([f"{gw}/#", gw])
        for serial in (700002, 700003):
            wait_for(lambda: f"{gw}/{serial} offline" in late.lines(), 20,
                     what=f"{serial} offline, retained")
        wait_for(lambda: f"{gw} offline" in late.lines(), 20, what="the program offline")


if __name__ == "__main__":
    unittest.main()

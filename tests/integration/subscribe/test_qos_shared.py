"""`zarn-mqtt subscribe --qos` with a kept session: what was published while the subscriber was
away arrives when it is back, each message once, also over several runs with --count; shared
subscriptions, whose group shares out the messages; and the options' usage errors."""

import array
import fcntl
import os
import signal
import subprocess
import termios
import time
import unittest

from harness import ZARN_MQTT, Mosquitto, Proc, run, wait_for

LOGGING = "log_type all\nlog_dest stderr\n"


def subscribe(port, client_id, *options, topic="t/#"):
    return [ZARN_MQTT, "--broker", f":{port}", "--id", client_id, "subscribe", "--topic", topic,
            "--value-only", *options]


def publish_lines(port, topic, lines, qos="0"):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-q", qos,
                    "-l"], input="".join(f"{line}\n" for line in lines).encode(), check=True,
                   timeout=20)


def bytes_in_pipe(fd):
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


def pipe_stays(fd):
    before = bytes_in_pipe(fd)
    time.sleep(0.2)
    return bytes_in_pipe(fd) == before


class KeptSession(unittest.TestCase):
    def leave_a_session(self, broker, client_id, qos):
        """Subscribes once, as a user would, and stops with Ctrl-C: the broker keeps the session."""
        with Proc(subscribe(broker.port, client_id, "--qos", qos)) as p:
            broker.proc.wait_stderr(f"Sending SUBACK to {client_id}")
            p.signal(signal.SIGINT)
            self.assertEqual(p.wait(20), 0)

    def test_messages_published_while_away_arrive_at_qos_1(self):
        with Mosquitto(LOGGING) as b:
            self.leave_a_session(b, "kept-1", "1")
            publish_lines(b.port, "t/x", ["one", "two"], qos="1")
            # Each run prints one: the message after the count is left with the broker, not
            # lost. Delivery is at least once: an acknowledgement cut off by the end of a run
            # (the broker may not read what came just before the connection closed) brings
            # that message again, so a run may repeat the one before.
            printed = []
            while b"two\n" not in printed and len(printed) < 5:
                r = run(subscribe(b.port, "kept-1", "--qos", "1", "--count", "1", "--timeout",
                                  "5s"))
                self.assertEqual((r.returncode, r.stderr), (0, b"\n"), printed)
                printed.append(r.stdout)
            self.assertEqual(printed[0], b"one\n")
            self.assertEqual(printed[-1], b"two\n")
            self.assertEqual(sorted(printed), printed)

    def test_messages_whose_output_an_interrupt_dropped_come_again(self):
        # Nobody reads the first run's output: the pipe fills and the program waits in a write
        # with messages it has read and not yet written out. Ctrl-C drops that output, so the
        # broker must keep those messages for the next run.
        sent = [f"{n:03} " + "x" * 3000 for n in range(60)]
        with Mosquitto(LOGGING) as b:
            self.leave_a_session(b, "dropped", "1")
            publish_lines(b.port, "t/x", sent, qos="1")
            r, w = os.pipe()
            try:
                p = subprocess.Popen(subscribe(b.port, "dropped", "--qos", "1"), stdout=w,
                                     stderr=subprocess.PIPE)
                os.close(w)
                w = -1
                # A pipe is full when its 16 pages are: here with 16 lines, short of 64 KB.
                wait_for(lambda: bytes_in_pipe(r) >= 32 << 10, what="a nearly full pipe")
                wait_for(lambda: pipe_stays(r), what="the pipe to stop filling")
                p.send_signal(signal.SIGINT)
                self.assertEqual(p.wait(20), 0, p.stderr.read())
                first = b""
                while chunk := os.read(r, 1 << 16):
                    first += chunk
            finally:
                os.close(r)
                if w >= 0:
                    os.close(w)
            # Only whole lines were printed; a line cut off by the interrupt was not.
            printed = first.decode().split("\n")[:-1]
            self.assertLess(len(printed), len(sent))
            again = run(subscribe(b.port, "dropped", "--qos", "1", "--timeout", "5s"))
            self.assertEqual((again.returncode, again.stderr), (0, b"\n"))
            then = again.stdout.decode().splitlines()
            self.assertEqual(sorted(then), then)
            self.assertEqual(sorted(set(printed + then)), sent)

    def test_nothing_is_kept_at_qos_0(self):
        with Mosquitto(LOGGING) as b:
            self.leave_a_session(b, "kept-0", "0")
            publish_lines(b.port, "t/x", ["one"], qos="1")
            r = run(subscribe(b.port, "kept-0", "--count", "1", "--timeout", "2s"))
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (1, b"", b"timeout: 0 of 1 message arrived\n"))


class Shared(unittest.TestCase):
    def test_a_group_shares_the_messages_out(self):
        with Mosquitto(LOGGING) as b:
            subs = [Proc(subscribe(b.port, f"member-{i}", topic="$share/g/sh/#"))
                    for i in (1, 2)]
            try:
                for i in (1, 2):
                    b.proc.wait_stderr(f"Sending SUBACK to member-{i}")
                sent = [f"m{n:02}" for n in range(20)]
                publish_lines(b.port, "sh/x", sent)

                def received():
                    return [s.stdout().decode().splitlines() for s in subs]
                wait_for(lambda: sum(len(r) for r in received()) >= 20, what="all 20 messages")
                for s in subs:
                    s.signal(signal.SIGINT)
                    self.assertEqual(s.wait(20), 0)
                got = received()
                self.assertTrue(all(got), got)
                self.assertEqual(sorted(got[0] + got[1]), sent)
            finally:
                for s in subs:
                    s.stop()


class UsageErrors(unittest.TestCase):
    def test_refused_before_connecting(self):
        # Port 1 has no broker: an error about the options shows that none was tried.
        for options, stderr in (
                (["--qos", "3"], b'--qos "3": not 0, 1 or 2\n'),
                (["--topic", "$share//a"],
                 b'--topic: invalid shared subscription "$share//a": the group name is empty\n')):
            with self.subTest(options):
                r = run([ZARN_MQTT, "--broker", ":1", "subscribe", "--topic", "t", *options])
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", stderr))


if __name__ == "__main__":
    unittest.main()

"""What the benchmark scripts share: where the binaries are, a free loopback port, and the CPU
time a process has used."""

import os
import socket

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZARN_BUILD_DIR", os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "src", "zarn-mqtt")
HUBSIM = os.path.join(BUILD, "tools", "hubsim", "libhubsim.so")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    """User and system time of `pid` in clock ticks; None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])

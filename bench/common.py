"""What the benchmark scripts share: where the binaries are, a free loopback port, and the CPU
time, memory and disk writes of a process."""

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


def proc_value(pid, name, key):
    """The number after `key` (like "VmHWM:", in kB) in /proc/PID/<name>; None once the process
    has ended or without that line."""
    try:
        with open(f"/proc/{pid}/{name}") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def write_bytes(pid):
    """Bytes `pid` has caused to be written to storage (its dirty page-cache pages and direct
    writes), from /proc/PID/io."""
    return proc_value(pid, "io", "write_bytes:")

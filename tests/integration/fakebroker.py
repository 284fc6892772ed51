"""A scripted MQTT broker for tests that must see or send exact bytes.

Each accepted connection runs `script(conn)` on a thread of its own; the script reads the
client's packets and answers as the test wants, including with bytes no real broker sends.
Below the broker are scripts of hostile brokers: one that announces a huge packet and trickles
it, one that floods QoS 1 messages and never reads, one that takes every connection back right
after accepting it.
"""

import socket
import struct
import threading
import time


def encode_length(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(header, body=b""):
    return bytes([header]) + encode_length(len(body)) + body


def text(s):
    if isinstance(s, str):
        s = s.encode()
    return struct.pack(">H", len(s)) + s


# The largest remaining length MQTT's length field carries.
MAX_REMAINING = 268_435_455


def connack(rc=0, session_present=False):
    return packet(0x20, bytes([1 if session_present else 0, rc]))


def publish(topic, payload, qos=0, packet_id=0, dup=False, retain=False):
    if isinstance(payload, str):
        payload = payload.encode()
    header = 0x30 | (qos << 1) | (0x08 if dup else 0) | (0x01 if retain else 0)
    body = text(topic) + (struct.pack(">H", packet_id) if qos else b"") + payload
    return packet(header, body)


def suback(packet_id, codes):
    return packet(0x90, struct.pack(">H", packet_id) + bytes(codes))


def parse_connect(body):
    """The fields of a CONNECT body as a dict."""
    i = 0

    def read_text():
        nonlocal i
        (n,) = struct.unpack_from(">H", body, i)
        s = body[i + 2:i + 2 + n]
        i += 2 + n
        return s

    proto = read_text().decode()
    level = body[i]
    flags = body[i + 1]
    (keepalive,) = struct.unpack_from(">H", body, i + 2)
    i += 4
    fields = {"protocol": proto, "level": level, "flags": flags, "keepalive": keepalive,
              "client_id": read_text().decode(errors="replace"), "user": None, "password": None}
    if flags & 0x04:
        read_text()
        read_text()
    if flags & 0x80:
        fields["user"] = read_text().decode()
    if flags & 0x40:
        fields["password"] = read_text().decode()
    return fields


def parse_subscribe(body):
    """(packet id, [(filter, qos), ...]) of a SUBSCRIBE body."""
    (pid,) = struct.unpack_from(">H", body, 0)
    i = 2
    subs = []
    while i < len(body):
        (n,) = struct.unpack_from(">H", body, i)
        subs.append((body[i + 2:i + 2 + n].decode(), body[i + 2 + n]))
        i += 3 + n
    return pid, subs


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def _fill(self, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no data from the client")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                self.eof = True
                return False
            self.buf += data
            return True

    def read_packet(self, timeout=10.0):
        """(header byte, body) of the client's next packet, or None once it closed."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 2:
                n, shift, i = 0, 0, 1
                while i < len(self.buf) and i <= 4:
                    b = self.buf[i]
                    n |= (b & 0x7F) << shift
                    shift += 7
                    i += 1
                    if not b & 0x80:
                        if len(self.buf) >= i + n:
                            header, body = self.buf[0], self.buf[i:i + n]
                            self.buf = self.buf[i + n:]
                            return header, body
                        break
            if self.eof or not self._fill(deadline):
                return None

    def expect(self, ptype, timeout=10.0):
        p = self.read_packet(timeout)
        if p is None:
            raise AssertionError(f"connection closed while waiting for packet type {ptype}")
        if p[0] >> 4 != ptype:
            raise AssertionError(f"got packet type {p[0] >> 4}, want {ptype}")
        return p

    def wait_closed(self, timeout=10.0):
        """True once the client has closed the connection (packets before that are skipped)."""
        deadline = time.monotonic() + timeout
        try:
            while self.read_packet(max(0.01, deadline - time.monotonic())) is not None:
                pass
            return True
        except TimeoutError:
            return False

    def publishes(self, idle=60.0):
        """The client's PUBLISH packets until it closes the connection; other packets and quiet
        spells are skipped."""
        while True:
            try:
                p = self.read_packet(timeout=idle)
            except TimeoutError:
                continue
            if p is None:
                return
            if p[0] >> 4 == 3:
                yield p

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def never_answer(connected):
    """A broker script that takes the CONNECT, sets the event `connected`, and never answers."""
    def script(broker, conn):
        broker.read_connect(conn)
        connected.set()
        conn.wait_closed(60)
    return script


def accept_and_subscribe(broker, conn, codes=None):
    """Takes the CONNECT and the first SUBSCRIBE and grants each filter its QoS, or answers with
    `codes` instead; returns the filters."""
    broker.read_connect(conn)
    conn.send(connack(0))
    _, body = conn.expect(8)
    pid, subs = parse_subscribe(body)
    conn.send(suback(pid, codes if codes is not None else [q for _, q in subs]))
    return subs


def trickle_huge_publish(sent, count=40, interval=0.05):
    """After the subscription, announces a PUBLISH of the largest size MQTT allows and then sends
    `count` of its bytes one at a time, `interval` seconds apart; sets the event `sent` after the
    last one and keeps the connection open."""
    def script(broker, conn):
        accept_and_subscribe(broker, conn)
        conn.send(bytes([0x30]) + encode_length(MAX_REMAINING))
        head = text("huge/message") + b"x" * count
        for b in head[:count]:
            time.sleep(interval)
            conn.send(bytes([b]))
        sent.set()
        conn.wait_closed(60)
    return script


def flood_unread(done, messages, topic="flood", last=None):
    """After the subscription, sends `messages` QoS 1 messages on `topic`, then `last` (a
    packet) when given, and never reads what the client sends back. Stops early when the
    client has taken nothing for a few seconds; then `done["stalled"]` is true. Sets the event
    `done["event"]` when it stops. Use with FakeBroker(..., rcvbuf=...) so that the kernel
    cannot hold many of the client's acknowledgements for it."""
    def script(broker, conn):
        accept_and_subscribe(broker, conn)
        batch = b"".join(publish(topic, b"", qos=1, packet_id=1 + i % 65535) for i in range(10000))
        conn.sock.settimeout(3)
        try:
            for _ in range(messages // 10000):
                conn.sock.sendall(batch)
            if last is not None:
                conn.sock.sendall(last)
            done["stalled"] = False
        except (socket.timeout, OSError):
            done["stalled"] = True
        done["event"].set()
        time.sleep(30)
    return script


def close_after_connack(broker, conn):
    """Accepts every connection and closes it at once, as a broker does whose other client has
    taken over the same client id."""
    broker.read_connect(conn)
    conn.send(connack(0))


class FakeBroker:
    """Listens on a free loopback port; use as a context manager. With `rcvbuf` the accepted
    sockets get that receive buffer size."""

    def __init__(self, script, rcvbuf=None):
        self.script = script
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf is not None:
            # Set on the listener, the size holds from the handshake on, so the window the
            # client sees stays small.
            self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        self.connects = []   # parsed CONNECT fields, in order
        self.errors = []     # exceptions raised by scripts
        self.conns = []
        self._stop = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop:
            try:
                s, _ = self.lsock.accept()
            except OSError:
                return
            conn = Conn(s)
            with self._lock:
                self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.script(self, conn)
        except Exception as e:  # reported by the test through self.errors
            with self._lock:
                self.errors.append(e)
        finally:
            conn.close()

    def read_connect(self, conn):
        header, body = conn.expect(1)
        fields = parse_connect(body)
        with self._lock:
            self.connects.append(fields)
        return fields

    def connection_count(self):
        with self._lock:
            return len(self.conns)

    def close(self):
        self._stop = True
        try:
            self.lsock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.lsock.close()
        with self._lock:
            for c in self.conns:
                c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

"""Running tarnovox-serve for a test, and a client that plays a recording."""
import asyncio
import http.client
import json
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import numpy as np
import soundfile
import websockets

SERVER = os.environ.get("TARNOVOX_SERVE", "tarnovox-serve")
# Where the server runs its streams: the same tests run with each.
ISOLATION = os.environ.get("TARNOVOX_SERVE_ISOLATION", "thread")
MODEL_DIR = os.environ.get("TARNOVOX_TEST_MODEL_DIR", "models")
AUDIO_DIR = os.environ.get("TARNOVOX_TEST_AUDIO_DIR", "../shared/audio")
MODEL = os.path.join(MODEL_DIR, "ggml-tiny-q8_0.bin")
JFK = os.path.join(AUDIO_DIR, "jfk.wav")


class Server:
    """One tarnovox-serve on a free loopback port; nofile, a (soft, hard)
    pair, is its descriptor limit; cpus, a number, the processors it may run
    on (the first ones this process may)."""

    def __init__(self, *args, nofile=None, cpus=None):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
            if cpus:
                os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])

        self.proc = subprocess.Popen(
            [SERVER, "--port", "0", "--model", MODEL, "--language", "en",
             "--threads", "1", "--isolation", ISOLATION, *args],
            stderr=subprocess.PIPE, text=True,
            preexec_fn=limit if nofile or cpus else None)
        self.log = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.log.append(line)
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
                # the rest of the log is kept, and never left to fill the pipe
                self.drain = threading.Thread(target=self.keep_log, daemon=True)
                self.drain.start()
                return
        self.proc.kill()
        raise RuntimeError("server did not start: " + "".join(self.log))

    def keep_log(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def troubles(self):
        """Log lines that tell of a worker that crashed or a sanitizer's
        report."""
        return [l for l in self.log if "ended by signal" in l or "Sanitizer" in l]

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/v1/stream"

    def workers(self):
        """The server's child processes (its workers) now alive."""
        return children(self.proc.pid)

    def health(self):
        """/healthz as JSON, with its status."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/healthz")
        res = conn.getresponse()
        body = json.loads(res.read())
        conn.close()
        return res.status, body

    def streams(self):
        """The streams the server counts as open, as /healthz tells them:
        with process isolation an ended worker it has not reaped yet still
        holds its place."""
        return self.health()[1]["streams"]

    def resident(self):
        """The memory of the server and its workers, in bytes: each one's
        proportional set size, so that the model's pages, which forked
        workers share with the server, count once."""
        total = 0
        for pid in [self.proc.pid, *self.workers()]:
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    total += next(int(l.split()[1]) for l in f if l.startswith("Pss:")) * 1024
            except (OSError, StopIteration):
                pass  # a worker that has just ended
        return total

    def wait_for_workers(self, count, within=10.0):
        """Waits until the server counts count streams open."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if self.streams() == count:
                return True
            time.sleep(0.05)
        return self.streams() == count

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if hasattr(self, "drain"):
            self.drain.join(timeout=10)
        self.proc.stderr.close()
        return self.proc.returncode


def children(pid, include_zombies=False):
    """The process ids whose parent is pid; a zombie (ended, not yet
    reaped) only with include_zombies."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and (include_zombies or fields[0] != "Z"):
            pids.append(int(entry))
    return pids


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_audio(path, dtype="float32"):
    samples, rate = soundfile.read(path, dtype=dtype)
    return samples, rate


def words(text):
    return re.findall(r"[a-z0-9']+", text.lower())


def word_errors(ref, hyp):
    """Word-level edit distance."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i]
        for j, h in enumerate(hyp, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h)))
        prev = cur
    return prev[-1]


class Played:
    """What a client saw: every document, the final texts, the close."""

    def __init__(self):
        self.documents = []
        self.arrived = []  # when each document came (time.monotonic())
        self.sent = []     # when each binary message had gone
        self.close_code = None
        self.close_reason = None

    @property
    def finals(self):
        return [s for d in self.documents for s in d.get("segments", []) if s["final"]]

    def latencies(self, chunk_ms=100):
        """(latency_ms the server reported, the client's own in ms) of each
        final: the client's runs from the sending of the message that holds
        the final's end to the document's arrival."""
        pairs = []
        for doc, arrived in zip(self.documents, self.arrived):
            for s in doc.get("segments", []):
                k = s["t1_ms"] // chunk_ms
                if s["final"] and k < len(self.sent):
                    pairs.append((s["latency_ms"], round((arrived - self.sent[k]) * 1000)))
        return pairs

    @property
    def text(self):
        return " ".join(s["text"].strip() for s in self.finals)


async def play(url, samples=None, rate=16000, first=None, chunk_ms=100, pace=True,
               stop=True, origin=None, wait=0):
    """Sends first (a dict, or a raw text; a dict without "format" gets
    f32le for float32 samples), then, wait seconds later, samples in
    chunk_ms binary messages at real-time pace, then the stop request, and
    collects what the server sends until it closes."""
    played = Played()
    # float32 samples are sent as f32le, which a description must name
    if (isinstance(first, dict) and "format" not in first and samples is not None
            and samples.dtype == np.float32):
        first = dict(first, format="f32le")
    async with websockets.connect(url, origin=origin, max_size=None,
                                  compression=None) as ws:
        async def receive():
            try:
                async for message in ws:
                    played.arrived.append(time.monotonic())
                    played.documents.append(json.loads(message))
            except websockets.ConnectionClosed:
                pass

        receiver = asyncio.create_task(receive())
        try:
            if first is not None:
                await ws.send(first if isinstance(first, str) else json.dumps(first))
            if wait:
                await asyncio.sleep(wait)
            if samples is not None:
                step = max(1, rate * chunk_ms // 1000)
                start = time.monotonic()
                for n, at in enumerate(range(0, len(samples), step)):
                    await ws.send(np.ascontiguousarray(samples[at:at + step]).tobytes())
                    played.sent.append(time.monotonic())
                    if pace:
                        delay = start + (n + 1) * chunk_ms / 1000 - time.monotonic()
                        if delay > 0:
                            await asyncio.sleep(delay)
            if stop:
                await ws.send(json.dumps({"type": "stop"}))
        except websockets.ConnectionClosed:
            pass
        await asyncio.wait_for(receiver, 60)
        played.close_code = ws.close_code
        played.close_reason = ws.close_reason
    return played


# A WebSocket connection by hand, for what a client library does not do:
# frames in the same write as the upgrade request, or a client that stops
# reading.
WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
TEXT, BINARY, CLOSE, PING = 1, 2, 8, 9


def upgrade_request(port, path="/v1/stream"):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {WS_KEY}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode()


def client_frame(opcode, payload):
    """One whole frame, masked as a client's must be."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    key = np.resize(np.frombuffer(mask, np.uint8), n)
    return head + mask + (np.frombuffer(payload, np.uint8) ^ key).tobytes()


class RawWebSocket:
    """The server's side of a hand-made connection: the status of its answer
    to the upgrade, then its messages."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def _take(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_answer(self):
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("no answer to the upgrade")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return int(head.split(b" ")[1])

    def read_message(self):
        """(opcode, payload) of the next message, its fragments joined."""
        opcode, payload = None, b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7f
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            data = self._take(n)
            if b0 & 0x0f:
                if (b0 & 0x0f) >= CLOSE:  # control frames come between fragments
                    return b0 & 0x0f, data
                opcode = b0 & 0x0f
            payload += data
            if b0 & 0x80:
                return opcode, payload

    def read_to_close(self):
        """The documents until the close frame, then the close's code and
        reason; it answers the close."""
        documents = []
        while True:
            opcode, payload = self.read_message()
            if opcode == TEXT:
                documents.append(json.loads(payload))
            elif opcode == CLOSE:
                self.sock.sendall(client_frame(CLOSE, payload[:2]))
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                return documents, code, payload[2:].decode()


def flood(port, first, frames, within, on_tick=None, until=None):
    """A client that sends frames (bytes of whole client frames) again and
    again as fast as the server reads them, after the upgrade and first,
    until the server closes, within seconds pass or until() is true;
    on_tick is called about every 0.1 s meanwhile. Returns the close's
    (code, reason), or None when the server did not close."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(upgrade_request(port) + client_frame(TEXT, json.dumps(first).encode()))
        ws = RawWebSocket(sock)
        if ws.read_answer() != 101:
            raise ConnectionError("the upgrade was refused")
        sock.setblocking(False)
        view, deadline, tick = memoryview(frames), time.monotonic() + within, 0.0
        at, got = 0, ws.pending
        while time.monotonic() < deadline and not (until and until()):
            _, writable, _ = select.select([sock], [sock], [], 0.05)
            if writable:
                try:
                    at = (at + sock.send(view[at:])) % len(frames)
                except BlockingIOError:
                    pass
                except OSError:
                    break  # the server has closed and gone
            try:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            except BlockingIOError:
                pass
            except OSError:
                break
            if close_in(got):
                break
            if on_tick and time.monotonic() - tick > 0.1:
                tick = time.monotonic()
                on_tick()
        return close_in(got)


def close_in(data):
    """The (code, reason) of the close frame among the server's frames in
    data, or None while it has not come whole."""
    at = 0
    while at + 2 <= len(data):
        b0, n = data[at], data[at + 1] & 0x7f
        head = 2 + (2 if n == 126 else 8 if n == 127 else 0)
        if at + head > len(data):
            return None
        if n == 126:
            n = struct.unpack("!H", data[at + 2:at + 4])[0]
        elif n == 127:
            n = struct.unpack("!Q", data[at + 2:at + 10])[0]
        payload = data[at + head:at + head + n]
        if len(payload) < n:
            return None
        if b0 & 0x0f == CLOSE:
            return struct.unpack("!H", payload[:2])[0], payload[2:].decode()
        at += head + n
    return None

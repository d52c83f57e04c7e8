"""Running tarnovox-serve for a test, and a client that plays a recording."""
import asyncio
import json
import os
import re
import signal
import subprocess
import threading
import time

import numpy as np
import soundfile
import websockets

SERVER = os.environ.get("TARNOVOX_SERVE", "tarnovox-serve")
MODEL_DIR = os.environ.get("TARNOVOX_TEST_MODEL_DIR", "models")
AUDIO_DIR = os.environ.get("TARNOVOX_TEST_AUDIO_DIR", "../shared/audio")
MODEL = os.path.join(MODEL_DIR, "ggml-tiny-q8_0.bin")
JFK = os.path.join(AUDIO_DIR, "jfk.wav")


class Server:
    """One tarnovox-serve on a free loopback port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [SERVER, "--port", "0", "--model", MODEL, "--language", "en",
             "--threads", "1", *args],
            stderr=subprocess.PIPE, text=True)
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

    def wait_for_workers(self, count, within=10.0):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if len(self.workers()) == count:
                return True
            time.sleep(0.05)
        return len(self.workers()) == count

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
        self.close_code = None
        self.close_reason = None

    @property
    def finals(self):
        return [s for d in self.documents for s in d.get("segments", []) if s["final"]]

    @property
    def text(self):
        return " ".join(s["text"].strip() for s in self.finals)


async def play(url, samples=None, rate=16000, first=None, chunk_ms=100, pace=True,
               stop=True, origin=None):
    """Sends first (a dict, or a raw text), then samples in chunk_ms binary
    messages at real-time pace, then the stop request, and collects what the
    server sends until it closes."""
    played = Played()
    async with websockets.connect(url, origin=origin, max_size=None,
                                  compression=None) as ws:
        async def receive():
            try:
                async for message in ws:
                    played.documents.append(json.loads(message))
            except websockets.ConnectionClosed:
                pass

        receiver = asyncio.create_task(receive())
        try:
            if first is not None:
                await ws.send(first if isinstance(first, str) else json.dumps(first))
            if samples is not None:
                step = max(1, rate * chunk_ms // 1000)
                start = time.monotonic()
                for n, at in enumerate(range(0, len(samples), step)):
                    await ws.send(np.ascontiguousarray(samples[at:at + step]).tobytes())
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

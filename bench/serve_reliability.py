#!/usr/bin/python3
"""Two reliability figures of tarnovox-serve, for one or more servers side
by side:

    /usr/bin/python3 bench/serve_reliability.py --model models/ggml-tiny-q8_0.bin \
        --variant before=/tmp/serve-before --variant after=build/tools/serve/tarnovox-serve \
        [--cpus 10,11] [--out FILE.json]

signals: --clients real-time clients play jfk.wav; after 4 s the server
(and, for SIGHUP, its whole process group, as a terminal's hang-up does) gets
the signal. Per signal: the close codes the clients got, how many got their
last document (a document after the signal), and the time from the signal
to the server's exit.

churn: --churners threads open connections as fast as the server takes
them, each sending a description and 0.2 s of audio and closing at once,
(--churn-connections in all) while --clients real-time clients play jfk.wav
from 0.2 s into the churn.
Per final of those clients: the latency_ms the server reported beside the
client's own measure (the time the document arrived less the time the 100 ms
message holding its t1_ms was sent), and how many finals reported 0 ms where
the client measured at least 0.2 s.

The server runs under taskset --cpus; the clients outside it. A benchmark:
it prints figures and fails only when it cannot run.
"""
import argparse
import asyncio
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import soundfile as sf
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RATE = 16000
CHUNK = RATE // 10


def start(binary, model, cpus, extra):
    cmd = [binary, "--port", "0", "--model", model, "--language", "en", *extra]
    if cpus != "all":
        cmd = ["taskset", "-c", cpus] + cmd
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True, start_new_session=True)
    log = []
    while True:
        line = proc.stderr.readline()
        if not line:
            raise RuntimeError("server did not start: " + "".join(log))
        log.append(line)
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        if m:
            threading.Thread(target=lambda: [log.append(l) for l in proc.stderr],
                             daemon=True).start()
            return proc, int(m.group(1)), log


async def client(url, samples, out):
    """Plays samples at real-time pace; out gets (sent times, documents with
    their arrival, close code)."""
    sent, docs = [], []
    async with websockets.connect(url, max_size=None, compression=None, open_timeout=60) as ws:
        async def receive():
            try:
                async for m in ws:
                    docs.append((time.monotonic(), json.loads(m)))
            except websockets.ConnectionClosed:
                pass
        rx = asyncio.create_task(receive())
        try:
            await ws.send(json.dumps({"language": "en", "format": "f32le"}))
            t0 = time.monotonic()
            for n, at in enumerate(range(0, len(samples), CHUNK)):
                await ws.send(samples[at:at + CHUNK].tobytes())
                sent.append(time.monotonic())
                delay = t0 + (n + 1) * 0.1 - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
            await ws.send(json.dumps({"type": "stop"}))
        except websockets.ConnectionClosed:
            pass
        await asyncio.wait_for(rx, 120)
        out.update(sent=sent, docs=docs, code=ws.close_code)


def run_signals(binary, model, cpus, clients, jfk):
    rows = []
    for sig in (signal.SIGTERM, signal.SIGHUP):
        proc, port, log = start(binary, model, cpus, ["--max-streams", str(clients + 2),
                                                      "--decode-slots", str(clients),
                                                      "--threads", "1"])
        outs, sent_at = [dict() for _ in range(clients)], []

        async def scenario():
            tasks = [asyncio.create_task(client(f"ws://127.0.0.1:{port}/v1/stream", jfk, o))
                     for o in outs]
            await asyncio.sleep(4)
            at = time.monotonic()
            sent_at.append(at)
            os.killpg(proc.pid, sig)
            await asyncio.gather(*tasks, return_exceptions=True)
            exit_code = await asyncio.to_thread(proc.wait, 60)
            return time.monotonic() - at, exit_code

        took, exit_code = asyncio.run(scenario())
        codes = [o.get("code") for o in outs]
        # the last document: one that came after the signal
        last = sum(1 for o in outs if o.get("docs") and o["docs"][-1][0] > sent_at[0])
        rows.append({"signal": sig.name, "clients": clients, "close_codes": codes,
                     "last_documents": last, "exit_status": exit_code,
                     "signal_to_exit_s": round(took, 3)})
    return rows


def churn_thread(port, until, counter, most):
    first = json.dumps({"language": "en"}).encode()
    audio = np.zeros(3200, np.float32).tobytes()
    req = (f"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n").encode()

    def frame(op, payload):
        n = len(payload)
        head = struct.pack("!BB", 0x80 | op, 0x80 | n) if n < 126 else \
            struct.pack("!BBH", 0x80 | op, 0x80 | 126, n)
        return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is

    data = req + frame(1, first) + frame(2, audio)
    for _ in range(most):
        if until.is_set():
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(data)
                s.recv(1024)
                counter[0] += 1
        except OSError:
            time.sleep(0.01)


def run_churn(binary, model, cpus, clients, churners, jfk, connections):
    proc, port, log = start(binary, model, cpus, ["--max-streams", "64", "--decode-slots",
                                                  "16", "--threads", "1"])
    until, counter, peak = threading.Event(), [0], [0]

    def watch():
        # a bound on what the run may take of a shared machine
        while not until.is_set():
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) << 10
            except (OSError, StopIteration):
                return
            peak[0] = max(peak[0], rss)
            if rss > 4 << 30:
                print("server over 4 GiB: killed", file=sys.stderr)
                proc.kill()
                return
            time.sleep(0.2)

    threads = [threading.Thread(target=churn_thread,
                                args=(port, until, counter, connections // churners))
               for _ in range(churners)] + [threading.Thread(target=watch)]
    for t in threads:
        t.start()
    outs = [dict() for _ in range(clients)]

    async def scenario():
        await asyncio.sleep(0.2)
        tasks = [asyncio.create_task(client(f"ws://127.0.0.1:{port}/v1/stream", jfk, o))
                 for o in outs]
        await asyncio.gather(*tasks, return_exceptions=True)

    began = time.monotonic()
    asyncio.run(scenario())
    until.set()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(60)
    pairs = []
    for o in outs:
        seen = set()
        for arrived, d in o.get("docs", []):
            for seg in d.get("segments", []):
                if not seg["final"] or seg["id"] in seen:
                    continue
                seen.add(seg["id"])
                chunk = min(seg["t1_ms"] // 100, len(o["sent"]) - 1)
                if chunk < 0 or "stats" in d and d is o["docs"][-1][1]:
                    continue  # flushed by the stop
                pairs.append((seg["latency_ms"], round((arrived - o["sent"][chunk]) * 1000)))
    zero = [c for r, c in pairs if r == 0 and c >= 200]
    return {"clients": clients, "churners": churners, "connections": counter[0],
            "server_peak_rss_mib": peak[0] >> 20,
            "seconds": round(took, 1), "finals": len(pairs),
            "reported_0_measured_200ms_or_more": len(zero),
            "measured_ms_of_those": sorted(zero),
            "pairs_reported_measured_ms": pairs}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--variant", action="append", required=True)
    ap.add_argument("--cpus", default="all")
    ap.add_argument("--clients", type=int, default=14)
    ap.add_argument("--churn-clients", type=int, default=4)
    ap.add_argument("--churners", type=int, default=8)
    ap.add_argument("--churn-connections", type=int, default=3200)
    ap.add_argument("--only", choices=["signals", "churn"])
    ap.add_argument("--out")
    a = ap.parse_args()
    jfk, rate = sf.read(os.path.join(ROOT, "..", "shared", "audio", "jfk.wav"), dtype="float32")
    assert rate == RATE
    jfk = np.concatenate([jfk, np.zeros(RATE, np.float32)])
    print(f"# {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}, load "
          f"{os.getloadavg()[0]:.1f}, server cpus {a.cpus}", flush=True)
    result = {}
    for v in a.variant:
        name, binary = v.split("=", 1)
        sigs = [] if a.only == "churn" else run_signals(binary, a.model, a.cpus, a.clients, jfk)
        for r in sigs:
            print(f"{name} {r['signal']}: {r['clients']} clients, closes {r['close_codes']}, "
                  f"{r['last_documents']} last documents, exit {r['exit_status']} after "
                  f"{r['signal_to_exit_s']} s")
        sys.stdout.flush()
        if a.only == "signals":
            result[name] = {"signals": sigs}
            continue
        ch = run_churn(binary, a.model, a.cpus, a.churn_clients, a.churners, jfk,
                       a.churn_connections)
        rep = [r for r, _ in ch["pairs_reported_measured_ms"]]
        mea = [m for _, m in ch["pairs_reported_measured_ms"]]
        print(f"{name} churn: {ch['connections']} connections in {ch['seconds']} s "
              f"(server peak RSS {ch['server_peak_rss_mib']} MiB) beside "
              f"{ch['clients']} real-time clients; {ch['finals']} finals, "
              f"{ch['reported_0_measured_200ms_or_more']} reported 0 ms where the client "
              f"measured >= 200 ms ({ch['measured_ms_of_those']}); reported ms "
              f"p50 {np.percentile(rep, 50):.0f}, client ms p50 {np.percentile(mea, 50):.0f}; "
              f"largest |reported - client| "
              f"{max(abs(r - m) for r, m in ch['pairs_reported_measured_ms'])} ms")
        result[name] = {"signals": sigs, "churn": ch}
        sys.stdout.flush()
    if a.out:
        with open(a.out, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()

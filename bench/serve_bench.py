#!/usr/bin/python3
"""Figures for tarnovox-serve: final latency through the server against the
same audio in process, memory per stream, the time from connecting to the
first live result, and how many concurrent real-time streams a machine
holds before the final latency p95 passes 1 s and 2 s; for several servers
side by side.

    /usr/bin/python3 bench/serve_bench.py --model models/ggml-tiny-q8_0.bin \
        --variant shared=build/tools/serve/tarnovox-serve,--isolation,thread \
        --variant process=build/tools/serve/tarnovox-serve,--isolation,process \
        --variant before=../wt-serve-before/build/tools/serve/tarnovox-serve \
        [--cpus all --cpus 0,1] [--out FILE.json]

A --variant is NAME=BINARY[,ARGUMENT...]: a server and the arguments it gets
beyond the common ones (default: one, "server", the build's server as it
starts). For every --cpus setting ("all": no pinning; else a taskset list,
e.g. 0,1 for a 2-core machine) it plays the recording (jfk.wav repeated to
about --loop-s, then 2 s of silence) through stream-eval in process, then,
variant after variant, starts one server under the same pinning and ramps N
concurrent real-time clients. The clients run in this process, outside the
taskset, so on a pinned run they do not take the server's cores.

Memory: the server and its worker processes (if any) together, as
proportional set size (Pss: a page shared by k processes counts 1/k in
each), at its peak during a step, less the server's own when idle; per
stream is that over N. Connect to first live: from the start of the
WebSocket connect to the arrival of the first document with a result.

Client-side latency of a final: the time its first document arrived minus the
time ws.send() returned for the 100 ms message that holds the audio at the
final's t1_ms. That is stream-eval's measure moved to the far side of the
socket (stream-eval reads every 50 ms, so it can be up to 50 ms late; here
documents are taken as they arrive). Finals that only the stop flushed are
counted and left out, as stream-eval leaves them out. Percentiles are nearest
rank.

This is a benchmark: it prints figures and fails only when it cannot run.
"""
import argparse
import asyncio
import http.client
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import soundfile as sf
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RATE = 16000
CHUNK = RATE // 10
TAIL_MS = 2000
LIMITS_MS = (1000.0, 2000.0)
# What the server gives every stream unless the environment says otherwise
# (OpenMP threads that sleep while they wait included); stream-eval has the
# library's defaults, so it is told the same explicitly.
HOST_ENV = {
    "TARNOVOX_MAX_UTTERANCE_MS": "10000",
    "TARNOVOX_ENDPOINT_MS": "300",
    "TARNOVOX_SPARSE_LIVE_MS": "2500",
    "TARNOVOX_LANGUAGE": "en",
    "OMP_WAIT_POLICY": "PASSIVE",
}
EXTRA_ENV = {}


def run_env(threads):
    """One environment for the server and stream-eval, so the two differ
    only in the socket between them."""
    return dict(os.environ, TARNOVOX_THREADS=str(threads), **{**HOST_ENV, **EXTRA_ENV})


def pct(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[max(0, math.ceil(p / 100.0 * len(s)) - 1)]


def norm_words(text):
    # The rules of bench/wer.cpp that matter for English model output.
    t = text.lower().replace("'", "").replace("\u2019", "").replace("\u2018", "")
    t = re.sub(r"(?<=\d)[.,](?=\d)", "", t)
    return re.sub(r"[^0-9a-z\x80-\uffff]+", " ", t).split()


def word_errors(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def pinned(cmd, cpus):
    return cmd if cpus == "all" else ["taskset", "-c", cpus] + cmd


def cpu_count(cpus):
    if cpus == "all":
        return os.cpu_count()
    n = 0
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


# ---------------------------------------------------------------- memory

def children_of(ppid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rindex(")") + 2:].split()
        if int(fields[1]) == ppid:
            out.append((int(d), int(fields[11]) + int(fields[12])))
    return out


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class MemorySampler(threading.Thread):
    """Every half second: VmRSS and Pss of each worker, VmRSS of the server.
    Pss splits the pages a worker still shares with the server (the forked
    image, the mapped model file) between them, so it is what one more stream
    costs; VmRSS counts the shared pages in every worker."""

    def __init__(self, server_pid):
        super().__init__(daemon=True)
        self.server_pid = server_pid
        self.halt = threading.Event()
        self.rss = {}
        self.pss = {}
        self.cpu_ticks = {}
        self.first_seen = {}
        self.last_seen = {}
        self.server_rss = []
        self.most_workers = 0
        self.total_pss = 0

    def run(self):
        while not self.halt.is_set():
            now = time.monotonic()
            kids = children_of(self.server_pid)
            self.most_workers = max(self.most_workers, len(kids))
            for pid, ticks in kids:
                r, p = status_kib(pid, "VmRSS"), pss_kib(pid)
                if r:
                    self.rss[pid] = max(self.rss.get(pid, 0), r)
                if p:
                    self.pss[pid] = max(self.pss.get(pid, 0), p)
                self.cpu_ticks[pid] = ticks
                self.first_seen.setdefault(pid, now)
                self.last_seen[pid] = now
            r = status_kib(self.server_pid, "VmRSS")
            if r:
                self.server_rss.append(r)
            total = pss_kib(self.server_pid) or 0
            for pid, _ in kids:
                total += pss_kib(pid) or 0
            self.total_pss = max(self.total_pss, total)
            self.halt.wait(0.5)

    def summary(self):
        hz = os.sysconf("SC_CLK_TCK")
        rss = sorted(self.rss.values())
        pss = sorted(self.pss.values())
        cores = [self.cpu_ticks[p] / hz / (self.last_seen[p] - self.first_seen[p])
                 for p in self.cpu_ticks if self.last_seen[p] - self.first_seen[p] > 5]
        mib = lambda k: None if k is None else round(k / 1024.0, 1)
        return {
            "workers_seen": len(self.rss),
            "workers_at_once": self.most_workers,
            "worker_rss_mib_p50": mib(pct(rss, 50)),
            "worker_rss_mib_max": mib(rss[-1] if rss else None),
            "worker_pss_mib_p50": mib(pct(pss, 50)),
            "worker_pss_mib_max": mib(pss[-1] if pss else None),
            "server_rss_mib_max": mib(max(self.server_rss) if self.server_rss else None),
            "worker_cores_mean": round(sum(cores) / len(cores), 3) if cores else None,
            "total_pss_mib_max": mib(self.total_pss),
        }


# ---------------------------------------------------------------- clients

async def play(url, samples, start_at):
    """One real-time client; returns its finals and timings."""
    r = {"finals": {}, "after_stop": 0, "error": None, "close_code": None, "send_lag_ms": 0.0,
         "first_result_ms": None, "first_text": None, "first_final": None}
    sent_at = []
    stop_at = None
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    try:
        opened = time.monotonic()
        async with websockets.connect(url, max_size=None, ping_interval=None,
                                      open_timeout=20, close_timeout=20) as ws:
            r["connect_ms"] = (time.monotonic() - opened) * 1000.0
            await ws.send(json.dumps({"format": "f32le", "rate": RATE, "language": "en"}))
            # The library's latency_ms counts from its stream start (the
            # config message) as if audio flowed from then on, so the audio
            # follows at once, as a live client's would.
            first = time.monotonic()

            async def receive():
                async for m in ws:
                    now = time.monotonic()
                    if not isinstance(m, str):
                        continue
                    segments = json.loads(m).get("segments", [])
                    if segments and r["first_result_ms"] is None:
                        r["first_result_ms"] = (now - opened) * 1000.0
                        r["first_text"] = segments[0]["text"].strip()
                        r["first_final"] = bool(segments[0].get("final"))
                    for seg in segments:
                        if not seg.get("final") or seg["id"] in r["finals"]:
                            continue
                        late = stop_at is not None and now >= stop_at
                        r["after_stop"] += late
                        r["finals"][seg["id"]] = dict(seg, recv=now, after_stop=late)

            rx = asyncio.create_task(receive())
            n = math.ceil(len(samples) / CHUNK)
            for i in range(n):
                due = first + i * 0.1
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                await ws.send(samples[i * CHUNK:(i + 1) * CHUNK].tobytes())
                t = time.monotonic()
                sent_at.append(t)
                r["send_lag_ms"] = max(r["send_lag_ms"], (t - due) * 1000.0)
            stop_at = time.monotonic()
            await ws.send(json.dumps({"type": "stop"}))
            await asyncio.wait_for(rx, 120)
            r["close_code"] = ws.close_code
    except Exception as e:  # a 503, a reset, a timeout: the run reports it
        r["error"] = f"{type(e).__name__}: {e}"
    lat, lib = [], []
    for seg in r["finals"].values():
        if seg["after_stop"]:
            continue
        k = min(max(0, math.ceil(seg["t1_ms"] / 100.0) - 1), len(sent_at) - 1)
        if k >= 0:
            lat.append((seg["recv"] - sent_at[k]) * 1000.0)
        lib.append(float(seg["latency_ms"]))
    r["client_ms"], r["library_ms"] = lat, lib
    r["text"] = " ".join(s["text"].strip() for _, s in sorted(r["finals"].items()))
    return r


async def run_clients(url, samples, n, stagger_s):
    t0 = time.monotonic() + 0.5
    return await asyncio.gather(*[play(url, samples, t0 + i * stagger_s) for i in range(n)])


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, variant, model, cpus, threads, max_streams, log_path):
        self.log = open(log_path, "w+")
        cmd = pinned([variant[0], "--port", "0", "--model", model, "--language", "en",
                      "--threads", str(threads), "--max-streams", str(max_streams),
                      *variant[1:]], cpus)
        # taskset execs the server, so the pid is the server's own.
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=self.log, env=run_env(threads))
        deadline = time.monotonic() + 30
        self.port = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(log_path) as f:
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", f.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            with open(log_path) as f:
                raise RuntimeError("server did not start: " + f.read())

    def idle(self, timeout=30):
        """Waits until no worker is left and the server has no stream open
        (as far as an older server without /healthz tells: no worker)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not children_of(self.proc.pid) and self.streams() in (0, None):
                return True
            time.sleep(0.1)
        return False

    def metric(self, name):
        """One sample of /metrics (None from a server without it)."""
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            conn.request("GET", "/metrics")
            res = conn.getresponse()
            text = res.read().decode()
            conn.close()
        except OSError:
            return None
        if res.status != 200:
            return None
        m = re.search(rf"^{re.escape(name)} (\S+)$", text, re.M)
        return float(m.group(1)) if m else None

    def total_pss_kib(self):
        return (pss_kib(self.proc.pid) or 0) + sum(pss_kib(p) or 0
                                                   for p, _ in children_of(self.proc.pid))

    def streams(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            conn.request("GET", "/healthz")
            res = conn.getresponse()
            body = res.read()
            conn.close()
            return json.loads(body)["streams"] if res.status == 200 else None
        except (OSError, ValueError, KeyError):
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def run_step(server, samples, n, stagger_s, ref_words, idle_pss_kib):
    mem = MemorySampler(server.proc.pid)
    mem.start()
    started = time.monotonic()
    results = asyncio.run(run_clients(f"ws://127.0.0.1:{server.port}/v1/stream",
                                      samples, n, stagger_s))
    wall = time.monotonic() - started
    mem.halt.set()
    mem.join()
    client = [x for r in results for x in r["client_ms"]]
    library = [x for r in results for x in r["library_ms"]]
    errors = [r["error"] for r in results if r["error"]]
    bad_close = sum(1 for r in results if not r["error"] and r["close_code"] != 1000)
    words = [norm_words(r["text"]) for r in results]
    first = [r["first_result_ms"] for r in results if r["first_result_ms"] is not None]
    handshake = [r["connect_ms"] for r in results if "connect_ms" in r]
    ref = ref_words if ref_words is not None else words[0]
    wrong = [word_errors(ref, w) for w in words]
    step = {
        "n": n,
        "wall_s": round(wall, 1),
        "finals": len(client),
        "after_stop": sum(r["after_stop"] for r in results),
        "client_ms": {"p50": pct(client, 50), "p95": pct(client, 95), "max": max(client, default=None)},
        "library_ms": {"p50": pct(library, 50), "p95": pct(library, 95), "max": max(library, default=None)},
        "word_errors_max": max(wrong),
        "clients_exact": sum(1 for w in wrong if w == 0),
        "ref_words": len(ref),
        "failed_clients": len(errors) + bad_close,
        "errors": errors[:3],
        "send_lag_ms_max": round(max(r["send_lag_ms"] for r in results), 1),
        "memory": mem.summary(),
        "first_result_ms": {"p50": pct(first, 50), "p95": pct(first, 95),
                            "max": max(first, default=None)},
        "connect_ms": {"p50": pct(handshake, 50), "p95": pct(handshake, 95)},
        "text": results[0]["text"] if n == 1 else None,
    }
    total = step["memory"]["total_pss_mib_max"]
    step["memory"]["per_stream_mib"] = (None if not total else
                                        round((total - idle_pss_kib / 1024.0) / n, 1))
    # What the step left behind once its streams are gone: the decode
    # states the shared model made stay pooled. The peak less that is what
    # the streams themselves held.
    server.idle()
    time.sleep(1.0)
    after = server.total_pss_kib()
    states = server.metric("tarnovox_serve_decode_states")
    step["memory"]["idle_after_mib"] = round(after / 1024.0, 1)
    step["memory"]["decode_states"] = None if states is None else int(states)
    step["memory"]["beyond_pool_mib"] = (None if not total else
                                         round((total - after / 1024.0) / n, 1))
    served = step["failed_clients"] == 0 and step["client_ms"]["p95"] is not None
    for limit in LIMITS_MS:
        step[f"ok{limit:.0f}"] = served and step["client_ms"]["p95"] <= limit
    step["words_right"] = step["word_errors_max"] == 0
    return step, words[0]


# ---------------------------------------------------------------- in process

def in_process(stream_eval, model, wav, cpus, threads, outdir):
    out = os.path.join(outdir, f"in-process-{cpus.replace(',', '_')}.json")
    env = run_env(threads)
    cmd = pinned([stream_eval, "--model", model, "--tail", str(TAIL_MS), "--json", out, wav], cpus)
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        return {"error": p.stdout[-2000:]}
    d = json.load(open(out))
    return {
        "client_ms": {k: d["latency"]["final"][k] for k in ("p50", "p95", "max")},
        "library_ms": {k: d["latency"]["library"][k] for k in ("p50", "p95", "max")},
        "finals": d["latency"]["final"]["n"],
        "after_stop": d["latency"]["finals_after_stop"],
        "rss_mib_max": round(d["cost"]["rss_max_kib"] / 1024.0, 1),
        "cpu_cost": round(d["cost"]["stream_cpu_cost"], 3),
        "text": d["text"]["stream_text"],
    }


# ---------------------------------------------------------------- report

def f0(x):
    return "-" if x is None else f"{x:.0f}"


def f1(x):
    return "-" if x is None else f"{x:.1f}"


def print_in_process(cpus, ip):
    print(f"\n== cpus {cpus}: one stream in process (stream-eval), ms")
    if "error" in ip:
        print("  stream-eval failed:", ip["error"][-300:])
        return
    cm, lm = ip["client_ms"], ip["library_ms"]
    print(f"  finals {ip['finals']}, final latency p50 / p95 / max {f0(cm['p50'])} / {f0(cm['p95'])}"
          f" / {f0(cm['max'])}; library latency_ms {f0(lm['p50'])} / {f0(lm['p95'])} /"
          f" {f0(lm['max'])}; peak RSS {f1(ip['rss_mib_max'])} MiB")


def print_config(c):
    print(f"\n== {c['variant']}, cpus {c['cpus']} ({c['cores']} cores), --threads {c['threads']};"
          f" idle server {f1(c['idle_pss_kib'] / 1024.0)} MiB Pss")
    fl = c["first_live"]
    print(f"  connect to first result, {fl['runs']} single clients speaking from the start:"
          f" p50 {f0(fl['first_result_ms']['p50'])} ms, max {f0(fl['first_result_ms']['max'])} ms"
          f" (the handshake alone p50 {f1(fl['connect_ms']['p50'])} ms)")
    print("  (latency in ms; memory in MiB; 1st: connect to first result of the jfk clients)")
    print(f"  {'N':>3} {'finals':>6} {'stop':>4} {'cli p50':>7} {'cli p95':>7} {'cli max':>7}"
          f" {'1st p50':>7} {'1st p95':>7} {'werr max':>8} {'exact':>5} {'fail':>4} {'lag':>5}"
          f" {'total':>6} {'/strm':>6} {'-pool':>6} {'st':>3} {'wRSS':>6}  <=1s <=2s")
    for s in c["steps"]:
        m = s["memory"]
        print(f"  {s['n']:>3} {s['finals']:>6} {s['after_stop']:>4} {f0(s['client_ms']['p50']):>7}"
              f" {f0(s['client_ms']['p95']):>7} {f0(s['client_ms']['max']):>7}"
              f" {f0(s['first_result_ms']['p50']):>7} {f0(s['first_result_ms']['p95']):>7}"
              f" {s['word_errors_max']:>4}/{s['ref_words']:<3} {s['clients_exact']:>5}"
              f" {s['failed_clients']:>4} {f0(s['send_lag_ms_max']):>5}"
              f" {f1(m['total_pss_mib_max']):>6} {f1(m['per_stream_mib']):>6}"
              f" {f1(m['beyond_pool_mib']):>6} {m['decode_states'] if m['decode_states'] is not None else '-':>3}"
              f" {f1(m['worker_rss_mib_p50']):>6}  {'yes' if s['ok1000'] else 'NO':>4}"
              f" {'yes' if s['ok2000'] else 'NO':>4}")
        for e in s["errors"]:
            print("      client error:", e)
    tried = max((s["n"] for s in c["steps"]), default=None)
    for limit in LIMITS_MS:
        key = f"{limit:.0f}"
        print(f"  largest N with client-side p95 <= {key} ms and every client served: "
              f"{c['largest_ok'][key] or 'none'}"
              + ("" if c["bounded"][key] else f" (no step failed; {tried} was the most tried)"))
    print(f"  every client's words the one-stream text at every N: "
          f"{'yes' if all(s['words_right'] for s in c['steps']) else 'no'}")
    if c["skipped"]:
        print("  not run for the time budget: N =", ", ".join(map(str, c["skipped"])))


def load_line():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def default_ramp(cores):
    if cores <= 4:
        return [1, 2, 4, 6, 8, 12, 16, 24]
    return [1, 8, 16, 24, 32, 48, 64, 96, 128]


def bound(steps, key):
    """The largest passing N below the smallest failing one, and whether a
    failure bounded it at all."""
    fails = [s["n"] for s in steps if not s[key]]
    hi = min(fails) if fails else None
    oks = [s["n"] for s in steps if s[key] and (hi is None or s["n"] < hi)]
    return (max(oks) if oks else None), hi is not None


def next_n(steps, ramp, key):
    """Up the ramp until a step fails, then halve the gap between the last
    pass and the first failure while it is wider than a quarter of the pass."""
    tested = {s["n"] for s in steps}
    lo, failed = bound(steps, key)
    if not failed:
        rest = [n for n in ramp if n not in tested and n > max(tested, default=0)]
        return rest[0] if rest else None
    hi = min(s["n"] for s in steps if not s[key])
    if lo is None or hi - lo <= max(1, lo // 4):
        return None
    return (lo + hi) // 2


def parse_variant(text, default_server):
    name, eq, rest = text.partition("=")
    if not eq or not rest:
        sys.exit(f"--variant {text}: NAME=BINARY[,ARGUMENT...] expected")
    return name, rest.split(",")


# Speech from its first moment on, without a pause: its first result is a
# live one, due one decode step after the audio starts.
FIRST_TEXT = ("Good morning everyone and thank you for joining the weekly planning meeting "
              "about the next release of the library")


def speech_clip(tmp):
    raw, clip = os.path.join(tmp, "first-raw.wav"), os.path.join(tmp, "first.wav")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, FIRST_TEXT], check=True)
    subprocess.run(["sox", "-R", raw, "-r", str(RATE), "-c", "1", clip], check=True)
    audio, _ = sf.read(clip, dtype="float32")
    return np.concatenate([audio, np.zeros(RATE, np.float32)])


def first_live(server, clip, times):
    """One client at a time: from the start of the connect to the first
    document with a result."""
    url = f"ws://127.0.0.1:{server.port}/v1/stream"
    first, handshake = [], []
    for _ in range(times):
        server.idle()
        r = asyncio.run(play(url, clip, time.monotonic()))
        if r["first_result_ms"] is not None:
            first.append(r["first_result_ms"])
        if "connect_ms" in r:
            handshake.append(r["connect_ms"])
    return {"runs": times, "first_result_ms": {"p50": pct(first, 50), "max": max(first, default=None)},
            "connect_ms": {"p50": pct(handshake, 50), "max": max(handshake, default=None)}}


def own_threads(cmd, common):
    """The threads a decode of this server: a --threads among its own
    arguments comes after the common one and wins."""
    own = [cmd[i + 1] for i in range(1, len(cmd) - 1) if cmd[i] == "--threads"]
    return int(own[-1]) if own else common


def ramp_server(variant, args, cpus, cores, ramp, samples, audio_s, tmp, share, must, clip):
    """One server: the ramp from one stream up to where the 2 s bound
    fails, refining the 1 s bound on the way."""
    name, cmd = variant
    conf = {"variant": name, "command": cmd, "cpus": cpus, "cores": cores,
            "threads": own_threads(cmd, args.threads), "ramp": ramp, "steps": [], "skipped": []}
    began = time.monotonic()
    server = Server(cmd, args.model, cpus, args.threads, max(ramp + list(must)) + 4,
                    os.path.join(tmp, f"server-{name}-{cpus.replace(',', '_')}.log"))
    ref = None
    try:
        time.sleep(1)
        conf["idle_pss_kib"] = server.total_pss_kib()
        conf["first_live"] = first_live(server, clip, args.first_times)
        print(f"   connect to first result, speech from the start: p50"
              f" {f0(conf['first_live']['first_result_ms']['p50'])} ms", flush=True)
        while True:
            n = next_n(conf["steps"], ramp, "ok1000")
            if n is None:
                n = next_n(conf["steps"], ramp, "ok2000")
            if n is None:
                # the memory figures' N, where the ramp stopped short of them
                left = [m for m in must if m not in {st["n"] for st in conf["steps"]}]
                n = left[0] if left else None
            if n is None:
                break
            guess = audio_s + n * args.stagger_ms / 1000.0 + 5
            if n != 1 and time.monotonic() - began + guess > share:
                conf["skipped"].append(n)
                break
            server.idle()
            print(f"-- {name}, cpus {cpus}: {n} streams ... (load {load_line()})", flush=True)
            step, first = run_step(server, samples, n, args.stagger_ms / 1000.0, ref,
                                   conf["idle_pss_kib"])
            if n == 1:
                ref = first
            conf["steps"].append(step)
            print(f"   client p95 {f0(step['client_ms']['p95'])} ms, first result p50"
                  f" {f0(step['first_result_ms']['p50'])} ms, word errors max"
                  f" {step['word_errors_max']}, failed {step['failed_clients']}, per stream"
                  f" {f1(step['memory']['per_stream_mib'])} MiB", flush=True)
    finally:
        server.stop()
    conf["steps"].sort(key=lambda st: st["n"])
    conf["largest_ok"], conf["bounded"] = {}, {}
    for limit in LIMITS_MS:
        key = f"{limit:.0f}"
        conf["largest_ok"][key], conf["bounded"][key] = bound(conf["steps"], "ok" + key)
    return conf


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_server = os.path.join(ROOT, "build/tools/serve/tarnovox-serve")
    ap.add_argument("--variant", action="append",
                    help="NAME=BINARY[,ARGUMENT...]; repeatable (default: the build's server)")
    ap.add_argument("--model", default=os.path.join(ROOT, "models/ggml-tiny-q8_0.bin"))
    ap.add_argument("--stream-eval", default=os.path.join(ROOT, "build/bench/stream-eval"))
    ap.add_argument("--audio", default="/work/shared/audio/jfk.wav", help="16 kHz mono recording")
    ap.add_argument("--loop-s", type=float, default=30.0,
                    help="repeat the recording until it is at least this long (default 30)")
    ap.add_argument("--cpus", action="append",
                    help="'all' or a taskset list; repeatable (default: all, then 0,1)")
    ap.add_argument("--threads", type=int, default=2, help="decoder threads per decode (2)")
    ap.add_argument("--ramp", help="comma-separated N for every --cpus (default: from the core count)")
    ap.add_argument("--memory-n", default="1,8,32",
                    help="N always run on the whole machine, for the memory figures (1,8,32)")
    ap.add_argument("--stagger-ms", type=float, default=137.0,
                    help="start of client i is i times this late, so the utterance ends"
                         " of identical clients do not all fall on one instant (137)")
    ap.add_argument("--budget-s", type=float, default=1800.0, help="whole run, roughly (1800)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set for the server and stream-eval, e.g. OMP_WAIT_POLICY=PASSIVE; repeatable")
    ap.add_argument("--first-times", type=int, default=5,
                    help="single clients timed from connect to the first result (5)")
    ap.add_argument("--out", help="write every figure as JSON to this file")
    args = ap.parse_args()
    for kv in args.env:
        name, eq, value = kv.partition("=")
        if not eq:
            sys.exit(f"--env {kv}: NAME=VALUE expected")
        EXTRA_ENV[name] = value
    cpus_list = args.cpus or ["all", "0,1"]
    variants = [parse_variant(v, default_server) for v in args.variant or []] or \
        [("server", [default_server])]
    memory_n = [int(x) for x in args.memory_n.split(",") if x]

    audio, rate = sf.read(args.audio, dtype="float32", always_2d=True)
    if rate != RATE:
        sys.exit(f"{args.audio}: {rate} Hz; this benchmark plays 16 kHz recordings")
    audio = audio.mean(axis=1).astype(np.float32)
    reps = max(1, math.ceil(args.loop_s * RATE / len(audio)))
    looped = np.tile(audio, reps)
    samples = np.concatenate([looped, np.zeros(RATE * TAIL_MS // 1000, np.float32)])
    tmp = tempfile.mkdtemp(prefix="serve-bench-")
    wav = os.path.join(tmp, "looped.wav")
    sf.write(wav, looped, RATE, subtype="PCM_16")
    audio_s = len(samples) / RATE
    clip = speech_clip(tmp)

    began = time.monotonic()
    print(f"serve_bench {time.strftime('%Y-%m-%dT%H:%M:%S')}  nproc {os.cpu_count()}  load {load_line()}")
    print(f"audio: {args.audio} x{reps} = {len(looped) / RATE:.1f} s + {TAIL_MS} ms silence, 100 ms"
          f" messages at real-time pace, stagger {args.stagger_ms:.0f} ms; model {args.model}")
    for name, cmd in variants:
        print(f"variant {name}: {' '.join(cmd)}")
    if args.env:
        print("environment:", " ".join(args.env))
    report = {"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "nproc": os.cpu_count(),
              "load_start": load_line(), "audio": args.audio, "repeats": reps,
              "audio_s": audio_s, "threads": args.threads, "env": args.env,
              "variants": [{"name": n, "command": c} for n, c in variants],
              "in_process": {}, "configs": []}
    runs = [(cpus, v) for cpus in cpus_list for v in variants]
    for ri, (cpus, variant) in enumerate(runs):
        cores = cpu_count(cpus)
        ramp = [int(x) for x in args.ramp.split(",")] if args.ramp else default_ramp(cores)
        if cpus not in report["in_process"]:
            print(f"\n-- cpus {cpus}: in process ...", flush=True)
            report["in_process"][cpus] = in_process(args.stream_eval, args.model, wav, cpus,
                                                    args.threads, tmp)
        share = (args.budget_s - (time.monotonic() - began)) / (len(runs) - ri)
        must = memory_n if cpus == "all" else ()
        report["configs"].append(ramp_server(variant, args, cpus, cores, ramp, samples, audio_s,
                                             tmp, share, must, clip))
    report["load_end"] = load_line()
    report["wall_s"] = round(time.monotonic() - began, 1)

    print("\n================ tarnovox-serve benchmark")
    print(f"nproc {os.cpu_count()}, load at start {report['load_start']}, at end {report['load_end']},"
          f" {report['wall_s']:.0f} s in all")
    print(f"audio {os.path.basename(args.audio)} x{reps} + {TAIL_MS} ms silence ({audio_s:.1f} s) per client")
    for cpus, ip in report["in_process"].items():
        print_in_process(cpus, ip)
    for c in report["configs"]:
        print_config(c)
    print("\nfinals: finals timed; stop: finals only the stop flushed (not timed); cli: client-side"
          " latency of finals; 1st: connect to the first result; werr: word errors of the worst"
          " client against the one-stream text; exact: clients with none; fail: clients refused,"
          " cut off or not closed with 1000; lag: worst client send behind its real-time deadline,"
          " ms; total: peak Pss of the server and its workers; /strm: total less the idle"
          " server's, over N; -pool: total less the server's after the step (its pooled"
          " decode states kept), over N; st: decode states pooled after the step; wRSS: median"
          " over workers of each worker's peak VmRSS.")
    if args.out:
        with open(args.out, "w") as f:
            json.dump(report, f, indent=1)
        print("JSON:", args.out)


if __name__ == "__main__":
    main()

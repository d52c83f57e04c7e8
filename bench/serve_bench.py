#!/usr/bin/python3
"""Figures for tarnovox-serve: final latency through the server against the
same audio in process, resident memory per stream, and how many concurrent
real-time streams a machine holds before the final latency p95 passes 2 s.

    /usr/bin/python3 bench/serve_bench.py --server build/tools/serve/tarnovox-serve \
        --model models/ggml-tiny-q8_0.bin [--cpus all --cpus 0,1] [--out FILE.json]

For every --cpus setting ("all": no pinning; else a taskset list, e.g. 0,1 for
a 2-core machine) it plays the recording (jfk.wav repeated to about 30 s, then
2 s of silence) through stream-eval in process, then starts one server under
the same pinning and ramps N concurrent real-time clients. The clients run in
this process, outside the taskset, so on a pinned run they do not take the
server's cores.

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
LIMIT_MS = 2000.0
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
        }


# ---------------------------------------------------------------- clients

async def play(url, samples, start_at):
    """One real-time client; returns its finals and timings."""
    r = {"finals": {}, "after_stop": 0, "error": None, "close_code": None, "send_lag_ms": 0.0}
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
                    for seg in json.loads(m).get("segments", []):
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
    def __init__(self, binary, model, cpus, threads, max_streams, log_path):
        self.log = open(log_path, "w+")
        cmd = pinned([binary, "--port", "0", "--model", model, "--language", "en",
                      "--threads", str(threads), "--max-streams", str(max_streams)], cpus)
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
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not children_of(self.proc.pid):
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def run_step(server, samples, n, stagger_s, ref_words):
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
        "text": results[0]["text"] if n == 1 else None,
    }
    step["ok"] = (step["failed_clients"] == 0 and step["client_ms"]["p95"] is not None
                  and step["client_ms"]["p95"] <= LIMIT_MS)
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


def print_config(c):
    print(f"\n== cpus {c['cpus']} ({c['cores']} cores), server --threads {c['threads']}")
    ip = c["in_process"]
    one = next((s for s in c["steps"] if s["n"] == 1), None)
    print("Final latency, one stream, ms (client-side | library latency_ms)")
    print(f"  {'':<22} {'finals':>6} {'stop':>4} {'p50':>6} {'p95':>6} {'max':>6} | {'p50':>6} {'p95':>6} {'max':>6}")
    rows = []
    if "error" not in ip:
        rows.append(("in process (stream-eval)", ip))
    else:
        print("  in process: stream-eval failed:", ip["error"][-300:])
    if one:
        rows.append(("through the server", one))
    for name, s in rows:
        cm, lm = s["client_ms"], s["library_ms"]
        print(f"  {name:<24} {s['finals']:>4} {s['after_stop']:>4} {f0(cm['p50']):>6} {f0(cm['p95']):>6} {f0(cm['max']):>6}"
              f" | {f0(lm['p50']):>6} {f0(lm['p95']):>6} {f0(lm['max']):>6}")
    if one and "error" not in ip:
        we = word_errors(norm_words(ip["text"]), norm_words(one["text"]))
        print(f"  text, server vs in process: {we} word errors of {len(norm_words(ip['text']))};"
              f" in-process peak RSS {f1(ip['rss_mib_max'])} MiB, stream CPU/audio {ip['cpu_cost']}")
    print("Capacity ramp (clients outside the taskset; latency in ms; memory in MiB)")
    print(f"  {'N':>3} {'finals':>6} {'stop':>4} {'cli p50':>7} {'cli p95':>7} {'cli max':>7} {'lib p50':>7} {'lib p95':>7}"
          f" {'werr max':>8} {'exact':>5} {'fail':>4} {'lag':>5} {'wRSS':>6} {'wPSS':>6} {'srvRSS':>6} {'cores':>5}  ok")
    for s in c["steps"]:
        m = s["memory"]
        print(f"  {s['n']:>3} {s['finals']:>6} {s['after_stop']:>4} {f0(s['client_ms']['p50']):>7} {f0(s['client_ms']['p95']):>7}"
              f" {f0(s['client_ms']['max']):>7} {f0(s['library_ms']['p50']):>7} {f0(s['library_ms']['p95']):>7}"
              f" {s['word_errors_max']:>4}/{s['ref_words']:<3} {s['clients_exact']:>5} {s['failed_clients']:>4}"
              f" {f0(s['send_lag_ms_max']):>5} {f1(m['worker_rss_mib_p50']):>6} {f1(m['worker_pss_mib_p50']):>6}"
              f" {f1(m['server_rss_mib_max']):>6} {m['worker_cores_mean'] if m['worker_cores_mean'] is not None else '-':>5}"
              f"  {'yes' if s['ok'] else 'NO'}")
        for e in s["errors"]:
            print("      client error:", e)
    tried = max((s["n"] for s in c["steps"]), default=None)
    print(f"  largest N with client-side p95 <= {LIMIT_MS:.0f} ms and every client served: "
          f"{c['largest_ok'] or 'none'}"
          + ("" if c["bounded_by_failure"] else f" (no step failed; {tried} was the most tried)"))
    print(f"  the same by the library's latency_ms p95: {c['largest_ok_library'] or 'none'}"
          + ("" if c["library_bounded"] else f" (no step failed; {tried} was the most tried)"))
    if c["skipped"]:
        print("  not run for the time budget: N =", ", ".join(map(str, c["skipped"])))


def load_line():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def default_ramp(cores):
    if cores <= 4:
        return [1, 2, 4, 6, 8, 12, 16]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", default=os.path.join(ROOT, "build/tools/serve/tarnovox-serve"))
    ap.add_argument("--model", default=os.path.join(ROOT, "models/ggml-tiny-q8_0.bin"))
    ap.add_argument("--stream-eval", default=os.path.join(ROOT, "build/bench/stream-eval"))
    ap.add_argument("--audio", default="/work/shared/audio/jfk.wav", help="16 kHz mono recording")
    ap.add_argument("--loop-s", type=float, default=30.0,
                    help="repeat the recording until it is at least this long (default 30)")
    ap.add_argument("--cpus", action="append",
                    help="'all' or a taskset list; repeatable (default: all, then 0,1)")
    ap.add_argument("--threads", type=int, default=2, help="decoder threads per stream (2)")
    ap.add_argument("--ramp", help="comma-separated N for every --cpus (default: from the core count)")
    ap.add_argument("--stagger-ms", type=float, default=137.0,
                    help="start of client i is i times this late, so the utterance ends"
                         " of identical clients do not all fall on one instant (137)")
    ap.add_argument("--budget-s", type=float, default=600.0, help="whole run, roughly (600)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set for the server and stream-eval, e.g. OMP_WAIT_POLICY=PASSIVE; repeatable")
    ap.add_argument("--out", help="write every figure as JSON to this file")
    args = ap.parse_args()
    for kv in args.env:
        name, eq, value = kv.partition("=")
        if not eq:
            sys.exit(f"--env {kv}: NAME=VALUE expected")
        EXTRA_ENV[name] = value
    cpus_list = args.cpus or ["all", "0,1"]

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

    began = time.monotonic()
    print(f"serve_bench {time.strftime('%Y-%m-%dT%H:%M:%S')}  nproc {os.cpu_count()}  load {load_line()}")
    print(f"audio: {args.audio} x{reps} = {len(looped) / RATE:.1f} s + {TAIL_MS} ms silence, 100 ms"
          f" messages at real-time pace, stagger {args.stagger_ms:.0f} ms; model {args.model}")
    if args.env:
        print("environment:", " ".join(args.env))
    report = {"date": time.strftime("%Y-%m-%dT%H:%M:%S"), "nproc": os.cpu_count(),
              "load_start": load_line(), "audio": args.audio, "repeats": reps,
              "audio_s": audio_s, "threads": args.threads, "env": args.env, "configs": []}
    for ci, cpus in enumerate(cpus_list):
        cores = cpu_count(cpus)
        ramp = [int(x) for x in args.ramp.split(",")] if args.ramp else default_ramp(cores)
        # What a later --cpus setting needs (in process, then about five
        # steps) stays in reserve.
        reserve = (len(cpus_list) - ci - 1) * (audio_s + 10 + 5 * (audio_s + 5))
        share = args.budget_s - (time.monotonic() - began) - reserve
        cfg_began = time.monotonic()
        print(f"\n-- cpus {cpus}: in process ...", flush=True)
        conf = {"cpus": cpus, "cores": cores, "threads": args.threads, "ramp": ramp,
                "in_process": in_process(args.stream_eval, args.model, wav, cpus, args.threads, tmp),
                "steps": [], "skipped": [], "largest_ok": None, "largest_ok_library": None,
                "bounded_by_failure": False}
        server = Server(args.server, args.model, cpus, args.threads, max(ramp) + 4,
                        os.path.join(tmp, f"server-{ci}.log"))
        ref = None
        try:
            while True:
                n = next_n(conf["steps"], ramp, "ok")
                if n is None:
                    break
                guess = audio_s + n * args.stagger_ms / 1000.0 + 5
                if n != 1 and time.monotonic() - cfg_began + guess > share:
                    conf["skipped"].append(n)
                    break
                server.idle()
                print(f"-- cpus {cpus}: {n} streams ... (load {load_line()})", flush=True)
                step, first = run_step(server, samples, n, args.stagger_ms / 1000.0, ref)
                if n == 1:
                    ref = first
                step["lib_ok"] = (step["failed_clients"] == 0 and step["library_ms"]["p95"] is not None
                                  and step["library_ms"]["p95"] <= LIMIT_MS)
                conf["steps"].append(step)
                print(f"   client p95 {f0(step['client_ms']['p95'])} ms, library p95"
                      f" {f0(step['library_ms']['p95'])} ms, word errors max {step['word_errors_max']},"
                      f" failed {step['failed_clients']}", flush=True)
        finally:
            server.stop()
        conf["steps"].sort(key=lambda st: st["n"])
        conf["largest_ok"], conf["bounded_by_failure"] = bound(conf["steps"], "ok")
        conf["largest_ok_library"], conf["library_bounded"] = bound(conf["steps"], "lib_ok")
        report["configs"].append(conf)
    report["load_end"] = load_line()
    report["wall_s"] = round(time.monotonic() - began, 1)

    print("\n================ tarnovox-serve benchmark")
    print(f"nproc {os.cpu_count()}, load at start {report['load_start']}, at end {report['load_end']},"
          f" {report['wall_s']:.0f} s in all")
    print(f"audio {os.path.basename(args.audio)} x{reps} + {TAIL_MS} ms silence ({audio_s:.1f} s) per client")
    for c in report["configs"]:
        print_config(c)
    print("\nfinals: finals timed; stop: finals only the stop flushed (not timed); cli: client-side latency; lib: the library's latency_ms; werr: word errors of the worst"
          " client against the one-stream text; exact: clients with none; fail: clients refused, cut"
          " off or not closed with 1000; lag: worst client send behind its real-time deadline, ms;"
          " wRSS/wPSS: median over workers of each worker's peak VmRSS/Pss; srvRSS: server (parent)"
          " VmRSS; cores: mean CPU of a worker over its life.")
    if args.out:
        with open(args.out, "w") as f:
            json.dump(report, f, indent=1)
        print("JSON:", args.out)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Two servers behind Debian's nginx on loopback, configured from
tools/serve/nginx.conf.example: eight clients at once through nginx, each
playing a recording of its own, must each get their own text back, both
servers must have taken streams, and /metrics stays private.

    python3 nginx_test.py --server BIN --model MODEL --audio DIR --out DIR

DIR (--audio) holds jfk.wav, one of the eight; the other seven are espeak-ng
sentences made into --out, which also receives nginx.conf, nginx's logs and
the servers' standard error. Exit 0 on pass, 1 on failure, 77 (skip) when
/usr/sbin/nginx is missing, unless CI is "true".
"""
import argparse
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import soundfile
import websockets

from prometheus_client.parser import text_string_to_metric_families

from serve_support import word_errors

NGINX = "/usr/sbin/nginx"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nginx.conf.example")

JFK_TEXT = ("And so, my fellow Americans, ask not what your country can do for you,"
            " ask what you can do for your country.")
# No numerals and little shared vocabulary, so a stream that got another
# stream's audio shows as a poor match to its own sentence; each is one the
# tiny model hears word for word in espeak-ng's voice, so the margin below
# is left for timing, not for the model's ear.
SENTENCES = [
    "He forgot his umbrella at the restaurant.",
    "My brother is learning to play the guitar.",
    "Please send the report to the office by Friday.",
    "The library closes early on Sunday evening.",
    "The weather today is sunny and warm.",
    "Turn left at the church and follow the narrow road.",
    "We will meet in the garden after lunch.",
]

READY_WITHIN = 30     # seconds for a server or nginx to start listening
CLOSED_WITHIN = 90    # seconds after the stop for the last document and the close
TAIL_S = 1.0          # silence after the speech, so the gate ends the utterance


def words(text):
    return re.findall(r"[a-z0-9]+", text.lower().replace("'", ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, model, log_path):
    log = open(log_path, "w")
    proc = subprocess.Popen([binary, "--port", "0", "--model", model, "--language", "en",
                             "--threads", "1", "--max-streams", "4"],
                            stdout=log, stderr=log)
    return proc, log


def wait_listening(procs, log_paths):
    ports = []
    deadline = time.monotonic() + READY_WITHIN
    for proc, path in zip(procs, log_paths):
        port = None
        while port is None and time.monotonic() < deadline and proc.poll() is None:
            with open(path) as f:
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", f.read())
            if m:
                port = int(m.group(1))
            else:
                time.sleep(0.05)
        if port is None:
            with open(path) as f:
                raise RuntimeError(f"server did not start: {f.read()}")
        ports.append(port)
    return ports


def nginx_conf(outdir, listen_port, upstream_ports):
    """The example with the two servers and the listening address replaced,
    inside a main context that keeps every file nginx writes in outdir."""
    with open(EXAMPLE) as f:
        example = f.read()
    upstream = re.search(r"upstream\s+\w+\s*\{[^}]*\}", example)
    if not upstream:
        raise RuntimeError("nginx.conf.example has no upstream block")
    lines = re.findall(r"^\s*server\s+[^;{]+;\s*$", upstream.group(0), re.M)
    if len(lines) != 2:
        raise RuntimeError(f"the example's upstream has {len(lines)} server lines, not 2")
    block = upstream.group(0)
    for line, port in zip(lines, upstream_ports):
        # the address only: the example's parameters stay as they are
        block = block.replace(line, re.sub(r"server\s+\S+?(?=[\s;])", f"server 127.0.0.1:{port}",
                                           line, count=1), 1)
    conf, listens = re.subn(r"^(\s*)listen\s+[^;]+;", rf"\g<1>listen 127.0.0.1:{listen_port};",
                            example.replace(upstream.group(0), block), flags=re.M)
    if listens != 1:
        raise RuntimeError(f"the example has {listens} listen lines, not 1")
    tmp = os.path.join(outdir, "tmp")
    os.makedirs(tmp, exist_ok=True)
    built = subprocess.run([NGINX, "-V"], capture_output=True, text=True).stderr
    temp_paths = "".join(f"    {m}_temp_path {tmp}/{m};\n"
                         for m in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
                         if m == "client_body" or f"--without-http_{m}_module" not in built)
    # As root nginx would hand its workers to "nobody", who cannot write
    # into an out dir that root made.
    user = "user root;\n" if os.geteuid() == 0 else ""
    return (f"{user}worker_processes 1;\npid {outdir}/nginx.pid;\n"
            f"error_log {outdir}/error.log info;\n"
            "events { worker_connections 256; }\n"
            f"http {{\n    access_log {outdir}/access.log;\n{temp_paths}\n{conf}\n}}\n")


def start_nginx(outdir, upstream_ports):
    last = ""
    for _ in range(3):  # the free port may be taken between the probe and nginx
        port = free_port()
        path = os.path.join(outdir, "nginx.conf")
        with open(path, "w") as f:
            f.write(nginx_conf(outdir, port, upstream_ports))
        err = open(os.path.join(outdir, "nginx.stderr"), "w")
        proc = subprocess.Popen([NGINX, "-c", path, "-p", outdir + "/", "-g", "daemon off;"],
                                stdout=err, stderr=err)
        deadline = time.monotonic() + READY_WITHIN
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        stop(proc)
        err.close()
        with open(os.path.join(outdir, "nginx.stderr")) as f:
            last = f.read()
    raise RuntimeError("nginx did not start: " + last)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_recordings(audio_dir, outdir):
    """(reference text, samples, rate, format) for every client."""
    samples, rate = soundfile.read(os.path.join(audio_dir, "jfk.wav"), dtype="float32")
    out = [(JFK_TEXT, samples, rate, "f32le")]
    for i, text in enumerate(SENTENCES):
        path = os.path.join(outdir, f"sentence{i}.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", path, text], check=True)
        # espeak-ng speaks at 22050 Hz; the server converts
        s, r = soundfile.read(path, dtype="int16")
        out.append((text, s, r, "s16le"))
    return out


async def client(url, origin, samples, rate, fmt):
    finals, close = {}, None
    async with websockets.connect(url, origin=origin, max_size=None, open_timeout=READY_WITHIN,
                                  close_timeout=10) as ws:
        async def receive():
            async for m in ws:
                for seg in json.loads(m).get("segments", []):
                    if seg["final"]:
                        finals[seg["id"]] = seg["text"]

        rx = asyncio.create_task(receive())
        await ws.send(json.dumps({"format": fmt, "rate": rate, "language": "en"}))
        audio = np.concatenate([samples, np.zeros(int(rate * TAIL_S), samples.dtype)])
        step, start = rate // 10, time.monotonic()
        for n, at in enumerate(range(0, len(audio), step)):
            await ws.send(np.ascontiguousarray(audio[at:at + step]).tobytes())
            delay = start + (n + 1) * 0.1 - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        await ws.send(json.dumps({"type": "stop"}))
        await asyncio.wait_for(rx, CLOSED_WITHIN)
        close = ws.close_code
    return " ".join(t.strip() for _, t in sorted(finals.items())), close


async def all_clients(url, origin, recordings):
    return await asyncio.gather(*[client(url, origin, s, r, f) for _, s, r, f in recordings],
                                return_exceptions=True)


def streams_taken(port):
    """The streams a server has taken, as its /metrics counts them, read
    from the server itself and not through nginx (which keeps /metrics
    private)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as res:
        for family in text_string_to_metric_families(res.read().decode()):
            for sample in family.samples:
                if sample.name == "tarnovox_serve_streams_accepted_total":
                    return int(sample.value)
    raise RuntimeError(f"the server on port {port} counts no streams")


def check(recordings, results, counts, access_log):
    failures = []
    refs = [words(t) for t, _, _, _ in recordings]
    for i, res in enumerate(results):
        if isinstance(res, BaseException):
            failures.append(f"client {i}: {type(res).__name__}: {res}")
            continue
        text, close = res
        got = words(text)
        rates = [word_errors(ref, got) / len(ref) for ref in refs]
        print(f"client {i}: close {close}, own-sentence error {rates[i]:.2f}"
              f" (best other {min(r for j, r in enumerate(rates) if j != i):.2f}): {text}")
        if close != 1000:
            failures.append(f"client {i}: closed with {close}, not 1000")
        if rates[i] > 0.25:
            failures.append(f"client {i}: {rates[i]:.0%} of its own words wrong: {text!r}")
        for j, r in enumerate(rates):
            if j != i and r <= rates[i]:
                failures.append(f"client {i}: its text matches recording {j} as well as its own")
    print(f"streams per server: {counts}")
    if sum(counts) != len(recordings):
        failures.append(f"{sum(counts)} streams taken for {len(recordings)} clients")
    if min(counts) == 0:
        failures.append(f"one server took no stream: {counts}")
    # nginx logs a request when its connection ends; the servers' last
    # documents came before that, so wait for it a little.
    deadline, upgrades = time.monotonic() + 10, 0
    while time.monotonic() < deadline:
        with open(access_log) as f:
            upgrades = len(re.findall(r'"GET /v1/stream HTTP/1\.1" 101 ', f.read()))
        if upgrades >= len(recordings):
            break
        time.sleep(0.1)
    if upgrades != len(recordings):
        failures.append(f"nginx logged {upgrades} upgrades to /v1/stream, not {len(recordings)}")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--audio", required=True, help="folder holding jfk.wav")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    if not os.access(NGINX, os.X_OK):
        if os.environ.get("CI") == "true":
            print("FAIL: nginx not installed (CI=true, so this is not skipped)")
            return 1
        print("SKIP: nginx not installed")
        return 77
    # A runner that times the test out sends SIGTERM; the finally below must
    # still take nginx and the servers down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    outdir = os.path.abspath(args.out)
    os.makedirs(outdir, exist_ok=True)
    for name in ("access.log", "error.log"):
        open(os.path.join(outdir, name), "w").close()
    started = time.monotonic()
    servers, logs, nginx = [], [], None
    try:
        recordings = make_recordings(args.audio, outdir)
        log_paths = [os.path.join(outdir, f"server{i}.stderr") for i in (0, 1)]
        for path in log_paths:
            proc, log = start_server(args.server, args.model, path)
            servers.append(proc)
            logs.append(log)
        ports = wait_listening(servers, log_paths)
        nginx, port = start_nginx(outdir, ports)
        base = f"127.0.0.1:{port}"
        page = urllib.request.urlopen(f"http://{base}/", timeout=10)
        failures = [] if page.status == 200 else [f"GET / through nginx: {page.status}"]
        try:
            urllib.request.urlopen(f"http://{base}/metrics", timeout=10)
            failures.append("/metrics is served through nginx")
        except urllib.error.HTTPError as e:
            if e.code != 404:
                failures.append(f"/metrics through nginx: {e.code}, not 404")
        # The Origin a page served through nginx would send: the server lets
        # it in only if nginx passed the browser's Host on.
        results = asyncio.run(all_clients(f"ws://{base}/v1/stream", f"http://{base}", recordings))
        failures += check(recordings, results, [streams_taken(p) for p in ports],
                          os.path.join(outdir, "access.log"))
    except Exception as e:
        failures = [f"{type(e).__name__}: {e}"]
    finally:
        if nginx:
            stop(nginx)
        for proc in servers:
            stop(proc)
        for log in logs:
            log.close()
    for f in failures:
        print("FAIL:", f)
    print(f"{'FAIL' if failures else 'PASS'} in {time.monotonic() - started:.1f} s; files in {outdir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The time from connecting to tarnovox-serve to the first result, and what
that first result says, for several --live-min-ms values.

    /usr/bin/python3 bench/serve_first_live.py --model models/ggml-tiny-q8_0.bin \
        [--server build/tools/serve/tarnovox-serve] [--values 300,400,500,800] \
        [--times 3] [--cpus all] [--out FILE.json]

For every value one server is started (with serve_bench.py's environment and
two threads a decode) and each recording is played to it --times times, one
client at a time at real-time pace: up to --clip-s of it, then a second of
silence, then a stop. The recordings: three espeak-ng sentences (two voices),
jfk.wav from its start and from "what your country", and the Wikipedia
recording from its start and from 30 s in (a client that connects while
someone speaks).

A first result is "junk" when its words are not the speech's: fewer than
half of them are among the words of the run's finals, or it is one of the
texts the small models give for too little audio ("you", "thank you",
...). Connect to first result is from the start of the WebSocket connect
to the arrival of the first document with a segment; p50 and max over all
runs of a value.

This is a benchmark: it prints figures and fails only when it cannot run.
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_bench as sb  # noqa: E402

RATE = sb.RATE
HALLUCINATIONS = {"you", "thank you", "thanks for watching", "bye", "okay"}
SENTENCES = [
    ("en-us", 160, sb.FIRST_TEXT),
    ("en-us", 175, "Please send the quarterly report to the finance team before Friday afternoon"),
    ("en-gb", 165, "Turn left at the next junction and park beside the old railway station"),
]


def espeak(tmp, i, voice, speed, text):
    raw, out = os.path.join(tmp, f"s{i}-raw.wav"), os.path.join(tmp, f"s{i}.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", raw, "-r", str(RATE), "-c", "1", out], check=True)
    audio, _ = sf.read(out, dtype="float32")
    return audio


def recording(path, start_s):
    audio, rate = sf.read(path, dtype="float32")
    assert rate == RATE, path
    if audio.ndim > 1:
        audio = audio.mean(axis=1)
    return audio[int(start_s * RATE):]


def clips(tmp, audio_dir, clip_s):
    out = []
    for i, (voice, speed, text) in enumerate(SENTENCES):
        out.append((f"espeak-{voice}-{i}", espeak(tmp, i, voice, speed, text)))
    jfk = os.path.join(audio_dir, "jfk.wav")
    wiki = os.path.join(audio_dir, "en-Wikipedia-Ignore_All_Rules.wav")
    out += [("jfk-0s", recording(jfk, 0.0)), ("jfk-5s", recording(jfk, 5.0)),
            ("wiki-0s", recording(wiki, 0.0)), ("wiki-30s", recording(wiki, 30.0))]
    n = int(clip_s * RATE)
    return [(name, np.concatenate([a[:n], np.zeros(RATE, np.float32)])) for name, a in out]


def play(url, samples):
    """One real-time client (serve_bench's): the first result's time and
    text, the finals' texts."""
    r = asyncio.run(sb.play(url, samples, time.monotonic()))
    return {"first_ms": r["first_result_ms"], "first_text": r["first_text"],
            "first_final": r["first_final"], "error": r["error"],
            "finals": {k: seg["text"].strip() for k, seg in r["finals"].items()}}


def junk(first_text, finals_text):
    words = sb.norm_words(first_text or "")
    if not words or " ".join(words) in HALLUCINATIONS:
        return True
    heard = set(sb.norm_words(finals_text))
    return sum(w in heard for w in words) * 2 < len(words)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--server", default=os.path.join(sb.ROOT, "build/tools/serve/tarnovox-serve"))
    ap.add_argument("--model", default=os.path.join(sb.ROOT, "models/ggml-tiny-q8_0.bin"))
    ap.add_argument("--audio-dir", default="/work/shared/audio")
    ap.add_argument("--values", default="300,400,500,800")
    ap.add_argument("--times", type=int, default=3)
    ap.add_argument("--clip-s", type=float, default=3.5)
    ap.add_argument("--cpus", default="all")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--out")
    args = ap.parse_args()
    print(f"load before: {sb.load_line()}", flush=True)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        recs = clips(tmp, args.audio_dir, args.clip_s)
        for value in args.values.split(","):
            server = sb.Server([args.server, "--live-min-ms", value], args.model, args.cpus,
                               args.threads, 4, os.path.join(tmp, f"server-{value}.log"))
            runs = []
            try:
                url = f"ws://127.0.0.1:{server.port}/v1/stream"
                for name, samples in recs:
                    for _ in range(args.times):
                        server.idle()
                        r = play(url, samples)
                        finals = " ".join(t for _, t in sorted(r["finals"].items()))
                        r.update(clip=name, finals_text=finals,
                                 junk=junk(r["first_text"], finals))
                        del r["finals"]
                        runs.append(r)
            finally:
                server.stop()
            ms = [r["first_ms"] for r in runs if r["first_ms"] is not None]
            summary = {"live_min_ms": int(value), "runs": len(runs),
                       "first_ms_p50": sb.pct(ms, 50), "first_ms_max": max(ms, default=None),
                       "first_is_final": sum(bool(r["first_final"]) for r in runs),
                       "junk": sum(r["junk"] for r in runs),
                       "errors": sum(r["error"] is not None for r in runs), "detail": runs}
            results.append(summary)
            print(f"live_min_ms {value}: connect to first result p50 "
                  f"{sb.f0(summary['first_ms_p50'])} ms, max {sb.f0(summary['first_ms_max'])} ms;"
                  f" junk first results {summary['junk']}/{len(runs)}; first is a final "
                  f"{summary['first_is_final']}; errors {summary['errors']}", flush=True)
            for name, _ in recs:
                mine = [r for r in runs if r["clip"] == name]
                texts = "; ".join(f"{sb.f0(r['first_ms'])} ms {r['first_text']!r}"
                                  f"{' JUNK' if r['junk'] else ''}" for r in mine)
                print(f"   {name:16} {texts}", flush=True)
    print(f"load after: {sb.load_line()}", flush=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"cpus": args.cpus, "threads": args.threads, "results": results}, f,
                      indent=1)


if __name__ == "__main__":
    main()

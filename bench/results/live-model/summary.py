#!/usr/bin/env python3
"""Pools run-words.sh's JSON files of each run directory given: word errors
(stream / offline, all, clean, noisy), final latency p50/p95 on the
continuous files and on the others, first live result p50/p95, and the
decode time over the audio of all files together.

    summary.py DIR...
"""
import json
import os
import sys

NOISY = ("-snr10", "-snr5")


def pct(xs, q):
    """The q-th percentile, interpolated between the nearest ranks."""
    xs = sorted(xs)
    if not xs:
        return float("nan")
    at = q / 100.0 * (len(xs) - 1)
    lo = int(at)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (at - lo)


def errors(t):
    return t["substitutions"] + t["deletions"] + t["insertions"]


print(f"{'run':28} {'errors s/o':>11} {'clean s/o':>10} {'noisy s/o':>10} "
      f"{'cont. p50/p95':>14} {'paused p50/p95':>15} {'1st live p50/p95':>17} {'dec/aud':>7}")
for run in sys.argv[1:]:
    es = eo = cs = co = ns = no = 0
    cont, paused, first = [], [], []
    dec_ms = aud_ms = 0.0
    for name in sorted(os.listdir(run)):
        if not name.endswith(".json"):
            continue
        d = json.load(open(os.path.join(run, name)))
        c = name[:-5]
        s, o = errors(d["text"]["stream"]), errors(d["text"]["offline"])
        es += s
        eo += o
        if c.endswith(NOISY):
            ns += s
            no += o
        else:
            cs += s
            co += o
        for u in d["utterances"]:
            if u.get("latency_ms") is not None:
                (cont if c.startswith("espeak-continuous") else paused).append(u["latency_ms"])
            if u.get("first_live_ms") is not None:
                first.append(u["first_live_ms"])
        dec_ms += d["cost"]["decode_cost"] * d["audio_ms"]
        aud_ms += d["audio_ms"]
    print(f"{os.path.basename(run.rstrip('/')):28} {es:>5}/{eo:<5} {cs:>4}/{co:<5} {ns:>4}/{no:<5} "
          f"{pct(cont, 50):>6.0f}/{pct(cont, 95):<7.0f} {pct(paused, 50):>6.0f}/{pct(paused, 95):<8.0f} "
          f"{pct(first, 50):>7.0f}/{pct(first, 95):<9.0f} {dec_ms / aud_ms if aud_ms else 0:>7.3f}")

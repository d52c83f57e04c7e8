#!/usr/bin/env python3
"""One table of the models run-models.sh played the word set with.

    models-table.py RUNS_DIR LOAD.json OUT_DIR MODEL...

RUNS_DIR/MODEL/ holds run-words.sh's JSON files of one model (any subset
of the 12), LOAD.json the figures of model-load. Writes OUT_DIR/table.txt,
OUT_DIR/table.json and OUT_DIR/errors-vs-cost.svg (streaming word errors
against decode time over audio, one point per model).

Figures of a model, over the files it ran:
  errors      word errors (S + D + I) of the joined finals against the
              references, and of the same model's offline decode, summed;
              also split into the clean files and the noisy ones (10 and
              5 dB SNR)
  p50/p95     final latency over every timed final of the files together
              (nearest rank), finals only the stop flushed left out
  paused      the same over the files whose speech pauses between
              sentences (all but the continuous espeak stream, whose
              utterances mostly end at the 10 s bound, not at a pause)
  dec/audio   the stream's decode time (decode_avg_ms x decodes) summed
              over the files, over their audio time (tails included)
  RSS         the largest peak resident memory (ru_maxrss, before the
              offline baseline loads its model) of one run: one stream
  load        tarnovox_model_load, the first load of the file and the
              median of the later ones (page cache)
  backlog     the largest audio_ms - processed_ms of any run, and the
              finals only the stop flushed (a model behind real time
              leaves its last finals to the stop)
"""
import json
import math
import os
import sys

CLEAN = ["jfk", "espeak-stream", "espeak-continuous", "wikipedia"]
NOISY = [f"{c}-snr{s}" for c in CLEAN for s in (10, 5)]
ORDER = [f for c in CLEAN for f in (c, f"{c}-snr10", f"{c}-snr5")]


def errors(t):
    return t["substitutions"] + t["deletions"] + t["insertions"]


def nearest_rank(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = max(1, math.ceil(p / 100.0 * len(v)))
    return v[k - 1]


def model_figures(runs_dir, name, loads):
    files = {}
    for f in ORDER:
        path = os.path.join(runs_dir, name, f + ".json")
        if os.path.exists(path):
            files[f] = json.load(open(path))
    if not files:
        return None
    r = {"model": name, "files": list(files)}
    for part, names in (("all", ORDER), ("clean", CLEAN), ("noisy", NOISY)):
        got = [files[f] for f in names if f in files]
        r[part] = {
            "files": len(got),
            "words": sum(d["text"]["stream"]["ref_words"] for d in got),
            "stream_errors": sum(errors(d["text"]["stream"]) for d in got),
            "offline_errors": sum(errors(d["text"]["offline"]) for d in got),
            "insertions": sum(d["text"]["stream"]["insertions"] for d in got),
        }
    def timed(names):
        return [u["latency_ms"] for f, d in files.items() if f in names
                for u in d["utterances"]
                if not u.get("after_stop") and u.get("latency_ms") is not None
                and u["latency_ms"] >= 0]
    lat = timed(ORDER)
    paused = timed([f for f in ORDER if not f.startswith("espeak-continuous")])
    decode_ms = sum(d["cost"]["decode_cost"] * d["audio_ms"] for d in files.values())
    audio_ms = sum(d["audio_ms"] for d in files.values())
    offline_ms = sum(d["offline"]["decode_ms"] for d in files.values())
    file_ms = sum(d["file_ms"] for d in files.values())
    r.update({
        "finals_timed": len(lat),
        "latency_p50_ms": nearest_rank(lat, 50),
        "latency_p95_ms": nearest_rank(lat, 95),
        "latency_max_ms": max(lat) if lat else float("nan"),
        "paused_finals_timed": len(paused),
        "paused_latency_p50_ms": nearest_rank(paused, 50),
        "paused_latency_p95_ms": nearest_rank(paused, 95),
        "decode_over_audio": decode_ms / audio_ms,
        "offline_decode_over_audio": offline_ms / file_ms,
        "peak_rss_mib": max(d["cost"]["peak_rss_kib"] for d in files.values()) / 1024.0,
        "cpu_over_audio": sum(d["cost"]["cpu_s"] for d in files.values()) * 1000.0 / audio_ms,
        "max_backlog_ms": max(d["audio_lost"]["max_lag_ms"] for d in files.values()),
        "lost_samples": sum(d["audio_lost"]["lost_samples"] for d in files.values()),
        "finals_after_stop": sum(d["latency"]["finals_after_stop"] for d in files.values()),
        "without_final": sum(d["checks"]["without_final"] for d in files.values()),
        "gates": sorted({d["settings"]["gate"] for d in files.values()}),
        "per_file": {f: {
            "stream_errors": errors(d["text"]["stream"]),
            "offline_errors": errors(d["text"]["offline"]),
            "words": d["text"]["stream"]["ref_words"],
            "latency_p50_ms": d["latency"]["final"]["p50"],
            "latency_p95_ms": d["latency"]["final"]["p95"],
            "decode_over_audio": d["cost"]["decode_cost"],
            "max_backlog_ms": d["audio_lost"]["max_lag_ms"],
            "stream_text": d["text"]["stream_text"],
            "offline_text": d["text"]["offline_text"],
        } for f, d in files.items()},
    })
    ld = loads.get(name)
    if ld:
        r["load_first_ms"] = ld["first_ms"]
        r["load_median_ms"] = ld["median_later_ms"]
        r["load_rss_mib"] = ld["rss_added_kib"] / 1024.0
    return r


def fmt_table(rows):
    lines = []
    head = (f"{'model':15} {'files':>5} {'words':>5} {'stream':>6} {'offl.':>5} {'WER%':>5} "
            f"{'clean s/o':>9} {'noisy s/o':>9} {'p50':>5} {'p95':>5} {'pp50':>5} {'pp95':>5} "
            f"{'dec/aud':>7} "
            f"{'offl/aud':>8} {'RSS':>5} {'load1':>6} {'load':>5} {'backlog':>7} {'stop':>4}")
    lines.append(head)
    for r in rows:
        a, c, n = r["all"], r["clean"], r["noisy"]
        noisy = f"{n['stream_errors']}/{n['offline_errors']}" if n["files"] else "-"
        lines.append(
            f"{r['model']:15} {a['files']:>5} {a['words']:>5} {a['stream_errors']:>6} "
            f"{a['offline_errors']:>5} {100.0 * a['stream_errors'] / a['words']:>5.1f} "
            f"{str(c['stream_errors']) + '/' + str(c['offline_errors']):>9} {noisy:>9} "
            f"{r['latency_p50_ms']:>5.0f} {r['latency_p95_ms']:>5.0f} "
            f"{r['paused_latency_p50_ms']:>5.0f} {r['paused_latency_p95_ms']:>5.0f} "
            f"{r['decode_over_audio']:>7.2f} {r['offline_decode_over_audio']:>8.3f} "
            f"{r['peak_rss_mib']:>5.0f} {r.get('load_first_ms', float('nan')):>6.0f} "
            f"{r.get('load_median_ms', float('nan')):>5.0f} {r['max_backlog_ms']:>7} "
            f"{r['finals_after_stop']:>4}")
    lines.append(
        "stream/offl.: word errors (S+D+I) of the finals and of the offline decode, summed over the"
        " files run; WER%: stream errors over words; clean s/o, noisy s/o: the same split into"
        " the 4 clean files and the 8 with noise (10 and 5 dB SNR); p50/p95: final latency in ms"
        " over all the finals together; pp50/pp95: the same without the continuous espeak stream's"
        " files (speech with pauses); dec/aud: the stream's decode time over audio time;"
        " offl/aud: the offline decode's; RSS: peak MiB of one stream; load1/load:"
        " tarnovox_model_load in ms, first and median of the later loads; backlog: largest"
        " audio_ms - processed_ms in ms; stop: finals only the stop flushed")
    return "\n".join(lines) + "\n"


COLOURS = {"tiny": "#1f77b4", "base": "#2ca02c", "small": "#d62728"}


def marker(quant, cx, cy, col):
    if quant == "f16":
        return (f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="5" fill="{col}" stroke="{col}"'
                f' stroke-width="1.5"/>')
    if quant == "q8_0":
        return (f'<rect x="{cx - 4.5:.1f}" y="{cy - 4.5:.1f}" width="9" height="9" '
                f'fill="{col}" stroke="{col}" stroke-width="1.5"/>')
    return (f'<polygon points="{cx:.1f},{cy - 6:.1f} {cx + 6:.1f},{cy:.1f} {cx:.1f},'
            f'{cy + 6:.1f} {cx - 6:.1f},{cy:.1f}" fill="white" stroke="{col}"'
            f' stroke-width="1.5"/>')


def panel(points, keys, x0, y0, pw, ph, xmax, ymax, title, ylabel):
    """One scatter panel at (x0, y0) of pw x ph pixels; points are
    (name, x, y), each labelled with its number in keys. Labels that would
    overlap move aside."""
    px = lambda x: x0 + pw * x / xmax
    py = lambda y: y0 + ph - ph * y / ymax
    out = [f'<text x="{x0 + pw / 2}" y="{y0 - 10}" text-anchor="middle">{title}</text>']
    for i in range(11):
        x = xmax * i / 10
        out.append(f'<line x1="{px(x):.1f}" y1="{y0}" x2="{px(x):.1f}" y2="{y0 + ph}" '
                   f'stroke="#eee"/><text x="{px(x):.1f}" y="{y0 + ph + 16}" '
                   f'text-anchor="middle" font-size="10">{x:.1f}</text>')
    step = 5 if ymax > 20 else 2
    for y in range(0, int(ymax) + 1, step):
        out.append(f'<line x1="{x0}" y1="{py(y):.1f}" x2="{x0 + pw}" y2="{py(y):.1f}" '
                   f'stroke="#eee"/><text x="{x0 - 6}" y="{py(y) + 4:.1f}" '
                   f'text-anchor="end" font-size="10">{y}</text>')
    out.append(f'<rect x="{x0}" y="{y0}" width="{pw}" height="{ph}" fill="none" stroke="#444"/>')
    out.append(f'<text x="{x0 + pw / 2}" y="{y0 + ph + 36}" text-anchor="middle">decode time'
               f' / audio time (2 threads, 2 cores)</text>')
    yc = y0 + ph / 2
    out.append(f'<text x="{x0 - 38}" y="{yc}" text-anchor="middle" '
               f'transform="rotate(-90 {x0 - 38} {yc})">{ylabel}</text>')
    placed = []
    for name, x, y in sorted(points, key=lambda p: -p[2]):
        size = name.split("-")[0].split(".")[0]
        quant = name.split("-")[1] if "-" in name else "f16"
        col = COLOURS.get(size, "black")
        cx, cy = px(x), py(y)
        out.append(marker(quant, cx, cy, col))
        label = str(keys[name])
        width = 7 * len(label)
        spots = [(cx + 8, cy + 4), (cx - 8 - width, cy + 4), (cx - width / 2, cy - 9),
                 (cx - width / 2, cy + 17), (cx + 8, cy - 7), (cx + 8, cy + 15),
                 (cx - 8 - width, cy - 7), (cx - 8 - width, cy + 15)]
        for lx, ly in spots:
            if not any(abs(ly - qy) < 11 and lx < qx + qw and qx < lx + width
                       for qx, qy, qw in placed):
                break
        else:
            lx, ly = spots[0]
        placed.append((lx, ly, width))
        out.append(f'<text x="{lx:.1f}" y="{ly:.1f}" font-size="11" fill="{col}">{label}</text>')
    return out


def svg_plot(rows, path):
    w, h = 1120, 500
    full = [r for r in rows if r["all"]["files"] == len(ORDER)]
    keys = {r["model"]: i + 1 for i, r in enumerate(rows)}
    pct = lambda e, n: 100.0 * e / n
    pa = [(r["model"], r["decode_over_audio"],
           pct(r["all"]["stream_errors"], r["all"]["words"])) for r in full]
    pc = [(r["model"], r["decode_over_audio"],
           pct(r["clean"]["stream_errors"], r["clean"]["words"])) for r in rows]
    xmax = max(0.5, math.ceil(max(p[1] for p in pa + pc) * 10 + 0.5) / 10)
    ya = max(5, math.ceil(max(p[2] for p in pa) / 5 + 0.2) * 5)
    yc = max(2, math.ceil(max(p[2] for p in pc) / 2 + 0.2) * 2)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{w / 2}" y="22" text-anchor="middle" font-size="14">Word errors of the'
           f' finals against the stream\'s decode time, one point per model (the hosts\''
           f' settings, real-time pace)</text>']
    out += panel(pa, keys, 70, 70, 380, 340, xmax, ya,
                 f"the 12 files ({full[0]['all']['words'] if full else 0} words)",
                 "word errors, % of the reference words")
    out += panel(pc, keys, 560, 70, 380, 340, xmax, yc,
                 f"the 4 clean files ({rows[0]['clean']['words']} words)",
                 "word errors, % of the reference words")
    lx = 975
    out.append(f'<text x="{lx}" y="72" font-size="11">f16 circle, q8_0 square,</text>'
               f'<text x="{lx}" y="86" font-size="11">q5_1 diamond</text>')
    for i, r in enumerate(rows):
        name = r["model"]
        col = COLOURS.get(name.split("-")[0].split(".")[0], "black")
        out.append(f'<text x="{lx}" y="{110 + 16 * i}" font-size="11" fill="{col}">'
                   f'{keys[name]:>2} {name}</text>')
    left = [r["model"] for r in rows if r["all"]["files"] != len(ORDER)]
    if left:
        out.append(f'<text x="70" y="{h - 14}" font-size="11">not in the left panel (clean'
                   f' files only): {", ".join(left)}</text>')
    out.append("</svg>")
    open(path, "w").write("\n".join(out) + "\n")


def main():
    runs_dir, load_path, out_dir = sys.argv[1:4]
    names = sys.argv[4:]
    loads = {}
    if os.path.exists(load_path):
        for ld in json.load(open(load_path)):
            base = os.path.basename(ld["model"])
            loads[base[len("ggml-"):-len(".bin")]] = ld
    rows = [r for r in (model_figures(runs_dir, n, loads) for n in names) if r]
    text = fmt_table(rows)
    open(os.path.join(out_dir, "table.txt"), "w").write(text)
    sys.stdout.write(text)
    json.dump(rows, open(os.path.join(out_dir, "table.json"), "w"), indent=1)
    svg_plot(rows, os.path.join(out_dir, "errors-vs-cost.svg"))


if __name__ == "__main__":
    main()

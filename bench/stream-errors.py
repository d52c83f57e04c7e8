#!/usr/bin/python3
"""Where a stream's word errors come from: one class for each error.

    stream-errors.py [--json OUT] [--details OUT] RUN.json|DIR ...

Reads stream-eval's JSON files (a directory stands for the *.json files in
it, as run-words.sh writes them), aligns each run's finals and its offline
text with the reference, and prints one table per model: for each file and
summed over the clean and the noisy files (10 and 5 dB SNR), the stream's
errors in five classes beside the offline errors. --details writes every
error with its class, words and final; --json the same as one object.

Words. Reference, finals and offline text go through the normaliser of
wer.cpp (ported here rule for rule) and are aligned by the same edit
distance and the same backtrace (substitution or match first, then
deletion, then insertion), so the errors of a run are exactly the S, D and
I that stream-eval counted; the script checks that they are and says so
under each table. The stream's words are the finals' words in order (the
joined final text of stream-eval), each word knowing its final.

Where an error lies. A substitution or an insertion lies at its
hypothesis word; a deletion in the gap between two hypothesis words (gap p
is between words p-1 and p). A boundary is where one final's words end
and the next final's begin. Two kinds, from the finals' t0_ms/t1_ms:
  length cut  the earlier final lasted at least max_utterance_ms - 3000
              ms and the later one starts less than RESUME_MS (1000) ms
              after it ends: the speech went on, and the stream ended the
              utterance because of its length limit, either at the limit
              (in the deepest pause of the last 3 s before it; the next
              final then starts where this one ends) or, in those last
              3 s, at a quiet shorter than the endpoint
  endpoint    every other boundary: the earlier final ended at a pause
An error is near a boundary when it involves one of the NEAR (2) last
words of the final before it or the NEAR first words of the final after
it, or is a deletion in a gap touching one of those words. A short final
is one whose utterance (t1_ms - t0_ms) lasted under SHORT_MS (1500) ms; an
error is in or at its edge when it involves one of its words or is a
deletion in a gap touching one. The start of the first final and the end
of the last one are no boundary (the file starts and ends there).

Where the offline decode stands. The error's place in the reference is
its reference word (substitution, deletion) or the reference gap it sits
in (insertion). The offline decode is wrong there when its own alignment
substitutes or deletes that reference word, or inserts in that gap.

Classes, tried in this order; the first that fits takes the error:
  repeat   repetition/invention: an inserted word, where the offline
           decode does not insert in that gap, that is one of a run of at
           least RUN_MIN (3) consecutive inserted words inside one final,
           or that is the same word as one of the REPEAT_BACK (4) words
           before or after it in its own final (the alignment may take
           either copy as the inserted one). Wherever it lies in the final: the repeats seen
           so far sit at a final's end, where the decoder ran past the
           speech, so a boundary next to them does not make them a cut.
           A lone inserted word that repeats nothing goes on to the next
           classes, as a misheard word does.
  lost     a deletion near a gap where an utterance without words lies
           (as near a boundary: the alignment may leave a word of the
           stream between the deleted words): one the stream opened (it
           took an id) but gave no final, or whose final is empty; the
           words it held were lost
  length   near a length-cut boundary
  endpoint in or at the edge of a short final, or near an endpoint boundary
  context  the offline decode is right at the error's place
  noise    the rest: the offline decode is wrong there too
The cut classes take an error whatever the offline decode did there;
column "cut&off" counts the errors of length and endpoint that the offline
decode also makes (moved to noise, the cuts would hold only what the
stream alone gets wrong).
"""
import argparse
import glob
import json
import os
import sys

NEAR = 2
SHORT_MS = 1500
RUN_MIN = 3
REPEAT_BACK = 4
CUT_SEARCH_MS = 3000
RESUME_MS = 1000

CLASSES = ("endpoint", "length", "repeat", "lost", "context", "noise")
CLEAN = ["jfk", "espeak-stream", "espeak-continuous", "wikipedia"]
ORDER = [f for c in CLEAN for f in (c, f"{c}-snr10", f"{c}-snr5")]

# wer.cpp's normaliser
_APOSTROPHES = ("\u2018", "\u2019")
_SPACING = ("\u201c", "\u201d", "\u2013", "\u2014", "\u2026", "\u00a0")


def _ascii_alnum(c):
    return ("0" <= c <= "9") or ("a" <= c <= "z") or ("A" <= c <= "Z")


def normalise_text(text):
    out = []

    def space():
        if out and out[-1] != " ":
            out.append(" ")

    n = len(text)
    for i, c in enumerate(text):
        joins = (c in ".," and 0 < i < n - 1 and "0" <= text[i - 1] <= "9"
                 and "0" <= text[i + 1] <= "9")
        if c == "'" or joins or c in _APOSTROPHES:
            continue
        if c in _SPACING:
            space()
        elif ord(c) >= 0x80 or _ascii_alnum(c):
            out.append(c.lower() if "A" <= c <= "Z" else c)
        else:
            space()
    if out and out[-1] == " ":
        out.pop()
    return "".join(out)


def normalised_words(text):
    s = normalise_text(text)
    return s.split(" ") if s else []


def align(ref, hyp):
    """The operations of wer.cpp's alignment, first to last: tuples
    (op, i, j) with op '=', 'S', 'D' or 'I'; i is the reference word
    (for 'I' the reference gap: the count of reference words before it),
    j the hypothesis word (for 'D' the hypothesis gap)."""
    w = len(hyp) + 1
    d = [0] * ((len(ref) + 1) * w)
    for j in range(w):
        d[j] = j
    for i in range(1, len(ref) + 1):
        d[i * w] = i
        r = ref[i - 1]
        for j in range(1, w):
            sub = d[(i - 1) * w + j - 1] + (0 if r == hyp[j - 1] else 1)
            dele = d[(i - 1) * w + j] + 1
            ins = d[i * w + j - 1] + 1
            best = sub if sub < dele else dele
            d[i * w + j] = best if best < ins else ins
    ops = []
    i, j = len(ref), len(hyp)
    while i > 0 or j > 0:
        here = d[i * w + j]
        if i > 0 and j > 0 and here == d[(i - 1) * w + j - 1] + (0 if ref[i - 1] == hyp[j - 1] else 1):
            ops.append(("=" if ref[i - 1] == hyp[j - 1] else "S", i - 1, j - 1))
            i -= 1
            j -= 1
        elif i > 0 and here == d[(i - 1) * w + j] + 1:
            ops.append(("D", i - 1, j))
            i -= 1
        else:
            ops.append(("I", i, j - 1))
            j -= 1
    ops.reverse()
    return ops


def offline_wrong(ops):
    """Reference words the alignment gets wrong, and gaps it inserts in."""
    words, gaps = set(), set()
    for op, i, _ in ops:
        if op in "SD":
            words.add(i)
        elif op == "I":
            gaps.add(i)
    return words, gaps


def stream_finals(run):
    """The finals that hold words, in order, as stream-eval joins them."""
    out = []
    for u in run["utterances"]:
        if u.get("finals", 0) == 0 or not u.get("text"):
            continue
        words = normalised_words(u["text"])
        out.append({"id": u["id"], "t0": u["t0_ms"], "t1": u["t1_ms"], "words": words})
    return out


def layout(finals, max_utterance_ms):
    """For each hypothesis word its final; the first word of each final;
    the boundaries as (first word after it, kind)."""
    final_of, first = [], []
    for k, f in enumerate(finals):
        first.append(len(final_of))
        final_of.extend([k] * len(f["words"]))
    bounds = []
    for k in range(1, len(finals)):
        a, b = finals[k - 1], finals[k]
        cut = (a["t1"] - a["t0"] >= max_utterance_ms - CUT_SEARCH_MS
               and b["t0"] - a["t1"] < RESUME_MS)
        bounds.append((first[k], "length" if cut else "endpoint"))
    return final_of, first, bounds


def lost_gaps(run, finals, first, hyp_words):
    """Hypothesis gaps where an utterance without words lies: its id falls
    between two finals' ids (ids are given in order, one an utterance), or
    it comes after the last final (ids stream-eval saw no result for,
    beyond the last id it saw, or a later utterance without words)."""
    gaps = set()
    ids = [f["id"] for f in finals]
    for k, fid in enumerate(ids):
        if fid - (ids[k - 1] if k else 0) > 1:
            gaps.add(first[k])
    seen = [u["id"] for u in run["utterances"]]
    missing_inside = (max(seen) - len(seen)) if seen else 0
    after = run.get("checks", {}).get("ids_without_result", 0) - missing_inside
    if after > 0 or (ids and any(u["id"] > ids[-1] for u in run["utterances"])):
        gaps.add(hyp_words)
    return gaps


def touches(op, j, lo, hi):
    """Whether an error at hypothesis position j (a word, or for 'D' a
    gap) involves one of the words lo..hi-1 or a gap next to one."""
    if op == "D":
        return lo <= j <= hi
    return lo <= j < hi


def classify_run(run):
    """Every stream error of a run with its class, and the run's figures."""
    ref = normalised_words(run["text"]["reference_text"])
    finals = stream_finals(run)
    hyp = [w for f in finals for w in f["words"]]
    joined = normalised_words(run["text"]["stream_text"])
    if hyp != joined:
        raise ValueError("the finals' words are not the joined final text")
    max_ms = run["settings"]["max_utterance_ms"]
    final_of, first, bounds = layout(finals, max_ms)
    lost = lost_gaps(run, finals, first, len(hyp))
    ops = align(ref, hyp)
    off_ops = align(ref, normalised_words(run["text"]["offline_text"]))
    off_words, off_gaps = offline_wrong(off_ops)

    # runs of consecutive insertions inside one final
    in_long_run = set()
    k = 0
    while k < len(ops):
        if ops[k][0] != "I":
            k += 1
            continue
        e = k
        while e < len(ops) and ops[e][0] == "I" and final_of[ops[e][2]] == final_of[ops[k][2]]:
            e += 1
        if e - k >= RUN_MIN:
            in_long_run.update(range(k, e))
        k = e

    short = [f["t1"] - f["t0"] < SHORT_MS for f in finals]
    errors = []
    for n, (op, i, j) in enumerate(ops):
        if op == "=":
            continue
        off_bad = (i in off_gaps) if op == "I" else (i in off_words)
        near = [kind for b, kind in bounds if touches(op, j, b - NEAR, b + NEAR)]
        in_short = any(short[k] and touches(op, j, first[k], first[k] + len(finals[k]["words"]))
                       for k in range(len(finals)))
        fk = final_of[j] if op != "D" else -1
        end = first[fk] + len(finals[fk]["words"]) if fk >= 0 else 0
        repeats = (op == "I" and hyp[j] in (hyp[max(first[fk], j - REPEAT_BACK):j]
                                            + hyp[j + 1:min(end, j + 1 + REPEAT_BACK)]))
        if op == "I" and not off_bad and (n in in_long_run or repeats):
            cls = "repeat"
        elif op == "D" and any(touches(op, j, g - NEAR, g + NEAR) for g in lost):
            cls = "lost"
        elif "length" in near:
            cls = "length"
        elif in_short or "endpoint" in near:
            cls = "endpoint"
        elif not off_bad:
            cls = "context"
        else:
            cls = "noise"
        if op == "D":
            # the final the gap belongs to: the one before it, else the first
            fk = final_of[j - 1] if j > 0 else (0 if finals else -1)
        else:
            fk = final_of[j]
        errors.append({
            "op": op, "class": cls, "offline_wrong": off_bad,
            "ref": ref[i] if op in "SD" else None,
            "hyp": hyp[j] if op in "SI" else None,
            "ref_at": i, "hyp_at": j,
            "final": finals[fk]["id"] if fk >= 0 else None,
            "final_ms": finals[fk]["t1"] - finals[fk]["t0"] if fk >= 0 else None,
            "ref_context": " ".join(ref[max(0, i - 3):i + 3]),
        })
    s = run["text"]["stream"]
    o = run["text"]["offline"]
    counted = {op: sum(1 for e in errors if e["op"] == op) for op in "SDI"}
    off_counted = {op: sum(1 for x in off_ops if x[0] == op) for op in "SDI"}
    figures = {
        "words": len(ref),
        "stream_errors": len(errors),
        "offline_errors": sum(off_counted.values()),
        "classes": {c: sum(1 for e in errors if e["class"] == c) for c in CLASSES},
        "cut_offline_wrong": sum(1 for e in errors
                                 if e["class"] in ("endpoint", "length") and e["offline_wrong"]),
        "finals": len(finals),
        "short_finals": sum(short),
        "length_cuts": sum(1 for _, kind in bounds if kind == "length"),
        "matches_stream_eval": (counted["S"] == s["substitutions"] and counted["D"] == s["deletions"]
                                and counted["I"] == s["insertions"] and len(ref) == s["ref_words"]
                                and off_counted["S"] == o["substitutions"]
                                and off_counted["D"] == o["deletions"]
                                and off_counted["I"] == o["insertions"]),
    }
    return errors, figures


def file_name(path):
    return os.path.splitext(os.path.basename(path))[0]


def collect(paths):
    files = []
    for p in paths:
        if os.path.isdir(p):
            files.extend(sorted(glob.glob(os.path.join(p, "*.json"))))
        else:
            files.append(p)
    runs = {}
    for path in files:
        run = json.load(open(path))
        if "utterances" not in run or "text" not in run:
            continue
        model = file_name(run.get("model", "?")).removeprefix("ggml-")
        runs.setdefault(model, {})[file_name(path)] = run
    return runs


def order_key(name):
    return (ORDER.index(name), name) if name in ORDER else (len(ORDER), name)


def add(total, fig):
    for key in ("words", "stream_errors", "offline_errors", "cut_offline_wrong",
                "finals", "short_finals", "length_cuts"):
        total[key] = total.get(key, 0) + fig[key]
    cl = total.setdefault("classes", {c: 0 for c in CLASSES})
    for c in CLASSES:
        cl[c] += fig["classes"][c]


HEAD = (f"{'file':24} {'words':>5} {'stream':>6} {'offl.':>5} | {'endp.':>5} {'length':>6} "
        f"{'repeat':>6} {'lost':>4} {'context':>7} {'noise':>5} | {'cut&off':>7} {'finals':>6} "
        f"{'short':>5} {'lcuts':>5}")


def row(name, f):
    c = f["classes"]
    return (f"{name:24} {f['words']:>5} {f['stream_errors']:>6} {f['offline_errors']:>5} | "
            f"{c['endpoint']:>5} {c['length']:>6} {c['repeat']:>6} {c['lost']:>4} {c['context']:>7} "
            f"{c['noise']:>5} | {f['cut_offline_wrong']:>7} {f['finals']:>6} "
            f"{f['short_finals']:>5} {f['length_cuts']:>5}")


def model_table(model, runs):
    lines = [f"model {model}", HEAD]
    sums = {"clean": {}, "noisy": {}, "all": {}}
    per_file, details, mismatched = {}, [], []
    for name in sorted(runs, key=order_key):
        errors, fig = classify_run(runs[name])
        per_file[name] = fig
        if not fig["matches_stream_eval"]:
            mismatched.append(name)
        lines.append(row(name, fig))
        add(sums["noisy" if "-snr" in name else "clean"], fig)
        add(sums["all"], fig)
        for e in errors:
            details.append(dict(e, file=name))
    for part in ("clean", "noisy", "all"):
        if sums[part]:
            lines.append(row(f"sum {part}", sums[part]))
    if mismatched:
        lines.append("NOT the counts of stream-eval (S, D, I, words) in: " + " ".join(mismatched))
    else:
        lines.append(f"S, D, I and words equal stream-eval's, stream and offline, in all "
                     f"{len(per_file)} files")
    return "\n".join(lines) + "\n", {"per_file": per_file, "sums": sums,
                                     "matches_stream_eval": not mismatched}, details


LEGEND = (
    "stream, offl.: word errors (S+D+I) of the joined finals and of the offline decode against\n"
    "the reference. The stream's errors in classes, the first that fits:\n"
    f"  repeat   an inserted word in a run of >= {RUN_MIN} inside one final, or the same word as one of\n"
    f"           the {REPEAT_BACK} before or after it in its final; the offline does not insert there\n"
    "  lost     a deletion near where an utterance lies that got no final or an empty one\n"
    "  length   near a boundary where the stream cut the utterance for its length: the final\n"
    f"           before it lasted >= max_utterance_ms - {CUT_SEARCH_MS} ms and the next starts < {RESUME_MS} ms later\n"
    f"  endp.    in or at the edge of a final under {SHORT_MS} ms, or near a boundary after an endpoint\n"
    "  context  the offline decode is right at that reference word (or gap)\n"
    "  noise    the offline decode is wrong there too\n"
    f"near: one of the {NEAR} last words of a final or the {NEAR} first of the next, or a deletion\n"
    "beside one. cut&off: errors of endp. and length the offline decode also makes there.\n"
    f"finals, short, lcuts: finals with words, those under {SHORT_MS} ms, length-cut boundaries.\n")


def main():
    ap = argparse.ArgumentParser(description="Classify a stream's word errors.")
    ap.add_argument("inputs", nargs="+", help="stream-eval JSON files or directories of them")
    ap.add_argument("--json", help="write the figures and every error as JSON here")
    ap.add_argument("--details", help="write every error, one a line, here")
    a = ap.parse_args()
    runs = collect(a.inputs)
    if not runs:
        print("stream-errors.py: no stream-eval JSON files", file=sys.stderr)
        return 2
    out, all_details, ok = {}, [], True
    for model in runs:
        text, fig, details = model_table(model, runs[model])
        print(text)
        out[model] = dict(fig, errors=details)
        ok = ok and fig["matches_stream_eval"]
        for e in details:
            all_details.append(dict(e, model=model))
    print(LEGEND, end="")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)
    if a.details:
        with open(a.details, "w") as f:
            f.write("model file class op ref hyp final final_ms offline_wrong | reference around\n")
            for e in all_details:
                f.write(f"{e['model']} {e['file']} {e['class']} {e['op']} {e['ref'] or '-'} "
                        f"{e['hyp'] or '-'} {e['final']} {e['final_ms']} "
                        f"{int(e['offline_wrong'])} | {e['ref_context']}\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""How close the result words' times are to the known ones.

    score-word-times.py WORDS.tsv RESULTS.jsonl [LABEL]

WORDS.tsv is make-word-times.py's (word, start ms, end ms); RESULTS.jsonl
the documents tarnovox-stream --json wrote with result_detail on. The
final segments' words are matched in order to the known words of the same
text (lower case, letters and digits only; difflib's alignment); prints the
words matched and the mean and 90th percentile of the absolute error of
their starts, ends and of both boundaries together, in ms.
"""
import difflib
import json
import re
import sys


def norm(w):
    return re.sub(r"[^a-z0-9']", "", w.lower())


def main():
    truth = []
    with open(sys.argv[1]) as f:
        for line in f:
            w, t0, t1 = line.rstrip("\n").split("\t")
            truth.append((norm(w), float(t0), float(t1)))
    heard = []
    with open(sys.argv[2]) as f:
        for line in f:
            try:
                doc = json.loads(line)
            except ValueError:
                continue
            for seg in doc.get("segments", []):
                if seg.get("final"):
                    heard.extend((norm(w["text"]), w["t0_ms"], w["t1_ms"])
                                 for w in seg.get("words", []))
    label = sys.argv[3] if len(sys.argv) > 3 else sys.argv[2]
    # the longest common runs of words, as difflib aligns the two texts
    m = difflib.SequenceMatcher(None, [w for w, _, _ in truth], [w for w, _, _ in heard],
                                autojunk=False)
    starts, ends = [], []
    for a, b, n in m.get_matching_blocks():
        for i in range(n):
            starts.append(abs(heard[b + i][1] - truth[a + i][1]))
            ends.append(abs(heard[b + i][2] - truth[a + i][2]))

    def stats(xs):
        if not xs:
            return "-"
        xs = sorted(xs)
        return f"{sum(xs) / len(xs):.0f} / {xs[int(0.9 * (len(xs) - 1))]:.0f}"

    print(f"{label}: {len(starts)} of {len(truth)} words matched; "
          f"start {stats(starts)} ms, end {stats(ends)} ms, "
          f"both {stats(starts + ends)} ms (mean / p90)")


if __name__ == "__main__":
    main()

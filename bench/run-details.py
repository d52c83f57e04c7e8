#!/usr/bin/python3
"""What the result details, translation and the prompt cost and give.

    run-details.py [OUTDIR]   (default bench/results/details)

With build/tools/stream/tarnovox-stream (--fast, two threads, language en unless
said), in one sitting:
  words     the word boundaries of result_detail against espeak-ng's own
            word times (make-word-times.py, scored by score-word-times.py),
            and decode time with and without result_detail on those, jfk and
            the Wikipedia recording;
  translate German and French espeak-ng sentences with translate off and
            on: how many of the English words expected appear;
  prompt    sentences with made-up names, without and with a prompt naming
            them: names spelled right; and the word errors of recordings
            without such names, without and with the prompt.
Prints a report and writes it to OUTDIR/details.txt.
"""
import json
import os
import re
import runpy
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLI = os.path.join(ROOT, "build/tools/stream/tarnovox-stream")
SHARED = os.path.join(ROOT, "../shared/audio")

TRANSLATE = [
    ("de", "Ich habe heute keine Zeit.", ["time"]),
    ("de", "Der Hund spielt im Garten.", ["dog", "garden"]),
    ("de", "Das Buch liegt auf dem Tisch.", ["book", "table"]),
    ("de", "Meine Mutter kocht heute Abend Suppe.", ["mother", "soup"]),
    ("de", "Wir fahren morgen mit dem Zug nach Hamburg.", ["train", "hamburg"]),
    ("de", "Ich trinke jeden Morgen eine Tasse Kaffee.", ["coffee", "morning"]),
    ("fr", "Je bois un café chaque matin.", ["coffee", "morning"]),
    ("fr", "Le chien joue dans le jardin.", ["dog", "garden"]),
    ("fr", "Le livre est sur la table.", ["book", "table"]),
    ("fr", "Ma mère prépare la soupe ce soir.", ["mother", "soup"]),
    ("fr", "Nous prenons le train demain.", ["train", "tomorrow"]),
    ("fr", "Je n'ai pas le temps aujourd'hui.", ["time", "today"]),
]

NAMES = ["Tarnovox", "Kubrix", "Zyntrax", "Quorvel", "Velmora", "Dravik"]
NAME_SENTENCES = [
    "Our new product is called Tarnovox.",
    "Open the Kubrix dashboard and check every stream.",
    "Please order two Zyntrax modules for the lab.",
    "The Quorvel adapter fits the old charger.",
    "Restart the Velmora server before lunch.",
    "Dravik sent the report this morning.",
]
PROMPT = ", ".join(NAMES) + "."

JFK_TEXT = ("and so my fellow americans ask not what your country can do for you "
            "ask what you can do for your country")


def norm_words(text):
    return re.sub(r"[^a-z0-9' ]+", " ", text.lower()).split()


def word_errors(ref, hyp):
    r, h = norm_words(ref), norm_words(hyp)
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)


def run(wav, env_extra, language="en"):
    """The final texts joined, the last stats, and the documents' lines."""
    env = dict(os.environ, TARNOVOX_THREADS="2")
    for k in list(env):
        if k.startswith("TARNOVOX_") and k not in ("TARNOVOX_THREADS",):
            del env[k]
    env.update(env_extra)
    out = subprocess.run([CLI, "-l", language, "--fast", "--json", wav], env=env,
                         capture_output=True, text=True, check=True).stdout
    finals, stats = [], {}
    for line in out.splitlines():
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        stats = doc.get("stats", stats)
        finals += [s["text"] for s in doc.get("segments", []) if s.get("final")]
    return " ".join(finals), stats, out


def speak(tmp, name, voice, text):
    raw = os.path.join(tmp, name + ".raw.wav")
    wav = os.path.join(tmp, name + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0.5", "0.5"],
                   check=True)
    return wav


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "results/details")
    os.makedirs(outdir, exist_ok=True)
    lines = []

    def say(s=""):
        print(s, flush=True)
        lines.append(s)

    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "make-word-times.py"), tmp],
                       check=True, capture_output=True)
        words_wav, words_tsv = os.path.join(tmp, "words.wav"), os.path.join(tmp, "words.tsv")
        say("## Word times (result_detail: whisper.cpp's token timestamps)")
        _, _, out = run(words_wav, {"TARNOVOX_RESULT_DETAIL": "1"})
        jsonl = os.path.join(tmp, "detail.jsonl")
        with open(jsonl, "w") as f:
            f.write(out)
        score = subprocess.run([sys.executable, os.path.join(HERE, "score-word-times.py"),
                                words_tsv, jsonl, "espeak-ng passage"],
                               capture_output=True, text=True, check=True).stdout.strip()
        say(score)
        say()
        say("## Decode time with and without result_detail (sum of decode_ms, two runs each)")
        recordings = [("espeak-ng passage", words_wav), ("jfk", os.path.join(SHARED, "jfk.wav")),
                      ("Wikipedia", os.path.join(SHARED, "en-Wikipedia-Ignore_All_Rules.wav"))]
        for label, wav in recordings:
            figures = {}
            for detail in ("0", "1"):
                ms = [run(wav, {"TARNOVOX_RESULT_DETAIL": detail})[1].get("decode_ms", 0)
                      for _ in range(2)]
                figures[detail] = ms
            say(f"{label}: off {figures['0']} ms, on {figures['1']} ms")
        say()

        say("## Translation: English words expected that appear (of all expected)")
        got = {"0": 0, "1": 0}
        total = 0
        for k, (lang, text, want) in enumerate(TRANSLATE):
            wav = speak(tmp, f"t{k}", lang, text)
            total += len(want)
            row = []
            for tr in ("0", "1"):
                hyp, _, _ = run(wav, {"TARNOVOX_TRANSLATE": tr}, language=lang)
                words = norm_words(hyp)
                hit = sum(w in words for w in want)
                got[tr] += hit
                row.append(f"{hit}/{len(want)} {hyp!r}")
            say(f"{lang} {text!r}: off {row[0]}; on {row[1]}")
        say(f"total: off {got['0']}/{total}, on {got['1']}/{total}")
        say()

        say(f"## Prompt {PROMPT!r}: names spelled right, and word errors without names")
        right = {"": 0, PROMPT: 0}
        for k, text in enumerate(NAME_SENTENCES):
            wav = speak(tmp, f"n{k}", "en-us", text)
            row = []
            for prompt in ("", PROMPT):
                hyp, _, _ = run(wav, {"TARNOVOX_PROMPT": prompt} if prompt else {})
                names = [n for n in NAMES if n.lower() in text.lower()]
                hit = sum(n in hyp for n in names)
                right[prompt] += hit
                row.append(f"{hit}/{len(names)} {hyp!r}")
            say(f"{text!r}: none {row[0]}; prompt {row[1]}")
        n_names = len(NAME_SENTENCES)
        say(f"total: none {right['']}/{n_names}, prompt {right[PROMPT]}/{n_names}")
        sentences = runpy.run_path(os.path.join(HERE, "make-word-times.py"))["SENTENCES"]
        passage = " ".join(sentences)
        for label, wav, ref in [("jfk", os.path.join(SHARED, "jfk.wav"), JFK_TEXT),
                                ("espeak-ng passage", words_wav, passage)]:
            row = []
            for prompt in ("", PROMPT):
                hyp, _, _ = run(wav, {"TARNOVOX_PROMPT": prompt} if prompt else {})
                e, n = word_errors(ref, hyp)
                row.append(f"{e}/{n}")
            say(f"{label} word errors: none {row[0]}, prompt {row[1]}")

    with open(os.path.join(outdir, "details.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

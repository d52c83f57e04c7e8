#!/usr/bin/env python3
"""Runs examples/c/two_streams as the README shows it (the model by name,
jfk.wav) and checks what it prints: each stream's finals hold jfk's words,
and each stream ran with its own settings. Exit 77 (skipped) when the model
or the recording is missing, except under CI=true."""

import argparse
import json
import os
import re
import subprocess
import sys

PHRASES = ("fellow americans", "your country can do for you", "do for your country")


def words(text):
    return " ".join(re.sub(r"[^a-z' ]+", " ", text.lower()).split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--model-dir", required=True)
    ap.add_argument("--audio-dir", required=True)
    args = ap.parse_args()

    model = os.path.join(args.model_dir, "ggml-tiny-q8_0.bin")
    audio = os.path.join(args.audio_dir, "jfk.wav")
    for path in (model, audio):
        if not os.path.isfile(path):
            if os.environ.get("CI") == "true":
                sys.exit(f"{path} is missing (CI=true: required)")
            print(f"skipped: {path} is missing")
            sys.exit(77)

    env = dict(os.environ, TARNOVOX_MODEL_DIR=os.path.abspath(args.model_dir))
    run = subprocess.run([args.program, "tiny-q8_0", audio], capture_output=True, text=True,
                         timeout=240, env=env)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        sys.exit(f"two_streams exited with {run.returncode}")

    finals = {"english": {}, "detail": {}}
    live = {"english": set(), "detail": set()}
    stats = {}
    for line in run.stdout.splitlines():
        name, _, text = line.partition(" ")
        if name not in finals:
            sys.exit(f"a line of no stream: {line!r}")
        doc = json.loads(text)
        if not doc["segments"]:
            sys.exit(f"{name}: a document without results was printed")
        for seg in doc["segments"]:
            if name == "english" and "words" in seg:
                sys.exit(f"english: words without result_detail: {seg}")
            if not seg["final"]:
                live[name].add(seg["id"])
            if seg["final"]:
                if seg["id"] in finals[name]:
                    sys.exit(f"{name}: final {seg['id']} came twice")
                finals[name][seg["id"]] = seg
        stats[name] = doc["stats"]

    failures = []
    for name, segs in finals.items():
        heard = words(" ".join(s["text"] for _, s in sorted(segs.items())))
        for phrase in PHRASES:
            if phrase not in heard:
                failures.append(f"{name}: {phrase!r} not in the finals: {heard!r}")
    # written at the pace of speech, each stream shows the words of its
    # utterances live before they are final, as a microphone host would;
    # written all at once, only the last one is still open at the stop
    for name, ids in live.items():
        if len(ids) < 2:
            failures.append(f"{name}: live results of {len(ids)} utterances, not of "
                            f"every utterance as it was spoken")
    for seg in finals["detail"].values():
        if seg.get("language") != "en":
            failures.append(f"detail: language auto did not detect en: {seg}")
        if " ".join(w["text"] for w in seg.get("words", [])) != seg["text"]:
            failures.append(f"detail: the words are not the text: {seg}")
    for name, want in (("english", 10000), ("detail", 5000)):
        if stats.get(name, {}).get("max_utterance_ms") != want:
            failures.append(f"{name}: max_utterance_ms is not {want}: {stats.get(name)}")
    if failures:
        sys.exit("\n".join(failures))
    print(f"two streams: {len(finals['english'])} and {len(finals['detail'])} finals, "
          f"live results of {len(live['english'])} and {len(live['detail'])} utterances")


if __name__ == "__main__":
    main()

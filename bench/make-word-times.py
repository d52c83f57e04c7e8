#!/usr/bin/python3
"""Speech whose word times are known: espeak-ng's own word events.

    make-word-times.py OUTDIR

writes OUTDIR/words.wav (16 kHz mono 16-bit, the sentences below with a
second of silence around each) and OUTDIR/words.tsv (word, start ms, end ms
in that file). espeak-ng's synthesis callback reports where each word's
audio begins; a word ends where the next begins, or for the last word of a
sentence or one before a pause, at the last 10 ms of sound (above 1 % of
the sentence's peak) before that. espeak-ng folds some short words into the
word before ("in the", "Most of"): a word whose own event or whose next
word's event is missing or misplaced has no known time and is left out of
the file. Resampled with sox.
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import wave

SENTENCES = [
    "The harbour was calm when the fishing boats came back in the evening.",
    "Please send the invoice to the new office before Friday.",
    "A young teacher wrote the names of the rivers on the board.",
    "Turn left at the second light, then park behind the library.",
    "Most of the visitors had already left when the museum closed.",
    "We measured the temperature every hour during the night.",
    "Her uncle repaired old clocks in a small room behind the bakery.",
    "The quick brown fox jumps over the lazy dog.",
]
GAP_S = 1.0


class Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]


EVENT_WORD, EVENT_END = 1, 5
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                            ctypes.POINTER(Event))


def synthesize(lib, text):
    """Samples at espeak-ng's rate and the (text offset, sample) of each word."""
    samples, words, end = [], [], [0]

    def on_audio(wav, n, ev):
        if wav and n > 0:
            samples.extend(wav[:n])
        i = 0
        while ev[i].type != 0:
            e = ev[i]
            if e.type == EVENT_WORD:
                words.append((e.text_position - 1, e.length, e.sample))
            elif e.type == EVENT_END:
                end[0] = e.sample
            i += 1
        return 0

    cb = CALLBACK(on_audio)
    lib.espeak_SetSynthCallback(cb)
    raw = text.encode()
    lib.espeak_Synth(raw, len(raw) + 1, 0, 1, 0, 0, None, None)
    lib.espeak_Synchronize()
    return samples, words, end[0] or len(samples)


def sound_end(samples, a, b, peak, rate):
    """The end of the last 10 ms frame in [a, b) louder than 1 % of peak."""
    frame = rate // 100
    last = a + frame
    for f in range(a, b, frame):
        part = samples[f:f + frame]
        if part and max(abs(x) for x in part) > 0.01 * peak:
            last = f + len(part)
    return min(last, b)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lib = ctypes.CDLL("libespeak-ng.so.1")
    rate = lib.espeak_Initialize(2, 0, None, 0)  # synchronous, samples to the callback
    lib.espeak_SetVoiceByName(b"en")
    pcm, rows = [], []
    gap = [0] * int(GAP_S * rate)
    for text in SENTENCES:
        samples, words, end = synthesize(lib, text)
        pcm.extend(gap)
        base = len(pcm)
        peak = max(abs(x) for x in samples) or 1
        # the text's words, and the sample each one's own event gives it
        spans, at = [], 0
        for w in text.split(" "):
            spans.append((at, w))
            at += len(w) + 1
        start = {}
        for at, n, smp in words:
            for k, (wat, w) in enumerate(spans):
                if wat == at and len(w.rstrip(".,;:!?")) == n:
                    start[k] = smp
        for k, (wat, w) in enumerate(spans):
            if k not in start:
                continue
            last = k + 1 == len(spans)
            pause = w[-1] in ",.;:!?"
            if last:
                e = sound_end(samples, start[k], end, peak, rate)
            elif k + 1 not in start:
                continue
            elif pause:
                e = sound_end(samples, start[k], start[k + 1], peak, rate)
            else:
                e = start[k + 1]
            rows.append((w.strip(".,;:!?"), 1000.0 * (base + start[k]) / rate,
                         1000.0 * (base + e) / rate))
        pcm.extend(samples)
    pcm.extend(gap)
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        with wave.open(raw, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(b"".join(int(x).to_bytes(2, "little", signed=True) for x in pcm))
        subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16",
                        os.path.join(out, "words.wav")], check=True)
    with open(os.path.join(out, "words.tsv"), "w") as f:
        for word, t0, t1 in rows:
            f.write(f"{word}\t{t0:.0f}\t{t1:.0f}\n")
    print(f"{len(rows)} words, {len(pcm) / rate:.1f} s -> {out}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Live captions from a microphone through tarnovox.

    arecord -q -t raw -f S16_LE -r 16000 -c 1 | python3 live_from_arecord.py --language en

Reads raw 16-bit little-endian 16 kHz mono samples from standard input,
writes them into a stream in 100 ms chunks and prints each final result as
"[MM:SS.cc -> MM:SS.cc] text". On a terminal the words of the open
utterance are shown too, redrawn in place. Ctrl-C (or the end of the input)
stops the stream, which still prints the last utterance.

Any raw source works, e.g. a file through sox:

    sox talk.wav -t raw -e signed -b 16 -r 16000 -c 1 - | python3 live_from_arecord.py

The model is --model, else $TARNOVOX_MODEL, else models/ggml-tiny-q8_0.bin
of the source tree this example sits in.
"""

import argparse
import os
import shutil
import sys
from array import array
from pathlib import Path

import tarnovox
from tarnovox import format_clock

CHUNK_BYTES = 2 * 1600  # 100 ms of 16-bit samples
CLEAR_LINE = "\r\033[K"

try:
    import numpy
except ImportError:
    numpy = None


def to_samples(raw: bytes):
    """16-bit little-endian PCM as something Stream.write takes."""
    if numpy is not None:
        return numpy.frombuffer(raw, dtype="<i2")  # write scales int16 itself
    pcm = array("h", raw)
    if sys.byteorder == "big":
        pcm.byteswap()
    return array("f", [s / 32768.0 for s in pcm])


class Display:
    """The newest live text of the open utterance, redrawn on one line, and
    the final lines above it."""

    def __init__(self, terminal: bool):
        self.terminal = terminal
        self.live = ""
        self.drawn = ""

    def take(self, results):
        for result in results:
            if result.final:
                self.live = ""
                prefix = CLEAR_LINE if self.terminal else ""
                print(f"{prefix}[{format_clock(result.t0_ms)} -> {format_clock(result.t1_ms)}] "
                      f"{result.text}", flush=True)
                self.drawn = ""
            else:
                self.live = result.text
        if self.terminal and self.live != self.drawn:
            # A wrapped line could not be redrawn in place: keep its end.
            width = shutil.get_terminal_size().columns - 1
            sys.stdout.write(CLEAR_LINE + self.live[-width:])
            sys.stdout.flush()
            self.drawn = self.live


def main() -> int:
    default_model = os.environ.get("TARNOVOX_MODEL") or str(
        Path(__file__).resolve().parents[2] / "models" / "ggml-tiny-q8_0.bin")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default=default_model, help=f"whisper.cpp model (default {default_model})")
    parser.add_argument("--language", default=None, help="e.g. en, or auto (default $TARNOVOX_LANGUAGE, else auto)")
    args = parser.parse_args()
    if sys.stdin.isatty():
        parser.error("pipe raw samples in, e.g. arecord -q -t raw -f S16_LE -r 16000 -c 1 | ...")

    display = Display(sys.stdout.isatty())
    source = sys.stdin.buffer
    try:
        with tarnovox.Stream(args.model, language=args.language) as stream:
            try:
                while True:
                    raw = source.read(CHUNK_BYTES)
                    raw = raw[: len(raw) - len(raw) % 2]
                    if not raw:
                        break
                    stream.write(to_samples(raw))
                    display.take(stream.read())
            except KeyboardInterrupt:
                pass
            stream.close()
            display.take(stream.read())
        if display.drawn:
            sys.stdout.write(CLEAR_LINE)  # words that never became a final
    except tarnovox.Error as exc:
        print(f"live_from_arecord: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

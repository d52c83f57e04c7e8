"""python3 -m tarnovox FILE --model M [--language en] [--json] [--realtime]

Prints each final result as "[MM:SS.cc -> MM:SS.cc] text", the way
tarnovox-stream does, or with --json one JSON object per final result.
FILE "-" reads standard input: raw 16-bit little-endian 16 kHz mono
samples, or a WAV stream of that format.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import signal
import sys
import threading
import warnings

from ._errors import Error
from ._pipe import open_pipe
from ._stream import plan
from ._transcribe import chunks_of, format_clock, play, read_wav

_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m tarnovox",
        description="Transcribe an audio file with libtarnovox and print the final results.",
        epilog="Ctrl-C or SIGTERM stops feeding and prints the finals of the audio fed so far; "
               "the exit status is then 130 or 143. Without any final result it says "
               "\"no speech found\" on stderr.",
    )
    parser.add_argument("file", metavar="FILE", help="audio file (16 kHz mono 16-bit WAV; "
                        "other files need numpy and soundfile), or - for standard input: "
                        "raw 16-bit little-endian 16 kHz mono, or such a WAV stream")
    parser.add_argument("-m", "--model", default=os.environ.get("TARNOVOX_MODEL") or None,
                        help="whisper.cpp model (default: $TARNOVOX_MODEL)")
    parser.add_argument("-l", "--language", default=None,
                        help="spoken language, e.g. en, or auto (default: $TARNOVOX_LANGUAGE, else auto)")
    parser.add_argument("--json", action="store_true", help="print one JSON object per final result")
    parser.add_argument("--realtime", action="store_true",
                        help="feed the file at real-time pace instead of as fast as it keeps up")
    args = parser.parse_args(argv)
    if not args.model:
        parser.error("no model: give --model or set TARNOVOX_MODEL")
    if args.file == "-" and sys.stdin.isatty():
        parser.error("standard input is a terminal: pipe audio in, e.g. "
                     "arecord -q -t raw -f S16_LE -r 16000 -c 1 | python3 -m tarnovox - ...")
    return args


class _StopSignals:
    """Turns the first SIGINT or SIGTERM into a request to stop feeding, so
    that the stop still decodes the audio already fed and its finals are
    printed, as tarnovox-stream does; a second one ends the process at once
    (a stop that takes too long). Only the main thread may set handlers:
    elsewhere the signals are left as they are."""

    def __init__(self):
        self.signal = 0
        self._saved = {}

    def _on_signal(self, signum, frame):
        self.signal = signum
        for sig in _STOP_SIGNALS:
            signal.signal(sig, signal.SIG_DFL)

    def __call__(self) -> bool:
        return self.signal != 0

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in _STOP_SIGNALS:
                self._saved[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc):
        for sig, handler in self._saved.items():
            signal.signal(sig, handler)


def _warn(message, category, filename, lineno, file=None, line=None):
    print(f"tarnovox: warning: {message}", file=sys.stderr)


def main(argv=None) -> int:
    """Runs the command line; returns the exit status (0, 1 for an error,
    2 for bad usage, 130 after Ctrl-C, 143 after SIGTERM)."""
    args = _arguments(argv)
    finals = 0
    with _StopSignals() as stop, warnings.catch_warnings():
        # A cut-short file is worth a line, not a Python warning's source line.
        warnings.showwarning = _warn
        try:
            checked = plan(args.model, language=args.language)
            if args.file == "-":
                chunks = open_pipe(sys.stdin.fileno(), stop)
            else:
                chunks = chunks_of(read_wav(args.file))
            for final in play(chunks, checked, args.realtime, stop):
                finals += 1
                if args.json:
                    print(json.dumps(dataclasses.asdict(final), ensure_ascii=False), flush=True)
                else:
                    print(f"[{format_clock(final.t0_ms)} -> {format_clock(final.t1_ms)}] "
                          f"{final.text}", flush=True)
        except (Error, OSError, ValueError) as exc:
            print(f"tarnovox: {exc}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            # Signals are left alone outside the main thread.
            return 130
    if not finals:
        # Silence and a file that holds no audio look alike on stdout.
        print("tarnovox: no speech found", file=sys.stderr)
    return 128 + stop.signal if stop.signal else 0


if __name__ == "__main__":
    sys.exit(main())

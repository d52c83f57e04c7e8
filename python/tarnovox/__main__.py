"""python3 -m tarnovox FILE --model M [--language en] [--json] [--realtime]

Prints each final result as "[MM:SS.cc -> MM:SS.cc] text", the way
tarnovox-stream does, or with --json one JSON object per final result.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys

from ._errors import Error
from ._transcribe import format_clock, transcribe


def _arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m tarnovox",
        description="Transcribe an audio file with libtarnovox and print the final results.",
    )
    parser.add_argument("file", metavar="FILE", help="audio file (16 kHz mono 16-bit WAV; "
                        "other files need numpy and soundfile)")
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
    return args


def main(argv=None) -> int:
    """Runs the command line; returns the exit status (0, 1 for an error,
    2 for bad usage, 130 after Ctrl-C)."""
    args = _arguments(argv)
    try:
        for final in transcribe(args.file, args.model, realtime=args.realtime,
                                language=args.language):
            if args.json:
                print(json.dumps(dataclasses.asdict(final), ensure_ascii=False), flush=True)
            else:
                print(f"[{format_clock(final.t0_ms)} -> {format_clock(final.t1_ms)}] {final.text}",
                      flush=True)
    except (Error, OSError, ValueError) as exc:
        print(f"tarnovox: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())

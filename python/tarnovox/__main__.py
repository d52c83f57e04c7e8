"""python3 -m tarnovox [OPTION]... FILE|-

tarnovox-stream's transcription of a file or of standard input, with its
option names, default model, input detection and output formats; see
--help for what it leaves to tarnovox-stream.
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

from . import _library, _settings
from ._errors import ArgumentError, Error, ErrorCode
from ._model import Model, known_name, model_for_language
from ._pipe import RawFormat, open_pipe
from ._stream import plan
from ._subtitles import SubtitleFile
from ._transcribe import DEFAULT_MODEL_NAME, chunks_of, format_clock, play, read_wav

PROG = "python3 -m tarnovox"
# and the most compute threads it gives a decode unless told
DEFAULT_THREADS_MAX = 4
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

# The options that set a setting of the library's table are made from the
# table itself (tarnovox_params_count/tarnovox_params_info), so that a
# setting the library gains is an option here at once: --NAME with the
# setting's name in dashes, but for the names tarnovox-stream gives a few.
_OPTION_NAMES = {"gate": "vad", "result_detail": "words"}
# Settings that tarnovox-stream turns on with a switch rather than a value.
_SWITCHES = {"result_detail", "translate"}
# Another name tarnovox-stream takes for max_utterance_ms; the setting's
# own option wins over it.
_ALIAS = ("length-ms", "max_utterance_ms", "another name for --max-utterance-ms, which wins over it")
# The speech gate's settings, listed under their own heading.
_GATE_SETTINGS = ("gate", "vad_threshold", "energy_threshold", "vad_pad_ms")
_METAVARS = {"int": "N", "number": "X", "bool": "0|1", "gate": "MODE", "text": "TEXT"}


def option_of(setting: str) -> str:
    """The long option (without its dashes) that sets setting."""
    return _OPTION_NAMES.get(setting, setting.replace("_", "-"))


def _setting_options(table: dict) -> list[tuple[str, str]]:
    """(option, setting) for every setting of the table, and the alias."""
    options = [(option_of(name), name) for name in table]
    if _ALIAS[1] in table:
        options.append((_ALIAS[0], _ALIAS[1]))
    return options


_DESCRIPTION = """\
Transcribes speech with libtarnovox, as tarnovox-stream does: FILE (WAV,
FLAC, OGG, ... at any rate) is fed into the recogniser as fast as it keeps
up; standard input (-), raw samples or a WAV, FLAC or OGG stream told by its
first bytes, is read as it arrives, e.g.
  arecord -q -t raw -f S16_LE -r 16000 -c 1 | python3 -m tarnovox -l en -
Each final result is printed as "[MM:SS.cc -> MM:SS.cc] text"."""

_EPILOG = """\
A setting's TARNOVOX_ variable takes the place of its default, and an option
wins over both: TARNOVOX_STEP_MS for --step-ms, TARNOVOX_GATE for --vad, ...

Left to tarnovox-stream: capture devices (--mic, --list-devices),
--list-models, --stats and the live line redrawn on a terminal. --json
prints one object per final result here, where tarnovox-stream prints
whole result documents.

Ctrl-C or SIGTERM stops feeding and prints the finals of the audio fed so
far; the exit status is then 130 or 143. Without any final result it says
"no speech found" on stderr. Errors exit with 1, bad usage with 2."""


def _table() -> tuple[dict, Error | None]:
    """The library's settings, or {} and why when the library cannot be
    loaded (the settings' options are then unknown)."""
    try:
        return _settings.table(), None
    except Error as exc:
        return {}, exc


def _setting_help(text: str, s) -> str:
    """text with the range and default the library's table gives s."""
    if s.type == "text" and s.default == "":
        return f"{text} (default none)"
    if s.name in _SWITCHES:
        # a switch turns it on: the table's "1: ..." is what it does
        return text[3:] if text.startswith("1: ") else text
    if s.type == "int":
        return f"{text} ({s.min:.0f}..{s.max:.0f}, default {s.default})"
    if s.type == "number":
        return f"{text} ({s.min:g}..{s.max:g}, default {s.default})"
    return f"{text} (default {s.default})"


def _expected(setting) -> str | None:
    """What a refused value should have been, as tarnovox-stream says it."""
    if setting is None:
        return None
    return {"int": f"an integer from {setting.min:.0f} to {setting.max:.0f}",
            "number": f"a number from {setting.min:g} to {setting.max:g}",
            "bool": "0 or 1", "gate": "auto, silero, energy or off"}.get(setting.type)


def _parser(table: dict) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description=_DESCRIPTION, epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", metavar="FILE", nargs="?",
                        help="audio file, or - for standard input")
    given = parser.add_argument_group("input")
    pace = given.add_mutually_exclusive_group()
    pace.add_argument("--fast", action="store_true",
                      help="feed FILE as fast as the recogniser keeps up (the default here)")
    pace.add_argument("--realtime", action="store_true",
                      help="feed FILE at real-time pace (tarnovox-stream's default)")
    given.add_argument("--format", choices=("s16le", "f32le"),
                       help="raw standard input: s16le (default) or f32le")
    given.add_argument("--rate", type=int, metavar="N",
                       help="raw standard input sample rate, Hz (default 16000)")
    given.add_argument("--channels", type=int, metavar="N",
                       help="raw standard input channels, 1..64, mixed to mono (default 1)")
    out = parser.add_argument_group("output")
    out.add_argument("--json", action="store_true",
                     help="print one JSON object per final result")
    out.add_argument("--text", action="store_true",
                     help="print only the final texts, one per line")
    out.add_argument("--srt", metavar="FILE",
                     help="write the final results as SRT subtitles (- for standard output)")
    out.add_argument("--vtt", metavar="FILE",
                     help="write the final results as WebVTT subtitles (- for standard "
                          "output); with --words, a timestamp tag before each word")
    out.add_argument("--log", action="store_true",
                     help="keep whisper.cpp's log output on stderr")
    rec = parser.add_argument_group("recogniser")
    rec.add_argument("-m", "--model", metavar="MODEL",
                     help="whisper.cpp model: a path, or a name such as base.en looked for in "
                          "the model folders, in any case (default: $TARNOVOX_MODEL, else "
                          f"{DEFAULT_MODEL_NAME}, English only: for another language the "
                          "multilingual model of its size)")
    rec.add_argument("--download", action="store_true",
                     help="fetch a named model that is not installed yet, with "
                          "tarnovox-models get")
    gate = parser.add_argument_group("speech gate")
    for option, setting in _setting_options(table):
        s = table[setting]
        group = gate if setting in _GATE_SETTINGS else rec
        flags = ["-l", f"--{option}"] if setting == "language" else [f"--{option}"]
        text = _ALIAS[2] if option == _ALIAS[0] else s.help
        if setting == "result_detail":
            text += " (in --json, and as WebVTT timestamp tags)"
        if setting in _SWITCHES:
            group.add_argument(*flags, dest=setting, action="store_const", const="1",
                               help=_setting_help(text, s))
        else:
            metavar = "CODE" if setting == "language" else _METAVARS.get(s.type, "VALUE")
            group.add_argument(*flags, dest=option.replace("-", "_") if option == _ALIAS[0]
                               else setting, metavar=metavar, help=_setting_help(text, s))
    rec.add_argument("--threads", type=int, metavar="N",
                     help="decoder threads (1..256, default: $TARNOVOX_THREADS, else "
                          f"CPUs, at most {DEFAULT_THREADS_MAX})")
    gate.add_argument("--vad-model", metavar="PATH",
                      help="Silero model file (implies --vad silero; default: "
                           "$TARNOVOX_VAD_MODEL, else ggml-silero-v6.2.0.bin beside "
                           "the whisper model)")
    parser.add_argument("-V", "--version", action="store_true",
                        help="show the program and library versions and exit")
    return parser


class _Usage(Exception):
    """Bad usage: exit status 2."""


class _Failure(Exception):
    """A failure before the stream starts: exit status 1."""


def _settings_of(args, table: dict) -> dict:
    """The settings the options give, each tried in the library's table
    first so that a bad value names its option."""
    values = {}
    for option, setting in _setting_options(table):
        alias = option == _ALIAS[0]
        value = getattr(args, option.replace("-", "_") if alias else setting)
        if value is None or (alias and getattr(args, setting) is not None):
            continue
        try:
            _settings.set_setting(_library.default_params(_library.library()), setting, value)
        except ArgumentError as exc:
            if exc.code == ErrorCode.LANGUAGE:
                raise _Failure(str(exc)) from None
            expected = _expected(table.get(setting))
            if expected is None:
                raise _Usage(f"invalid value for --{option}: {exc}") from None
            raise _Usage(f"invalid value '{value}' for --{option}: expected {expected}") from None
        values[setting] = value
    if args.vad_model is not None:
        if values.setdefault("gate", "silero").lower() != "silero":
            raise _Usage("--vad-model needs --vad silero")
    return values


def _raw_given(args) -> bool:
    return any(getattr(args, name) is not None for name in ("format", "rate", "channels"))


def _check(args) -> None:
    """The combinations tarnovox-stream refuses as bad usage."""
    if args.file is None:
        raise _Usage("no input given: name an audio file or - for standard input (see --help)")
    if _raw_given(args) and args.file != "-":
        raise _Usage("--format, --rate and --channels describe raw standard input (-), "
                     "not a file")
    if args.rate is not None and not 1000 <= args.rate <= 768000:
        raise _Usage(f"invalid value '{args.rate}' for --rate: expected a rate in Hz from "
                     f"1000 to 768000")
    if args.channels is not None and not 1 <= args.channels <= 64:
        raise _Usage(f"invalid value '{args.channels}' for --channels: expected an integer "
                     f"from 1 to 64")
    if args.threads is not None and not 1 <= args.threads <= 256:
        raise _Usage(f"invalid value '{args.threads}' for --threads: expected an integer "
                     f"from 1 to 256")
    users = [name for name, on in (("--json", args.json), ("--text", args.text),
                                   ("--srt -", args.srt == "-"), ("--vtt -", args.vtt == "-"))
             if on]
    if len(users) > 1:
        raise _Usage(f"{users[0]} and {users[1]} would both write to standard output")
    if args.srt is not None and args.srt == args.vtt:
        raise _Usage("--srt and --vtt name the same file")
    if args.file == "-" and sys.stdin.isatty():
        raise _Usage("standard input is a terminal: pipe audio in, e.g. "
                     f"arecord -q -t raw -f S16_LE -r 16000 -c 1 | {PROG} -")


def _threads(args) -> int:
    """Compute threads of the one decode: --threads, else
    $TARNOVOX_THREADS (0: the model reads it), else the processors this
    process may run on, at most DEFAULT_THREADS_MAX."""
    if args.threads:
        return args.threads
    if os.environ.get("TARNOVOX_THREADS"):
        return 0
    return max(1, min(DEFAULT_THREADS_MAX, len(os.sched_getaffinity(0))))


def _load_model(args, language=None) -> Model:
    variable = os.environ.get("TARNOVOX_MODEL")
    name = args.model or variable or DEFAULT_MODEL_NAME
    if not args.model and not variable:
        # The default hears English only: another language takes the
        # multilingual model of its size, as tarnovox-stream's default does.
        picked = model_for_language(name, language)
        if picked != name:
            own = known_name(_library.library(), name)
            _say(f"note: the default model {own} hears English only: language "
                 f"{language} takes {picked}")
            name = picked
    try:
        return Model(name, args.vad_model, decode_slots=1, threads_per_decode=_threads(args),
                     keep_logs=args.log, download=args.download, _environment=True)
    except Error as exc:
        if not args.model and variable and exc.code == ErrorCode.MODEL:
            raise Error(f"{exc} (the name is $TARNOVOX_MODEL's)", exc.code) from None
        raise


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


def _say(text: str) -> None:
    sys.stdout.flush()
    print(f"tarnovox: {text}", file=sys.stderr, flush=True)


def _open_input(args, stop):
    """The sample chunks of FILE or of standard input, announcing what
    standard input was taken for."""
    if args.file != "-":
        try:
            return chunks_of(read_wav(args.file))
        except OSError as exc:
            raise _Failure(f"cannot read audio '{args.file}': {exc.strerror}") from None
    given = _raw_given(args)
    raw = RawFormat(args.format or "s16le", args.rate or 16000, args.channels or 1)
    container, chunks = open_pipe(sys.stdin.fileno(), stop, raw)
    if container and given:
        _say(f"warning: standard input is a {container} stream; --format, --rate and "
             f"--channels are ignored")
    elif container is None and not given:
        # A wrong rate or layout gives made-up words and no other sign.
        _say(f"reading raw {raw}; use --format/--rate/--channels if that is wrong")
    return chunks


class _Outputs:
    """Where each final goes: standard output in the form the options ask
    for, and the subtitle files."""

    def __init__(self, args):
        self.json, self.text = args.json, args.text
        # Subtitles on standard output are the whole of it.
        self.lines = not (args.json or args.text or "-" in (args.srt, args.vtt))
        self.finals = 0
        self.subtitles = []
        try:
            for path, kind in ((args.srt, "srt"), (args.vtt, "vtt")):
                if path is not None:
                    self.subtitles.append(SubtitleFile(path, kind))
        except OSError as exc:
            raise _Failure(f"cannot write subtitles '{exc.filename}': {exc.strerror}") from None

    def add(self, final) -> None:
        self.finals += 1
        if self.json:
            print(json.dumps(dataclasses.asdict(final), ensure_ascii=False), flush=True)
        elif self.text:
            shown = final.text.strip(" \t\n\r").replace("\n", " ").replace("\r", " ")
            if shown:
                print(shown, flush=True)
        elif self.lines:
            print(f"[{format_clock(final.t0_ms)} -> {format_clock(final.t1_ms)}] {final.text}",
                  flush=True)
        for subtitles in self.subtitles:
            subtitles.add(final.t0_ms, final.t1_ms, final.text, final.words)

    def close(self) -> str | None:
        """Closes the subtitle files; what failed, or None."""
        failed = None
        for subtitles in self.subtitles:
            try:
                subtitles.close()
            except OSError:
                where = "standard output" if subtitles.path == "-" else f"'{subtitles.path}'"
                failed = failed or f"writing subtitles {where} failed"
        self.subtitles = []
        return failed


def _run(args, stop) -> int:
    table, _ = _table()
    values = _settings_of(args, table)
    chunks = _open_input(args, stop)
    outputs = _Outputs(args)
    def started(stream):
        # A Silero model that is not installed is the ordinary setup, told
        # as a note (the library's text names the command that fetches
        # it); one that cannot be used is worth a warning, as in
        # tarnovox-stream.
        if stream.gate_note:
            _say(f"{'warning' if stream._gate_note_code else 'note'}: {stream.gate_note}")

    try:
        language = values.get("language", os.environ.get("TARNOVOX_LANGUAGE"))
        with _load_model(args, language) as model:
            checked = plan(model, _environment=True, **values)
            for final in play(chunks, checked, args.realtime, stop, started):
                outputs.add(final)
    finally:
        failed = outputs.close()
    if failed:
        raise _Failure(failed)
    if not outputs.finals:
        # Silence and a file that holds no audio look alike on stdout.
        _say("no speech found")
    return 128 + stop.signal if stop.signal else 0


def main(argv=None) -> int:
    """Runs the command line; returns the exit status (0, 1 for an error,
    2 for bad usage, 130 after Ctrl-C, 143 after SIGTERM)."""
    # As tarnovox-stream: OpenMP threads that spin while they wait starve
    # the rest on few cores. The runtime reads this when the library loads.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    table, missing = _table()
    parser = _parser(table)
    if missing is not None:
        # Without the library its settings' options are unknown: --help
        # still says what it can, anything else fails for the library.
        parser.epilog = f"{_EPILOG}\n\nThe settings' options are missing here: {missing}"
        args, _ = parser.parse_known_args(argv)
        _say(str(missing))
        return 1
    args = parser.parse_args(argv)
    if args.version:
        try:
            print(f"{PROG} (libtarnovox {_library.version()})")
        except Error as exc:
            _say(str(exc))
            return 1
        return 0
    with _StopSignals() as stop, warnings.catch_warnings():
        # A cut-short file is worth a line, not a Python warning's source line.
        warnings.showwarning = _warn
        try:
            _check(args)
            return _run(args, stop)
        except _Usage as exc:
            _say(str(exc))
            return 2
        except (_Failure, Error, OSError, ValueError) as exc:
            _say(str(exc))
            return 1
        except KeyboardInterrupt:
            # Signals are left alone outside the main thread.
            return 130


if __name__ == "__main__":
    sys.exit(main())

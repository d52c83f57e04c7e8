"""The stream: create with settings, write, read, close."""

from __future__ import annotations

import ctypes
import json
import os
import weakref
from dataclasses import dataclass, field

from . import _library, _settings
from ._calls import Calls
from ._errors import ArgumentError, Error, ErrorCode, from_code
from ._model import Model, int32, path_text
from ._samples import PART, samples_of

# Well inside int32 and small enough that one call never holds a huge copy.
_WRITE_LIMIT = 1 << 24

# The settings tarnovox-stream starts its streams with, which measured best
# for live captions; the library's defaults (tarnovox_default_params) are
# the same, so a Stream gets them without setting anything.
HOST_MAX_UTTERANCE_MS = 10000
HOST_ENDPOINT_MS = 300
HOST_SPARSE_LIVE_MS = 2500


@dataclass(frozen=True)
class Word:
    """One word of a result, with the stream's result_detail setting: its
    text as the recogniser spelt it (punctuation stays on its word), its
    times in milliseconds of stream time, inside its result's, and the
    recogniser's confidence ``p`` (0..1)."""

    text: str
    t0_ms: int
    t1_ms: int
    p: float


@dataclass(frozen=True)
class Result:
    """One result of a document: live (``final`` False, replaced by the next
    result with the same ``id``) or final (delivered once per utterance).
    Times are milliseconds of stream time (samples written / 16).

    With the stream's ``result_detail`` setting a result also has the
    ``language`` decoded (the detected one under language "auto"), its
    confidence ``p`` (0..1) and its ``words``, whose texts joined by single
    spaces are ``text``; without it ``language`` and ``p`` are None and
    ``words`` is empty."""

    id: int
    t0_ms: int
    t1_ms: int
    text: str
    latency_ms: int
    final: bool
    language: str | None = None
    p: float | None = None
    # a list, as the document has it; left out of the hash, which a list
    # cannot take part in
    words: list[Word] = field(default_factory=list, hash=False)


def _words(seg: dict) -> list[Word]:
    return [Word(text=str(w["text"]), t0_ms=int(w["t0_ms"]), t1_ms=int(w["t1_ms"]),
                 p=float(w["p"]))
            for w in seg.get("words", ())]


def parse_document(raw: bytes) -> tuple[list[Result], dict]:
    """The results and the "stats" object of one document from
    tarnovox_stream_read. Raises Error for an error document."""
    doc = json.loads(raw.decode("utf-8", errors="replace"))
    if "stats" not in doc:
        raise Error(doc.get("error") or f"unexpected result document: {raw[:200]!r}")
    results = [
        Result(
            id=int(seg["id"]),
            t0_ms=int(seg["t0_ms"]),
            t1_ms=int(seg["t1_ms"]),
            text=str(seg["text"]),
            latency_ms=int(seg["latency_ms"]),
            final=bool(seg["final"]),
            language=str(seg["language"]) if "language" in seg else None,
            p=float(seg["p"]) if "p" in seg else None,
            words=_words(seg),
        )
        for seg in doc.get("segments", ())
    ]
    return results, doc["stats"]


def read_document(lib, stream) -> bytes | None:
    """One tarnovox_stream_read: the copied text, or None when the library
    had no memory for it. The library's text is always freed."""
    pointer = lib.tarnovox_stream_read(stream)
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer)
    finally:
        lib.tarnovox_free_string(pointer)


@dataclass
class Plan:
    """What a Stream is created from, checked before any model loads."""

    model: Model | None  # the Model given, or None to load one from path
    path: str
    vad_model: str | None
    threads: int
    params: _library.Params


def plan(model, *, step_ms: int = 0, length_ms: int = 0, threads: int | None = None,
         vad: str | None = None, vad_model=None, _environment: bool | None = None,
         **settings) -> Plan:
    """Checks a Stream's arguments and turns them into the library's
    settings; raises as Stream does for a bad argument, before anything
    loads. Loads the library. The TARNOVOX_ variables count for a model
    given as a path, or with _environment true for a Model too."""
    given = isinstance(model, Model)
    if given:
        for name, value in (("threads", threads), ("vad_model", vad_model)):
            if value is not None:
                raise ArgumentError(
                    f"{name} belongs to the model: give it to tarnovox.Model "
                    f"({'threads_per_decode' if name == 'threads' else name}), not to its streams",
                    ErrorCode.ARGUMENT)
        path = model.path
    else:
        path = path_text("model", model)
    if threads is not None and int32("threads", threads) < 1:
        raise ArgumentError(f"threads must be at least 1, got {threads}", ErrorCode.ARGUMENT)
    if vad_model is not None:
        vad_model = path_text("vad_model", vad_model)
        if vad not in (None, "silero"):
            raise ArgumentError(f"vad_model needs vad='silero', not vad={vad!r}",
                                ErrorCode.ARGUMENT)
        vad = "silero"
    if vad is not None and settings.get("gate") is not None:
        raise ArgumentError("vad and gate name the same setting; give one of them",
                            ErrorCode.ARGUMENT)

    # tarnovox_start's two arguments: 0 or less leaves the default, as it
    # does there; anything else is for the table to judge.
    values = {}
    for name, value in (("step_ms", step_ms), ("max_utterance_ms", length_ms)):
        if not (isinstance(value, int) and not isinstance(value, bool) and value <= 0):
            values[name] = value
    values["gate"] = vad
    # An explicit max_utterance_ms wins over length_ms, as the environment
    # variable did over tarnovox_start's length.
    values.update((k, v) for k, v in settings.items() if v is not None)

    params = _settings.params(values, environment=not given if _environment is None
                              else _environment)
    if values.get("gate") is None and _settings.get_setting(params, "gate") == "silero":
        # Silero from TARNOVOX_GATE, not from a keyword: the library's
        # choice, as tarnovox_start and tarnovox-stream take it.
        _settings.set_setting(params, "gate", "auto")
    return Plan(model=model if given else None, path=path, vad_model=vad_model,
                threads=threads or 0, params=params)


def _create(lib, model_pointer, params: _library.Params) -> int:
    """The new stream on the model, with the settings as they are (gate
    auto: the library chooses)."""
    err = _library.ErrorInfo()
    pointer = lib.tarnovox_stream_create(model_pointer, ctypes.byref(params), ctypes.byref(err))
    if not pointer:
        raise from_code(err.code, _library.text(err.text), "the stream could not be created")
    return pointer


def gate_in_use(lib, pointer, params: _library.Params) -> tuple[str, str, int]:
    """The gate the stream hears with (tarnovox_stream_gate), named as the
    settings table names it, the library's note on why it is not the
    Silero gate ("" when nothing stood in the way), and the note's code:
    ErrorCode.VAD for a Silero model that is there and cannot be used, 0
    for none installed."""
    note = _library.ErrorInfo()
    gate = lib.tarnovox_stream_gate(pointer, ctypes.byref(note))
    if gate < 0:
        raise from_code(gate, _library.text(note.text), "the stream's gate cannot be read")
    named = _library.Params.from_buffer_copy(params)
    named.gate = gate
    return _settings.get_setting(named, "gate"), _library.text(note.text), note.code


# Every Stream of this process, weakly, for the fork handler below.
_streams: weakref.WeakSet = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # The library stops the child's copies of the parent's streams; marked,
    # they say so instead of behaving as streams closed by the caller.
    for stream in list(_streams):
        stream._inherited = True
        stream._calls.after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Stream:
    """A live transcription stream over libtarnovox.

    ``Stream(model, *, step_ms=0, length_ms=0, threads=None, vad=None,
    vad_model=None, **settings)``, or ``model.stream(...)`` on a loaded
    Model, creates a stream and starts its decode thread. Any number of
    streams may run at once, on one model or on several.

    ``model`` is a tarnovox.Model, or the path of a whisper.cpp model, which
    is then loaded for this stream alone (it blocks while the model loads;
    other Python threads keep running) and freed when the stream stops. A
    stream given a path also takes the TARNOVOX_ variables that are set in
    the environment, as tarnovox_start does; its keywords win over them. A
    stream on a Model takes its keywords alone.

    Settings: every keyword is a setting of the library's table, by its
    name (``language="en"``, ``endpoint_ms=300``, ``result_detail=True``,
    which gives each Result its ``words``, ``language`` and ``p``);
    tarnovox.settings() lists them with their ranges and defaults, and so
    does the project's docs/configuration.md. Values are
    Python values of the setting's type (int, float, bool or str), given to
    the library as text, or a str for any setting, which the library's
    table reads as tarnovox_params_set does ("300", "yes"); None leaves a
    setting as it is. ``vad`` is another
    name for ``gate``, ``length_ms`` for ``max_utterance_ms``; ``step_ms``
    and ``length_ms`` of 0 or less keep the default. With neither ``gate`` nor ``vad`` the
    gate is "auto", as it is for TARNOVOX_GATE=silero: the library gives
    the stream the Silero gate when the model has a usable Silero model,
    else the energy gate (``gate`` says which, ``gate_note`` why). For a model
    given as a path, ``vad_model`` is its Silero model (and asks for the
    Silero gate) and ``threads`` its compute threads per decode.

    Defaults are the library's (tarnovox_default_params), which are
    tarnovox-stream's. Pass
    ``endpoint_ms=0`` and ``sparse_live_ms=0`` for a cut at the first quiet
    step and a live result at every step.

    Raises, before any model loads: SettingTypeError (an ArgumentError and a
    TypeError) for a value of a Python type its setting cannot take (a
    list, a float for an int), ArgumentError (a ValueError) with the
    library's code and text for an unknown setting, a value out of range
    or a text the table does not read (ErrorCode.ARGUMENT) or an unknown language
    (ErrorCode.LANGUAGE). Error with the library's code and text when the
    model cannot be loaded (ErrorCode.MODEL, "failed to load whisper
    model: PATH...") or the stream cannot be created (ErrorCode.VAD for
    the Silero gate without a usable Silero model). LibraryNotFoundError
    (an Error) when libtarnovox.so cannot be found.

    ``settings`` holds the stream's settings as the library's texts, as
    they were asked for (``settings["gate"]`` is "auto" when no gate was
    named); ``stats`` the statistics of the newest read; ``model`` the
    model's path; ``gate`` the speech gate in use and ``gate_note`` why it
    is not the Silero gate auto would have given (both kept after close).

    fork(): a process forked from one with streams (multiprocessing's fork
    start method) gets stopped copies of them; ``write`` and ``read`` of
    such a copy raise Error (ErrorCode.STOPPED) saying that the stream
    belongs to the parent process. A Model inherited so stays usable for
    the child's own streams.

    Thread-safety: ``write``, ``read`` and ``close`` may be called from
    different threads at once, and threads may drive different streams at
    once; the GIL is released during every library call. Use it as a
    context manager to close it when the block exits, also on an exception.
    The stream is freed, with its unread results, when the object goes, or
    at the interpreter's exit. A stream that daemon threads are still
    calling at exit is stopped there but not freed (the process's end takes
    its memory): their later writes raise Error (ErrorCode.STOPPED) and
    their reads return [].
    """

    def __init__(self, model, *, step_ms: int = 0, length_ms: int = 0,
                 threads: int | None = None, vad: str | None = None, vad_model=None,
                 **settings):
        self._open(plan(model, step_ms=step_ms, length_ms=length_ms, threads=threads,
                        vad=vad, vad_model=vad_model, **settings))

    @classmethod
    def _from_plan(cls, checked: Plan) -> Stream:
        """The Stream of a plan made earlier by plan()."""
        stream = cls.__new__(cls)
        stream._open(checked)
        return stream

    def _open(self, checked: Plan) -> None:
        lib = _library.library()
        model = checked.model
        if model is None:
            model = Model(checked.path, checked.vad_model, threads_per_decode=checked.threads,
                          _environment=True)
        try:
            with model._held() as model_pointer:
                pointer = _create(lib, model_pointer, checked.params)
        finally:
            if checked.model is None:
                # The stream holds its own reference; the weights go when it stops.
                model.close()
        self._lib = lib
        self._closed = False
        # Destroyed when the object goes, or at exit if no call is inside
        # it then; one that a daemon thread is still in at exit is only
        # stopped, and left to the process's end.
        self._calls = Calls(pointer, lib.tarnovox_stream_destroy, lib.tarnovox_stream_stop)
        weakref.finalize(self, self._calls.end)
        self.model = checked.path
        self.settings = _settings.as_dict(checked.params)
        self.stats: dict = {}
        self._pid = os.getpid()
        self._inherited = False
        # Settled when the stream was created; kept here for after the
        # stream is freed.
        self._gate, self._gate_note, self._gate_note_code = gate_in_use(lib, pointer,
                                                                        checked.params)
        _streams.add(self)

    def _read_document(self) -> bytes | None:
        """read_document on the stream; None also once the stream has been
        ended at the interpreter's exit."""
        if not self._calls.enter():
            return None
        try:
            return read_document(self._lib, self._calls.pointer)
        finally:
            self._calls.leave()

    @property
    def closed(self) -> bool:
        """True once close() has run (or started running), and for a
        stream inherited from the parent process through fork()."""
        return self._closed or self._inherited

    @property
    def gate(self) -> str:
        """The speech gate the stream runs with: "silero", "energy" or
        "off", as the library settled it when the stream was created (gate
        auto). After close it keeps that value (the stats of a stopped
        stream say "off": the stop gave the gate back)."""
        return self._gate

    @property
    def gate_note(self) -> str:
        """The library's note on why the stream does not have the Silero
        gate auto would have given it, e.g. "VAD model (none) not used (no
        Silero model given); the energy gate serves"; "" when nothing stood
        in the way. Kept after close, as ``gate`` is."""
        return self._gate_note

    def _check_own(self) -> None:
        if self._inherited:
            raise Error(
                f"this stream belongs to the parent process (pid {self._pid}) and came into "
                f"process {os.getpid()} through fork(), where it does not run; open a new "
                f"Stream in this process (a Model from the parent works here)",
                ErrorCode.STOPPED)

    def write(self, samples, format: str | None = None) -> int:
        """Pushes mono 16 kHz samples into the stream and returns how many
        were written (the input's length; 0 for empty input).

        ``samples``: raw bytes (bytes, bytearray, a memoryview of bytes),
        read as 16-bit little-endian samples (s16le, as tarnovox-stream
        reads its standard input), or as float32 with ``format="f32le"``;
        a float32 buffer (array('f'), a memoryview of format 'f'); an int16
        buffer (array('h')); or a one-dimensional numpy array of float32,
        float64 (converted to float32) or int16. Integers are scaled by
        1/32768 into -1..1. ``format`` ("s16le" or "f32le") names what raw
        bytes hold; for a typed buffer it may be left out, and must agree
        when given. Input that needs converting (integers, float64, a
        strided or stride-0 view) is converted a part at a time, so that
        no copy of the whole is made. Never waits for decoding: when the
        stream's ring is full its oldest audio is overwritten (stats
        "dropped_samples").

        Raises TypeError or ValueError for other input (2-D arrays, other
        dtypes, a byte length that is not a whole number of samples, a
        memoryview of another format, a format that disagrees), Error with
        ErrorCode.STOPPED when the stream is closed or was inherited from
        the parent process through fork().

        Thread-safe; may run while another thread reads or closes.
        """
        checked = samples_of(samples, format)
        self._check_own()
        if self._closed:
            raise Error("the stream is closed", ErrorCode.STOPPED)
        for part in checked.parts(_WRITE_LIMIT if checked.in_place else PART):
            self._write_part(part)
        return checked.length

    def _write_part(self, part: memoryview) -> None:
        n = len(part)
        try:
            buffer = (ctypes.c_float * n).from_buffer(part)
        except TypeError:
            # A read-only buffer (bytes, a read-only array) is copied.
            buffer = (ctypes.c_float * n).from_buffer_copy(part)
        if not self._calls.enter():
            raise Error("the stream was stopped: the interpreter is exiting",
                        ErrorCode.STOPPED)
        try:
            written = self._lib.tarnovox_stream_write(self._calls.pointer, buffer, n)
        finally:
            self._calls.leave()
        del buffer
        if written != n:
            if written == ErrorCode.STOPPED:
                raise Error("the stream is closed", ErrorCode.STOPPED)
            raise from_code(written, "", f"tarnovox_stream_write failed ({written})")

    def read(self) -> list[Result]:
        """Returns every result (live and final, in order) produced since the
        previous read, and updates ``self.stats`` with the document's
        "stats" object (the stream's counters; {} before the first read).

        After close, the first read returns what was still unread at close,
        including the finals that the stop flushed; later reads return [].
        When the library has no memory for a document, returns [] and leaves
        ``stats`` as it was; the library keeps those results for the next
        read. Never raises for a closed stream; raises Error for an
        unexpected document, and Error with ErrorCode.STOPPED for a stream
        inherited from the parent process through fork() (its results are
        the parent's).

        Thread-safe; may run while another thread writes or closes.
        """
        self._check_own()
        raw = self._read_document()
        if raw is None:
            return []
        results, self.stats = parse_document(raw)
        return results

    def close(self) -> None:
        """Stops the stream: the library decodes all audio already written
        and the open utterance into final results before this returns
        (about 0.3 s per 5 s of waiting speech on two threads), and gives
        back the stream's share of the model. What was not read yet stays
        for one more read(). A second close does nothing. Thread-safe;
        never raises: in a process that inherited the stream through fork()
        it only marks this copy closed, which the library stopped at the
        fork."""
        self._closed = True
        if not self._inherited and self._calls.enter():
            try:
                self._lib.tarnovox_stream_stop(self._calls.pointer)
            finally:
                self._calls.leave()

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "inherited" if self._inherited else "closed" if self._closed else "open"
        return f"<tarnovox.Stream {state} model={self.model!r}>"

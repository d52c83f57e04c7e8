"""The stream: start with settings, write, read, close."""

from __future__ import annotations

import contextlib
import ctypes
import functools
import json
import math
import os
import threading
import weakref
from dataclasses import dataclass

from . import _library
from ._errors import Error
from ._samples import as_float32

INT32_MAX = 2**31 - 1
# Well inside int32 and small enough that one call never holds a huge copy.
_WRITE_LIMIT = 1 << 24

# What tarnovox-stream starts its streams with where neither an option nor
# the environment says otherwise (HOST_* in tools/options.h): the settings
# that measured best for live captions, not the library's own defaults.
HOST_MAX_UTTERANCE_MS = 10000
HOST_ENDPOINT_MS = 300
HOST_SPARSE_LIVE_MS = 2500

# The library takes the energy gate whenever the Silero model cannot be
# loaded; it has no switch of its own for it.
ENERGY_GATE_VAD_MODEL = "/nonexistent/tarnovox-energy-gate"


@dataclass(frozen=True)
class Result:
    """One result of a document: live (``final`` False, replaced by the next
    result with the same ``id``) or final (delivered once per utterance).
    Times are milliseconds of stream time (samples written / 16)."""

    id: int
    t0_ms: int
    t1_ms: int
    text: str
    latency_ms: int
    final: bool


# keyword: (variable, kind, lowest, highest); the ranges are those the
# library accepts, so that a value it would silently ignore is refused here.
_SETTINGS = {
    "language": ("TARNOVOX_LANGUAGE", "text", None, None),
    "threads": ("TARNOVOX_THREADS", "int", 1, INT32_MAX),
    "vad_threshold": ("TARNOVOX_VAD_THRESHOLD", "real", 0.0, 1.0),
    "energy_threshold": ("TARNOVOX_ENERGY_THRESHOLD", "real", 0.0, 1.0),
    "vad_pad_ms": ("TARNOVOX_VAD_PAD_MS", "int", 0, 2000),
    "max_tokens": ("TARNOVOX_MAX_TOKENS", "int", 1, INT32_MAX),
    "max_utterance_ms": ("TARNOVOX_MAX_UTTERANCE_MS", "int", 1000, 30000),
    "endpoint_ms": ("TARNOVOX_ENDPOINT_MS", "int", 0, 5000),
    "split_context": ("TARNOVOX_SPLIT_CONTEXT", "bool", None, None),
    "sparse_live_ms": ("TARNOVOX_SPARSE_LIVE_MS", "int", 0, 30000),
}


def _setting_text(name: str, value, kind: str, lo, hi) -> str:
    if kind == "text":
        if not isinstance(value, str) or not value or "\0" in value:
            raise ValueError(f"{name} must be a non-empty text, got {value!r}")
        return value
    if kind == "bool":
        if value not in (True, False, 0, 1):
            raise ValueError(f"{name} must be True or False, got {value!r}")
        return "1" if value else "0"
    if kind == "int":
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, got {type(value).__name__}")
        if not lo <= value <= hi:
            raise ValueError(f"{name} must be from {lo} to {hi}, got {value}")
        return str(value)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    if not (math.isfinite(value) and lo <= value <= hi):
        raise ValueError(f"{name} must be from {lo} to {hi}, got {value}")
    return format(float(value), ".9g")


def _c_getenv(name: str) -> str | None:
    """The variable as the library's getenv sees it (os.environ is only a
    copy taken at interpreter start plus Python's own changes)."""
    raw = _libc().getenv(os.fsencode(name))
    return None if raw is None else os.fsdecode(raw)


@functools.cache
def _libc() -> ctypes.CDLL:
    libc = ctypes.CDLL(None)
    libc.getenv.argtypes = [ctypes.c_char_p]
    libc.getenv.restype = ctypes.c_char_p
    return libc


def _is_set(name: str) -> bool:
    return name in os.environ or _c_getenv(name) is not None


def keyword_variables(vad, vad_model, settings: dict) -> dict[str, str]:
    """The TARNOVOX_* variables that the given keywords and the gate stand
    for. Raises TypeError or ValueError for a bad keyword value."""
    out: dict[str, str] = {}
    for name, value in settings.items():
        if value is not None:
            variable, kind, lo, hi = _SETTINGS[name]
            out[variable] = _setting_text(name, value, kind, lo, hi)

    if vad not in (None, "silero", "energy", "off"):
        raise ValueError(f"vad must be 'silero', 'energy', 'off' or None, got {vad!r}")
    if vad_model is not None:
        if vad not in (None, "silero"):
            raise ValueError(f"vad_model needs vad='silero', not vad={vad!r}")
        vad = "silero"
        vad_model = os.fspath(vad_model)
        if isinstance(vad_model, bytes):
            vad_model = os.fsdecode(vad_model)
        if not vad_model or "\0" in vad_model:
            raise ValueError(f"vad_model must be a path, got {vad_model!r}")
    if vad == "off":
        out["TARNOVOX_VAD"] = "0"
    elif vad == "energy":
        out["TARNOVOX_VAD"] = "1"
        out["TARNOVOX_VAD_MODEL"] = ENERGY_GATE_VAD_MODEL
    elif vad == "silero":
        out["TARNOVOX_VAD"] = "1"
        if vad_model is not None:
            out["TARNOVOX_VAD_MODEL"] = vad_model
    return out


def with_host_defaults(variables: dict[str, str], length_ms: int) -> dict[str, str]:
    """variables plus the host defaults for what neither they nor the
    environment (os.environ or the C environment) set."""
    out = dict(variables)
    # A length alone keeps the library's rule: the utterance limit follows it.
    defaults = {"TARNOVOX_ENDPOINT_MS": HOST_ENDPOINT_MS, "TARNOVOX_SPARSE_LIVE_MS": HOST_SPARSE_LIVE_MS}
    if length_ms <= 0:
        defaults["TARNOVOX_MAX_UTTERANCE_MS"] = HOST_MAX_UTTERANCE_MS
    for variable, value in defaults.items():
        if variable not in out and not _is_set(variable):
            out[variable] = str(value)
    return out


@contextlib.contextmanager
def temporary_environment(values: dict[str, str]):
    """Sets values in os.environ and in the C environment (os.environ's
    assignments call putenv) for the block, then puts both back as they
    were, unsetting what was not set. Not thread-safe against other code
    that changes the same variables meanwhile."""
    saved = {name: (os.environ.get(name), _c_getenv(name)) for name in values}
    try:
        for name, value in values.items():
            os.environ[name] = value
    except BaseException:
        _restore(saved)
        raise
    try:
        yield
    finally:
        _restore(saved)


def _restore(saved: dict) -> None:
    for name, (py_value, c_value) in saved.items():
        if py_value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = py_value
        if c_value != py_value:
            if c_value is None:
                os.unsetenv(name)
            else:
                os.putenv(name, c_value)


def _int32(name: str, value) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if not -(2**31) <= value <= INT32_MAX:
        raise ValueError(f"{name} must fit in 32 bits, got {value}")
    return value


def parse_document(raw: bytes) -> tuple[list[Result], dict]:
    """The results and the "stats" object of one document from
    tarnovox_read. Raises Error for an error document."""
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
        )
        for seg in doc.get("segments", ())
    ]
    return results, doc["stats"]


def read_document(lib) -> bytes | None:
    """One tarnovox_read: the copied text, or None when the library had no
    memory for it. The library's text is always freed."""
    pointer = lib.tarnovox_read()
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer)
    finally:
        lib.tarnovox_free_string(pointer)


# The library runs one stream per process; this is the one open through
# this package. Reentrant: a forgotten Stream's finalizer may run (and
# free the slot) in a thread that already holds it.
_slot_lock = threading.RLock()
_open_handle: _Handle | None = None


class _Handle:
    """The state one Stream shares with its finalizer, which must not hold
    the Stream itself."""

    def __init__(self, lib):
        self.lib = lib
        # Serialises write, read and close of one stream: once close has
        # stopped the library, no call of this stream may reach the library
        # again, where it would meet a stream opened after it.
        self.lock = threading.Lock()
        self.closed = False
        self.leftover: list[Result] = []
        self.leftover_stats: dict | None = None


def _shut(handle: _Handle) -> None:
    """Stops the library's stream and keeps what the stop produced; does
    nothing the second time. Thread-safe."""
    global _open_handle
    with handle.lock:
        if handle.closed:
            return
        try:
            handle.lib.tarnovox_stop()
            raw = read_document(handle.lib)
            if raw is not None:
                handle.leftover, handle.leftover_stats = parse_document(raw)
        finally:
            handle.closed = True
            with _slot_lock:
                if _open_handle is handle:
                    _open_handle = None


class Stream:
    """A live transcription stream over libtarnovox.

    ``Stream(model, step_ms=0, length_ms=0, ...)`` starts the library's
    stream with the whisper.cpp model at ``model``; it blocks while the
    model loads (other Python threads keep running: ctypes releases the GIL
    during every library call). ``step_ms`` is the decode step and
    ``length_ms`` bounds one utterance, in milliseconds; 0 asks for the
    library's defaults (500 and 5000).

    ``vad``: ``"silero"`` (the Silero model beside the whisper model, or
    ``vad_model``), ``"energy"`` (the energy gate) or ``"off"`` (utterances
    end only at the length limit and at close); None leaves it to the
    environment and the library (Silero when its model is found, else
    energy). Every other keyword sets its TARNOVOX_* variable (README,
    "Configuration") for this start only: ``language`` (e.g. "en", "auto"),
    ``threads``, ``vad_threshold``, ``energy_threshold``, ``vad_pad_ms``,
    ``max_tokens``, ``max_utterance_ms``, ``endpoint_ms``, ``split_context``
    and ``sparse_live_ms``. A keyword left at None keeps what the process
    environment says.

    Host defaults: where neither a keyword nor the environment sets them,
    the stream starts like tarnovox-stream, with
    TARNOVOX_MAX_UTTERANCE_MS=10000 (not when ``length_ms`` is given: the
    limit then follows the length, as in the library),
    TARNOVOX_ENDPOINT_MS=300 and TARNOVOX_SPARSE_LIVE_MS=2500. Pass
    ``max_utterance_ms``, ``endpoint_ms=0`` and ``sparse_live_ms=0`` for the
    library's own defaults.

    The variables are set in os.environ and in the C environment only while
    the start runs and are restored (or unset) right after it, whether it
    succeeds or not; another thread reading them during a start sees the
    stream's values.

    Raises TypeError or ValueError for a bad argument (before anything
    starts), Error when a stream opened through this package is still open
    in the process (the library runs one per process: close it first), and
    Error with the library's text (tarnovox_last_error()) when the start
    fails, e.g. "failed to load whisper model: PATH" or
    "unknown language code: xx". LibraryNotFoundError (an Error) when
    libtarnovox.so cannot be found.

    Thread-safety: ``write`` and ``read`` may be called from different
    threads, and ``close`` from any thread; calls on one stream are
    serialised by a lock held only for the library call (microseconds for
    write and read; ``close`` waits for the stop's decodes). The GIL is
    released during each library call. Use it as a context manager to close
    it when the block exits, also on an exception.
    """

    def __init__(
        self,
        model,
        *,
        step_ms: int = 0,
        length_ms: int = 0,
        language: str | None = None,
        threads: int | None = None,
        vad: str | None = None,
        vad_model=None,
        vad_threshold: float | None = None,
        energy_threshold: float | None = None,
        vad_pad_ms: int | None = None,
        max_tokens: int | None = None,
        max_utterance_ms: int | None = None,
        endpoint_ms: int | None = None,
        split_context: bool | None = None,
        sparse_live_ms: int | None = None,
    ):
        global _open_handle
        model_path = os.fspath(model)
        if not isinstance(model_path, str):
            model_path = os.fsdecode(model_path)
        if not model_path or "\0" in model_path:
            raise ValueError(f"model must be a path to a whisper.cpp model, got {model!r}")
        self.model = model_path
        step_ms = _int32("step_ms", step_ms)
        length_ms = _int32("length_ms", length_ms)
        settings = {
            "language": language,
            "threads": threads,
            "vad_threshold": vad_threshold,
            "energy_threshold": energy_threshold,
            "vad_pad_ms": vad_pad_ms,
            "max_tokens": max_tokens,
            "max_utterance_ms": max_utterance_ms,
            "endpoint_ms": endpoint_ms,
            "split_context": split_context,
            "sparse_live_ms": sparse_live_ms,
        }
        variables = keyword_variables(vad, vad_model, settings)
        lib = _library.library()
        self.stats: dict = {}
        self._handle = None
        with _slot_lock:
            if _open_handle is not None:
                raise Error(
                    "a tarnovox stream is already open in this process "
                    "(the library runs one at a time); close it first"
                )
            variables = with_host_defaults(variables, length_ms)
            with temporary_environment(variables):
                rc = lib.tarnovox_start(os.fsencode(model_path), step_ms, length_ms)
            if rc != 0:
                raise Error(_library.last_error() or "tarnovox_start failed")
            handle = _Handle(lib)
            _open_handle = handle
        self._handle = handle
        self._finalizer = weakref.finalize(self, _shut, handle)

    @property
    def closed(self) -> bool:
        """True once close() has run (or started running)."""
        return self._handle is None or self._handle.closed

    def write(self, samples) -> int:
        """Pushes mono 16 kHz samples into the stream and returns how many
        were written (the input's length; 0 for empty input).

        ``samples``: float32 as any buffer (array('f'), bytes-like raw
        float32 whose length is a multiple of 4, a memoryview of format
        'f') or a one-dimensional numpy array of float32, float64
        (converted to float32) or int16 (scaled by 1/32768 into -1..1).
        Never waits for decoding: when the library's ring is full its oldest
        audio is overwritten (stats "dropped_samples").

        Raises TypeError or ValueError for other input (2-D arrays, other
        dtypes, a byte length that is not a multiple of 4, a memoryview of
        another format), Error when the stream is closed.

        Thread-safe; may run while another thread reads. The GIL is released
        during the library call.
        """
        view = as_float32(samples)
        total = len(view)
        handle = self._handle
        with handle.lock:
            if handle.closed:
                raise Error("the stream is closed")
            done = 0
            while done < total:
                part = view[done:done + _WRITE_LIMIT]
                n = len(part)
                try:
                    buffer = (ctypes.c_float * n).from_buffer(part)
                except TypeError:
                    # A read-only buffer (bytes, a read-only array) is copied.
                    buffer = (ctypes.c_float * n).from_buffer_copy(part)
                written = handle.lib.tarnovox_write(buffer, n)
                del buffer
                if written != n:
                    raise Error(_library.last_error() or "tarnovox_write failed")
                done += n
        return total

    def read(self) -> list[Result]:
        """Returns every result (live and final, in order) produced since the
        previous read, and updates ``self.stats`` with the document's
        "stats" object (the stream's counters; {} before the first read).

        After close, the first read returns what was still unread at close,
        including the finals that the stop flushed; later reads return [].
        When the library has no memory for a document, returns [] and leaves
        ``stats`` as it was; the library keeps those results for the next
        read. Never raises for a closed stream; raises Error for an
        unexpected document.

        Thread-safe; may run while another thread writes. The GIL is
        released during the library call.
        """
        handle = self._handle
        with handle.lock:
            if handle.closed:
                results, handle.leftover = handle.leftover, []
                if handle.leftover_stats is not None:
                    self.stats = handle.leftover_stats
                return results
            raw = read_document(handle.lib)
            if raw is None:
                return []
            results, stats = parse_document(raw)
            self.stats = stats
            return results

    def close(self) -> None:
        """Stops the stream: the library decodes all audio still waiting and
        the open utterance into final results before this returns (about
        0.3 s per 5 s of waiting speech on two threads). What was not read
        yet stays for one more read(). A second close does nothing. After
        close a new Stream may be opened. Thread-safe; the GIL is released
        while the library stops. Never raises for a closed stream."""
        if self._handle is not None:
            self._finalizer.detach()
            _shut(self._handle)

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tarnovox.Stream {state} model={self.model!r}>"

"""A loaded recognition model that any number of streams share."""

from __future__ import annotations

import contextlib
import ctypes
import os
import subprocess
import weakref

from . import _library
from ._calls import Calls
from ._errors import ArgumentError, Error, ErrorCode, SettingTypeError, from_code

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def path_text(name: str, value, *, empty_ok: bool = False) -> str:
    """A path argument as str; ArgumentError for one C cannot take."""
    text = os.fspath(value)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if (not text and not empty_ok) or "\0" in text:
        raise ArgumentError(f"{name} must be a path, got {value!r}", ErrorCode.ARGUMENT)
    return text


def int32(name: str, value) -> int:
    """value as a C int32; ctypes would cut a larger int silently."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise SettingTypeError(f"{name} takes an int, not {type(value).__name__}",
                               ErrorCode.ARGUMENT)
    if not INT32_MIN <= value <= INT32_MAX:
        raise ArgumentError(f"{name} must fit in 32 bits, got {value}", ErrorCode.ARGUMENT)
    return value


def fetch_tool(lib) -> str:
    """The tarnovox-models that fetches for this library, as every host
    finds it (tarnovox_model_tool): the one of the library's own install or
    build tree, else the first on $PATH."""
    out = ctypes.create_string_buffer(4096)
    lib.tarnovox_model_tool(out, len(out))
    return os.fsdecode(out.value) or "tarnovox-models"


def known_name(lib, name: str) -> str:
    """The name tarnovox-models fetches that name stands for, in its own
    spelling (tarnovox_model_name); Error(ErrorCode.MODEL) with the names
    meant for any other."""
    out = ctypes.create_string_buffer(128)
    err = _library.ErrorInfo()
    code = lib.tarnovox_model_name(os.fsencode(name), out, len(out), ctypes.byref(err))
    if code != 0:
        raise from_code(code, _library.text(err.text), f"not a model name: {name}")
    return out.value.decode()


def fetch_model(lib, name: str) -> None:
    """Runs ``tarnovox-models get NAME`` with this process's terminal, so
    that its progress shows; Error(ErrorCode.MODEL) when it fails or the
    name is not one it knows."""
    short = known_name(lib, name)
    tool = fetch_tool(lib)
    try:
        done = subprocess.run([tool, "get", short], check=False)
    except OSError as exc:
        raise Error(f"could not run {tool} to fetch model '{name}': {exc}",
                    ErrorCode.MODEL) from exc
    if done.returncode != 0:
        raise Error(f"could not fetch model '{name}' (tarnovox-models get {short} "
                    f"exited with {done.returncode})", ErrorCode.MODEL)


def model_for_language(name: str, language) -> str:
    """The model a host whose default model is name takes for language
    (tarnovox_model_for_language): the multilingual model of the same size
    for an English-only one and another language, else name."""
    lib = _library.library()
    out = ctypes.create_string_buffer(4096)
    wanted = None if language is None else os.fsencode(str(language))
    if lib.tarnovox_model_for_language(os.fsencode(name), wanted, out, len(out)) != 0:
        return name
    return os.fsdecode(out.value)


# Every Model of this process, weakly, for the fork handler below.
_models: weakref.WeakSet = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # The child's copy of a model stays usable (the library sees to it),
    # but a thread that was starting a stream on it at fork() is not in the
    # child: its hold on the model would never be let go.
    for model in list(_models):
        model._calls.after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Model:
    """A whisper.cpp model loaded once, for any number of streams.

    ``Model(path, vad_model=None, *, decode_slots=0, threads_per_decode=0,
    keep_logs=False, download=False)`` loads the model at ``path``, or the
    model it names ("base.en", looked for in the model folders as
    tarnovox-models puts them); it blocks while the model loads (other
    Python threads keep running). With ``download`` a name that is not
    installed yet is fetched first by ``tarnovox-models get``. ``vad_model`` is the Silero
    model for streams with the Silero gate: None takes
    ggml-silero-v6.2.0.bin beside the model, "" none. ``decode_slots`` is
    how many decodes of the model's streams run at once (0: the processors
    the process may run on divided by ``threads_per_decode``), and
    ``threads_per_decode`` the compute threads of one decode (0: 2, or 1 on
    one processor). ``keep_logs`` leaves whisper.cpp's log on stderr as it
    is instead of only its errors.

    ``model.stream(**settings)`` starts a Stream on it (see Stream for the
    settings). ``close()`` gives up this object's hold on the model: streams
    still running on it keep it, and it is freed with the last of them. Use
    it as a context manager to close it when the block ends.

    A Model inherited through fork() (multiprocessing's fork start method)
    stays usable in the child: its streams there are the child's own.

    Raises ArgumentError (a ValueError) for a bad argument, and Error with
    the library's code and text when the load fails: ErrorCode.MODEL for a
    file that is missing or not a model (a missing or unusable Silero model
    fails only the streams that ask for the Silero gate). All methods are
    thread-safe.
    """

    def __init__(self, path, vad_model=None, *, decode_slots: int = 0,
                 threads_per_decode: int = 0, keep_logs: bool = False,
                 download: bool = False, _environment: bool = False):
        self.path = path_text("path", path)
        self.vad_model = None if vad_model is None else path_text(
            "vad_model", vad_model, empty_ok=True)
        lib = _library.library()
        mp = _library.default_model_params(lib)
        if _environment:
            # A Stream given a path reads TARNOVOX_THREADS, TARNOVOX_VAD_MODEL
            # and TARNOVOX_LOG as a start of the library's own does; the
            # arguments win over them.
            lib.tarnovox_model_params_from_env(ctypes.byref(mp))
        if self.vad_model is not None:
            # The struct keeps the bytes alive for as long as mp lives.
            mp.vad_model_path = os.fsencode(self.vad_model)
        mp.decode_slots = int32("decode_slots", decode_slots)
        if threads_per_decode or not _environment:
            mp.threads_per_decode = int32("threads_per_decode", threads_per_decode)
        if keep_logs or not _environment:
            mp.keep_logs = 1 if keep_logs else 0
        err = _library.ErrorInfo()
        pointer = lib.tarnovox_model_load(os.fsencode(self.path), ctypes.byref(mp),
                                          ctypes.byref(err))
        # Only a name is fetched: a path that is not there is a typo.
        if (not pointer and download and err.code == ErrorCode.MODEL and
                "/" not in self.path and not os.path.exists(self.path)):
            fetch_model(lib, self.path)
            pointer = lib.tarnovox_model_load(os.fsencode(self.path), ctypes.byref(mp),
                                              ctypes.byref(err))
        if not pointer:
            raise from_code(err.code, _library.text(err.text),
                            f"the model could not be loaded: {self.path}")
        self._lib = lib
        # Streams being created hold the model: the library's reference must
        # outlive every call that passes the pointer, also one that a daemon
        # thread is in when the interpreter exits.
        self._calls = Calls(pointer, lib.tarnovox_model_release)
        weakref.finalize(self, self._calls.end)
        _models.add(self)

    @contextlib.contextmanager
    def _held(self):
        """The model's pointer, kept valid until the block ends."""
        if not self._calls.enter():
            raise ArgumentError(f"the model is closed: {self.path}", ErrorCode.ARGUMENT)
        try:
            yield self._calls.pointer
        finally:
            self._calls.leave()

    @property
    def closed(self) -> bool:
        return self._calls.ending

    def stream(self, **settings):
        """A new Stream on this model with settings (see Stream); raises
        ArgumentError when the model is closed."""
        from ._stream import Stream

        return Stream(self, **settings)

    def close(self) -> None:
        """Drops this object's reference to the model; streams on it keep
        running. New streams cannot be started on it afterwards. A second
        close does nothing."""
        self._calls.end()

    def __enter__(self) -> Model:
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tarnovox.Model {state} path={self.path!r}>"

"""Finding and loading libtarnovox.so, the C prototypes of its calls and
mirrors of its structs."""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import threading
from collections.abc import Mapping
from pathlib import Path

from ._errors import LibraryNotFoundError

LIBRARY_VARIABLE = "TARNOVOX_LIBRARY"
_NAMES = ("libtarnovox.so.1", "libtarnovox.so")

_lock = threading.Lock()
_loaded: ctypes.CDLL | None = None


def _lock_afresh_in_child() -> None:
    # fork() copies a lock held by another thread as held, and that thread
    # is not in the child to let it go.
    global _lock
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_lock_afresh_in_child)


def _prefix_lib_dirs(prefix: Path) -> list[Path]:
    """The directories under an install prefix that may hold the library.

    Debian installs under ``lib/<multiarch>`` for /usr and under ``lib`` for
    other prefixes, and some systems use ``lib64``.
    """
    multiarch = sysconfig.get_config_var("MULTIARCH")
    dirs = [prefix / "lib"]
    if multiarch:
        dirs.append(prefix / "lib" / multiarch)
    dirs.append(prefix / "lib64")
    return dirs


def _package_prefix(package_dir: Path) -> Path | None:
    """The install prefix that holds this package, if it is installed.

    An installed package sits in ``<prefix>/lib/pythonX.Y/site-packages``
    (or ``dist-packages``); the library installed beside it is then in
    ``<prefix>/lib``.
    """
    for parent in package_dir.parents:
        if parent.name in ("site-packages", "dist-packages"):
            lib = parent.parent.parent
            if lib.name in ("lib", "lib64"):
                return lib.parent
            return None
    return None


def candidates(environ: Mapping[str, str] | None = None) -> list[tuple[str, str]]:
    """Lists the places the library is looked for, in order.

    Returns (reason, path) pairs. When TARNOVOX_LIBRARY is set it is the only
    place, so that a wrong path is reported instead of silently replaced by
    another copy of the library. Otherwise: the lib directories of
    sys.prefix, sys.base_prefix, the prefix the package is installed under
    and /usr/local, then, for a package run from the source tree, the
    build tree beside it (``<repo>/build``), then the dynamic loader's own search
    (LD_LIBRARY_PATH, ldconfig's cache). Reading the list is thread-safe.
    """
    environ = os.environ if environ is None else environ
    explicit = environ.get(LIBRARY_VARIABLE)
    if explicit:
        return [(f"${LIBRARY_VARIABLE}", explicit)]

    package_dir = Path(__file__).resolve().parent
    prefixes: list[tuple[str, Path]] = [
        ("sys.prefix", Path(sys.prefix)),
        ("sys.base_prefix", Path(sys.base_prefix)),
    ]
    installed = _package_prefix(package_dir)
    if installed is not None:
        prefixes.append(("the package's install prefix", installed))
    prefixes.append(("/usr/local", Path("/usr/local")))

    out: list[tuple[str, str]] = []
    seen: set[str] = set()

    def add(reason: str, path: str) -> None:
        if path not in seen:
            seen.add(path)
            out.append((reason, path))

    for reason, prefix in prefixes:
        for directory in _prefix_lib_dirs(prefix):
            for name in _NAMES:
                add(reason, str(directory / name))
    # Only a package run from its source tree has a build tree beside it.
    if (package_dir.parent / "pyproject.toml").is_file():
        build = package_dir.parent.parent / "build"
        for name in _NAMES:
            add("the build tree", str(build / name))
    for name in _NAMES:
        add("the dynamic loader's search path", name)
    return out


# Mirrors of the library's structs, field for field (include/tarnovox.h).
# A library whose structs differ is refused at load (check_layout): the
# package would otherwise hand it settings at the wrong offsets.


class Params(ctypes.Structure):
    """struct tarnovox_params."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("step_ms", ctypes.c_int32),
        ("max_utterance_ms", ctypes.c_int32),
        ("endpoint_ms", ctypes.c_int32),
        ("sparse_live_ms", ctypes.c_int32),
        ("split_context", ctypes.c_int32),
        ("gate", ctypes.c_int32),
        ("vad_threshold", ctypes.c_float),
        ("energy_threshold", ctypes.c_float),
        ("vad_pad_ms", ctypes.c_int32),
        ("max_tokens", ctypes.c_int32),
        ("language", ctypes.c_char * 32),
        ("beam", ctypes.c_int32),
        ("fallback", ctypes.c_int32),
        ("final_context_ms", ctypes.c_int32),
        ("result_detail", ctypes.c_int32),
        ("translate", ctypes.c_int32),
        ("prompt", ctypes.c_char * 1001),
        ("live_min_ms", ctypes.c_int32),
        ("final_full_context", ctypes.c_int32),
        ("finals_prompt_gap_ms", ctypes.c_int32),
        ("fragment_wait_ms", ctypes.c_int32),
        ("commit_agreed_ms", ctypes.c_int32),
        ("tokens_per_second", ctypes.c_int32),
        ("live_model", ctypes.c_char * 1024),
    ]


class ModelParams(ctypes.Structure):
    """struct tarnovox_model_params."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("vad_model_path", ctypes.c_char_p),
        ("decode_slots", ctypes.c_int32),
        ("threads_per_decode", ctypes.c_int32),
        ("keep_logs", ctypes.c_int32),
    ]


class ErrorInfo(ctypes.Structure):
    """struct tarnovox_error."""

    _fields_ = [("code", ctypes.c_int32), ("text", ctypes.c_char * 256)]


class SettingInfo(ctypes.Structure):
    """struct tarnovox_setting_info."""

    _fields_ = [
        ("name", ctypes.c_char_p),
        ("type", ctypes.c_char_p),
        ("min", ctypes.c_double),
        ("max", ctypes.c_double),
        ("default_value", ctypes.c_char_p),
        ("help", ctypes.c_char_p),
    ]


class _Returned(ctypes.Structure):
    """Room for a struct returned by value whose size is not known yet.

    Both defaults structs are returned through memory the caller provides
    (they are larger than 16 bytes), and the library fills as many bytes as
    its own struct has. A library whose struct outgrew the mirror would
    write past a mirror-sized buffer, so the defaults are taken into this
    one, their size field read, and only then copied into the mirror.
    """

    _fields_ = [("size", ctypes.c_uint32), ("_room", ctypes.c_uint64 * 511)]


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    c_float_p = ctypes.POINTER(ctypes.c_float)
    error_p = ctypes.POINTER(ErrorInfo)
    # Opaque handles as c_void_p: plain ints on the Python side.
    handle = ctypes.c_void_p
    # c_void_p, not c_char_p: ctypes would turn a c_char_p result into bytes
    # and drop the pointer, which then could never be freed.
    lib.tarnovox_free_string.argtypes = [ctypes.c_void_p]
    lib.tarnovox_free_string.restype = None
    lib.tarnovox_version.argtypes = []
    lib.tarnovox_version.restype = ctypes.c_char_p

    lib.tarnovox_default_params.argtypes = []
    lib.tarnovox_default_params.restype = _Returned
    lib.tarnovox_model_default_params.argtypes = []
    lib.tarnovox_model_default_params.restype = _Returned
    lib.tarnovox_params_set.argtypes = [ctypes.POINTER(Params), ctypes.c_char_p,
                                        ctypes.c_char_p, error_p]
    lib.tarnovox_params_set.restype = ctypes.c_int
    lib.tarnovox_params_get.argtypes = [ctypes.POINTER(Params), ctypes.c_char_p,
                                        ctypes.c_char_p, ctypes.c_int32, error_p]
    lib.tarnovox_params_get.restype = ctypes.c_int
    lib.tarnovox_params_from_env.argtypes = [ctypes.POINTER(Params)]
    lib.tarnovox_params_from_env.restype = None
    lib.tarnovox_model_params_from_env.argtypes = [ctypes.POINTER(ModelParams)]
    lib.tarnovox_model_params_from_env.restype = None
    lib.tarnovox_params_count.argtypes = []
    lib.tarnovox_params_count.restype = ctypes.c_int32
    lib.tarnovox_params_info.argtypes = [ctypes.c_int32]
    lib.tarnovox_params_info.restype = ctypes.POINTER(SettingInfo)

    lib.tarnovox_model_load.argtypes = [ctypes.c_char_p, ctypes.POINTER(ModelParams), error_p]
    lib.tarnovox_model_load.restype = handle
    lib.tarnovox_model_release.argtypes = [handle]
    lib.tarnovox_model_release.restype = None
    lib.tarnovox_model_name.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32,
                                        error_p]
    lib.tarnovox_model_name.restype = ctypes.c_int
    lib.tarnovox_model_for_language.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                                ctypes.c_char_p, ctypes.c_int32]
    lib.tarnovox_model_for_language.restype = ctypes.c_int
    lib.tarnovox_model_tool.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    lib.tarnovox_model_tool.restype = ctypes.c_int

    lib.tarnovox_stream_create.argtypes = [handle, ctypes.POINTER(Params), error_p]
    lib.tarnovox_stream_create.restype = handle
    lib.tarnovox_stream_write.argtypes = [handle, c_float_p, ctypes.c_int32]
    lib.tarnovox_stream_write.restype = ctypes.c_int32
    lib.tarnovox_stream_read.argtypes = [handle]
    lib.tarnovox_stream_read.restype = ctypes.c_void_p
    lib.tarnovox_stream_gate.argtypes = [handle, error_p]
    lib.tarnovox_stream_gate.restype = ctypes.c_int32
    lib.tarnovox_stream_stop.argtypes = [handle]
    lib.tarnovox_stream_stop.restype = None
    lib.tarnovox_stream_destroy.argtypes = [handle]
    lib.tarnovox_stream_destroy.restype = None
    return lib


def _defaults(function, mirror: type[ctypes.Structure], struct: str) -> ctypes.Structure:
    returned = function()
    if returned.size != ctypes.sizeof(mirror):
        raise LibraryNotFoundError(
            f"struct {struct} is {returned.size} bytes in this library but "
            f"{ctypes.sizeof(mirror)} in the package: the package and the library "
            f"come from different versions"
        )
    return mirror.from_buffer_copy(bytes(returned)[: ctypes.sizeof(mirror)])


def default_params(lib: ctypes.CDLL, mirror: type[ctypes.Structure] = Params) -> ctypes.Structure:
    """tarnovox_default_params() in the mirror. Raises LibraryNotFoundError
    when the library's struct has another size than the mirror."""
    return _defaults(lib.tarnovox_default_params, mirror, "tarnovox_params")


def default_model_params(lib: ctypes.CDLL,
                         mirror: type[ctypes.Structure] = ModelParams) -> ctypes.Structure:
    """tarnovox_model_default_params() in the mirror; raises as
    default_params does."""
    return _defaults(lib.tarnovox_model_default_params, mirror, "tarnovox_model_params")


def check_layout(lib: ctypes.CDLL) -> None:
    """Raises LibraryNotFoundError unless both settings structs of the
    library have the sizes of the package's mirrors."""
    default_params(lib)
    default_model_params(lib)


def load_from(places: list[tuple[str, str]]) -> ctypes.CDLL:
    """Loads the first of places that loads, has every call the package
    uses and the settings structs of its mirrors.

    Paths with a directory part that do not exist are skipped; bare names go
    to the dynamic loader. A copy of another version is passed over, so that
    an old install does not hide a fitting build. Raises
    LibraryNotFoundError listing every place tried, with why each failed,
    when none fits: a shared library that is not libtarnovox at all is
    named as such. Thread-safe.
    """
    tried: list[str] = []
    for reason, path in places:
        if os.sep in path and not os.path.exists(path):
            tried.append(f"  {path} ({reason}): no such file")
            continue
        try:
            # CDLL, not PyDLL: ctypes releases the GIL during every call, so
            # a model load, a stop or another stream's calls let other Python
            # threads run.
            lib = ctypes.CDLL(path)
            # Any shared library loads; one without even the version call
            # is some other library, not an old copy of this one.
            if not hasattr(lib, "tarnovox_version"):
                tried.append(f"  {path} ({reason}): not the tarnovox library "
                             f"(it has no tarnovox_version)")
                continue
            lib = _declare(lib)
            check_layout(lib)
            return lib
        except OSError as exc:
            tried.append(f"  {path} ({reason}): {exc}")
        except AttributeError as exc:
            tried.append(f"  {path} ({reason}): a libtarnovox without the model and stream "
                         f"calls this package uses ({exc})")
    if len(places) == 1 and places[0][0] == f"${LIBRARY_VARIABLE}":
        # The one place the user named: what is wrong with it is the news,
        # not a search that was never made.
        raise LibraryNotFoundError(
            f"${LIBRARY_VARIABLE} does not name a usable libtarnovox.so:\n{tried[0]}")
    raise LibraryNotFoundError(
        "no usable libtarnovox.so found; set TARNOVOX_LIBRARY to its path. Looked in:\n"
        + "\n".join(tried)
    )


def library() -> ctypes.CDLL:
    """Returns the loaded library, loading it on the first call.

    Raises LibraryNotFoundError (listing every place looked in) when it
    cannot be loaded; a later call looks again. Thread-safe.
    """
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = load_from(candidates())
        return _loaded


def text(raw: bytes | None) -> str:
    """A C text from the library as str (invalid UTF-8 replaced)."""
    return raw.decode("utf-8", errors="replace") if raw else ""


def version() -> str:
    """The library's version text (tarnovox_version())."""
    return text(library().tarnovox_version())

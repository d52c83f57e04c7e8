"""Finding and loading libtarnovox.so, and the C prototypes of its calls."""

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


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    c_float_p = ctypes.POINTER(ctypes.c_float)
    lib.tarnovox_start.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]
    lib.tarnovox_start.restype = ctypes.c_int
    lib.tarnovox_write.argtypes = [c_float_p, ctypes.c_int32]
    lib.tarnovox_write.restype = ctypes.c_int32
    # c_void_p, not c_char_p: ctypes would turn a c_char_p result into bytes
    # and drop the pointer, which then could never be freed.
    lib.tarnovox_read.argtypes = []
    lib.tarnovox_read.restype = ctypes.c_void_p
    lib.tarnovox_free_string.argtypes = [ctypes.c_void_p]
    lib.tarnovox_free_string.restype = None
    lib.tarnovox_stop.argtypes = []
    lib.tarnovox_stop.restype = None
    # These two texts belong to the library, so copying them out is right.
    lib.tarnovox_last_error.argtypes = []
    lib.tarnovox_last_error.restype = ctypes.c_char_p
    lib.tarnovox_version.argtypes = []
    lib.tarnovox_version.restype = ctypes.c_char_p
    return lib


def load_from(places: list[tuple[str, str]]) -> ctypes.CDLL:
    """Loads the first of places that loads and declares its calls.

    Paths with a directory part that do not exist are skipped; bare names go
    to the dynamic loader. Raises LibraryNotFoundError listing every place
    tried, with why each failed, when none loads. Thread-safe.
    """
    tried: list[str] = []
    for reason, path in places:
        if os.sep in path and not os.path.exists(path):
            tried.append(f"  {path} ({reason}): no such file")
            continue
        try:
            # CDLL, not PyDLL: ctypes releases the GIL during every call, so
            # a blocking start or stop lets other Python threads run.
            return _declare(ctypes.CDLL(path))
        except OSError as exc:
            tried.append(f"  {path} ({reason}): {exc}")
        except AttributeError as exc:
            tried.append(f"  {path} ({reason}): not libtarnovox ({exc})")
    raise LibraryNotFoundError(
        "libtarnovox.so not found; set TARNOVOX_LIBRARY to its path. Looked in:\n"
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


def last_error() -> str:
    """The library's last error text (tarnovox_last_error()), copied."""
    return text(library().tarnovox_last_error())


def version() -> str:
    """The library's version text (tarnovox_version())."""
    return text(library().tarnovox_version())

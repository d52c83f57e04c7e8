"""A stream's settings through the library's settings table: the table
itself, Python values as the table's texts, and the struct they fill."""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass

from . import _library
from ._errors import ArgumentError, ErrorCode, SettingTypeError, from_code


@dataclass(frozen=True)
class Setting:
    """One entry of the library's settings table (tarnovox_params_info).

    ``type`` is "int", "number", "bool", "gate" or "text"; ``min`` and
    ``max`` bound an int or a number, and for a text ``max`` is its longest
    length. ``default`` is the value in the library's defaults, as text."""

    name: str
    type: str
    min: float
    max: float
    default: str
    help: str


_table_lock = threading.Lock()
_table: dict[str, Setting] | None = None


def _lock_afresh_in_child() -> None:
    # A lock another thread held at fork() would stay held in the child.
    global _table_lock
    _table_lock = threading.Lock()


os.register_at_fork(after_in_child=_lock_afresh_in_child)


def table() -> dict[str, Setting]:
    """The library's settings by name, in the library's order. Loads the
    library (LibraryNotFoundError when it cannot). Thread-safe."""
    global _table
    lib = _library.library()
    with _table_lock:
        if _table is None:
            entries = {}
            for i in range(lib.tarnovox_params_count()):
                info = lib.tarnovox_params_info(i)
                if not info:
                    continue
                info = info.contents
                entries[_library.text(info.name)] = Setting(
                    name=_library.text(info.name),
                    type=_library.text(info.type),
                    min=info.min,
                    max=info.max,
                    default=_library.text(info.default_value),
                    help=_library.text(info.help),
                )
            _table = entries
        return _table


def settings() -> list[Setting]:
    """Every setting a stream takes, from the library's table: the keyword
    names of Stream and Model.stream besides their aliases."""
    return list(table().values())


def _kind_error(name: str, value, wanted: str) -> SettingTypeError:
    return SettingTypeError(f"{name} takes {wanted}, not {type(value).__name__} {value!r}",
                            ErrorCode.ARGUMENT)


def as_text(name: str, value, kind: str | None) -> str:
    """value as the text tarnovox_params_set takes for a setting of kind.

    A str is that text already, for any setting, as in the C interface
    ("300" for endpoint_ms, "yes" for translate): the library's table
    parses it, and ArgumentError says when it does not read. Other values
    must be of a Python type that stands for the setting's type, so that
    e.g. a float for a whole number or a bool for a number is a mistake
    reported here (SettingTypeError) rather than a text the library happens
    to parse. The value's range is the library's to judge. A name the table
    does not have (kind None) gets its value's text, for the library to
    refuse.
    """
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        if kind not in ("bool", None):
            raise _kind_error(name, value, f"a value of type {kind}")
        return "1" if value else "0"
    if kind == "bool":
        if isinstance(value, int) and value in (0, 1):
            return str(value)
        raise _kind_error(name, value, "True or False")
    if kind == "int":
        if not isinstance(value, int):
            raise _kind_error(name, value, "an int")
        return str(value)
    if kind == "number":
        if not isinstance(value, (int, float)):
            raise _kind_error(name, value, "a number")
        # repr is the shortest text that reads back as the same double;
        # NaN and infinities become "nan" and "inf", for the library to refuse.
        try:
            return repr(float(value))
        except OverflowError:  # an int beyond any double
            return str(value)
    if kind in ("gate", "text"):
        raise _kind_error(name, value, "a str")
    if isinstance(value, (int, float)):
        return str(value)
    raise _kind_error(name, value, "a str, int, float or bool")


def _c_text(name: str, text: str) -> bytes:
    if "\0" in text:
        # C would see the text only up to the NUL and set something else.
        raise ArgumentError(f"{name}: the value must not contain NUL characters",
                            ErrorCode.ARGUMENT)
    return text.encode("utf-8")


def set_setting(p: _library.Params, name: str, value) -> None:
    """Sets one setting of p through tarnovox_params_set; p is unchanged
    when it fails. Raises SettingTypeError for a value of a Python type the
    setting cannot take (see as_text) and the library's error otherwise:
    ArgumentError with ErrorCode.ARGUMENT for an unknown name, a value out
    of range or a text the table does not read, ErrorCode.LANGUAGE for an
    unknown language."""
    lib = _library.library()
    setting = table().get(name)
    text = as_text(name, value, setting.type if setting else None)
    err = _library.ErrorInfo()
    rc = lib.tarnovox_params_set(ctypes.byref(p), _c_text(name, name), _c_text(name, text),
                                 ctypes.byref(err))
    if rc != ErrorCode.OK:
        raise from_code(rc, _library.text(err.text), f"{name}={text!r} was refused")


def get_setting(p: _library.Params, name: str) -> str:
    """The setting name of p as text (tarnovox_params_get)."""
    lib = _library.library()
    # a text may be as long as the table says (a prompt: 1000 bytes)
    setting = table().get(name)
    longest = int(setting.max) if setting is not None and setting.type == "text" else 0
    out = ctypes.create_string_buffer(max(512, longest + 1))
    err = _library.ErrorInfo()
    rc = lib.tarnovox_params_get(ctypes.byref(p), name.encode("utf-8"), out, len(out),
                                 ctypes.byref(err))
    if rc != ErrorCode.OK:
        raise from_code(rc, _library.text(err.text), f"{name} cannot be read")
    return _library.text(out.value)


def as_dict(p: _library.Params) -> dict[str, str]:
    """Every setting of p, as text, by name in the table's order."""
    return {name: get_setting(p, name) for name in table()}


def params(values: dict, *, environment: bool = False) -> _library.Params:
    """The library's defaults, overlaid with the TARNOVOX_ variables when
    environment is true (read by the library, as tarnovox_start reads
    them), then with values (name: value; None leaves a setting as it is),
    in order."""
    lib = _library.library()
    p = _library.default_params(lib)
    if environment:
        lib.tarnovox_params_from_env(ctypes.byref(p))
    for name, value in values.items():
        if value is not None:
            set_setting(p, name, value)
    return p

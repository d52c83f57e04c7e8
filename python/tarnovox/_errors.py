"""The package's exceptions and the library's error codes."""

from __future__ import annotations

import enum


class ErrorCode(enum.IntEnum):
    """The TARNOVOX_OK and TARNOVOX_E_* codes of struct tarnovox_error."""

    OK = 0
    ARGUMENT = -1  # a null or out-of-range argument, an unknown setting
    MODEL = -2  # the recognition model is missing or not a model
    LANGUAGE = -3  # a language code the model does not know
    VAD = -4  # the Silero gate was asked for and its model is unusable
    MEMORY = -5
    THREAD = -6  # a thread could not be created
    STOPPED = -7  # the stream has been stopped


class Error(Exception):
    """A failure reported by the library or by this package.

    ``code`` is the library's ErrorCode (ErrorCode.STOPPED for a write to a
    closed stream), or None for a failure that has no library code (the
    library not found, a document that cannot be read); the message is the
    library's one-line text, e.g. "unknown language code: xx".
    """

    def __init__(self, message: str = "", code: int | None = None):
        super().__init__(message)
        self.code = code

    @property
    def text(self) -> str:
        return str(self)

    def __reduce__(self):
        # The default would rebuild the exception from its message alone: a
        # failure raised in a multiprocessing worker would reach the parent
        # without its code.
        return type(self), (str(self), self.code)


class ArgumentError(Error, ValueError):
    """An unknown setting, a value outside its setting's range, or another
    argument the library refused (ErrorCode.ARGUMENT or LANGUAGE).

    Also a ValueError, as a bad argument to any Python call would be."""


class SettingTypeError(ArgumentError, TypeError):
    """A keyword value of a Python type its setting cannot take (a list, a
    float for an int setting, a bool for a number, an int for a text),
    refused before the library sees it; a str is always given to the
    library as the setting's text. An ArgumentError (code
    ErrorCode.ARGUMENT) and also a TypeError."""


class LibraryNotFoundError(Error, OSError):
    """libtarnovox.so could not be loaded, or none that was found fits this
    package; the message lists every place that was tried and why each
    failed (no such file, not a shared library, not the tarnovox library,
    another version)."""


_CLASSES = {ErrorCode.ARGUMENT: ArgumentError, ErrorCode.LANGUAGE: ArgumentError}


def from_code(code: int, text: str, fallback: str) -> Error:
    """The exception for a library failure: code as an ErrorCode when it is
    one, and text, or fallback when the library gave none."""
    try:
        code = ErrorCode(code)
    except ValueError:
        pass  # a code of a newer library: kept as the number it is
    return _CLASSES.get(code, Error)(text or fallback, code)

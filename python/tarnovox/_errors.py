"""The package's exceptions."""


class Error(Exception):
    """A failure reported by the library or by this package.

    For a failed start the message is the library's own text
    (tarnovox_last_error()), e.g. "unknown language code: xx".
    """


class LibraryNotFoundError(Error, OSError):
    """libtarnovox.so could not be loaded; the message lists every place
    that was tried."""

"""Turning the sample containers a caller may hold into float32 memory,
part by part, so that no conversion ever copies more than one part."""

from __future__ import annotations

import sys
from array import array
from dataclasses import dataclass
from typing import Callable, Iterator

# What raw bytes hold: 16-bit little-endian integers unless the caller says
# float32, as tarnovox-stream reads its standard input.
FORMATS = ("s16le", "f32le")
DEFAULT_FORMAT = "s16le"

# Samples converted at a time where a copy is needed (int16, float64, a
# strided or stride-0 view): a few hundred KB, whatever the input's length.
PART = 1 << 16

_ACCEPTED = (
    "raw bytes (bytes, bytearray, a memoryview of bytes: 16-bit little-endian samples, "
    "or float32 with format='f32le'), a float32 buffer (array('f'), a memoryview of "
    "format 'f'), an int16 buffer (array('h')) or a one-dimensional numpy array of "
    "float32, float64 or int16"
)

_S16_SCALE = 1.0 / 32768.0


def _check_format(format) -> str | None:
    if format is None:
        return None
    if format not in FORMATS:
        raise ValueError(f"format must be 's16le' or 'f32le', not {format!r}")
    return format


def _s16_to_float(data: memoryview, byteorder: str) -> memoryview:
    """int16 samples (as bytes, in byteorder) as float32 in -1..1; 1/32768
    is a power of two, so every sample maps exactly."""
    np = sys.modules.get("numpy")
    if np is not None:
        pcm = np.frombuffer(data, dtype="<i2" if byteorder == "little" else "=i2")
        return memoryview(np.multiply(pcm, np.float32(_S16_SCALE), dtype=np.float32))
    samples = array("h")
    samples.frombytes(data)
    if byteorder == "little" and sys.byteorder == "big":
        samples.byteswap()
    return memoryview(array("f", [s * _S16_SCALE for s in samples]))


@dataclass
class Samples:
    """Checked samples: ``length`` of them, given out by parts()."""

    length: int
    _part: Callable[[int, int], memoryview]  # (start, stop) -> C-contiguous 'f' view
    # True when a part is a slice of the caller's memory, not a copy
    in_place: bool = False

    def parts(self, size: int = PART) -> Iterator[memoryview]:
        """The samples as C-contiguous memoryviews of format 'f', at most
        size each, in order. A part is converted when it is asked for, so
        only one part's copy is alive at a time."""
        for start in range(0, self.length, size):
            yield self._part(start, min(self.length, start + size))


def _from_numpy(np, array_, format) -> Samples:
    if array_.ndim != 1:
        raise ValueError(
            f"samples must be one-dimensional (mono), got a numpy array of shape {array_.shape}"
        )
    kind, size = array_.dtype.kind, array_.dtype.itemsize
    if kind == "f" and size in (4, 8):
        if format == "s16le":
            raise ValueError(f"format='s16le' names raw bytes, not a numpy {array_.dtype} array")

        def part(a, b):
            return memoryview(np.ascontiguousarray(array_[a:b], dtype=np.float32))
        in_place = array_.dtype == np.float32 and array_.flags.c_contiguous
    elif kind == "i" and size == 2:
        if format == "f32le":
            raise ValueError("format='f32le' names raw bytes, not a numpy int16 array")

        def part(a, b):
            return memoryview(np.multiply(array_[a:b], np.float32(_S16_SCALE), dtype=np.float32))
        in_place = False
    else:
        raise TypeError(
            f"numpy arrays of dtype {array_.dtype} are not accepted; expected {_ACCEPTED}"
        )
    return Samples(len(array_), part, in_place)


def _contiguous(view: memoryview) -> Callable[[int, int], memoryview]:
    """Parts of a view of format 'f': slices where it is contiguous, else
    copies of one part at a time."""
    if view.c_contiguous:
        return lambda a, b: view[a:b]
    return lambda a, b: memoryview(view[a:b].tobytes()).cast("f")


def samples_of(samples, format: str | None = None) -> Samples:
    """Checks samples and returns them as Samples, copying nothing yet.

    Raw bytes (bytes, bytearray, a memoryview of format 'B', 'b' or 'c')
    are 16-bit little-endian samples (scaled by 1/32768 into -1..1), or
    float32 with ``format="f32le"``. A buffer of format 'f' (array('f'), a
    memoryview) is float32, one of format 'h' (array('h')) native int16; a
    one-dimensional numpy array may be float32, float64 (converted to
    float32) or int16. ``format`` given for a typed buffer must agree with
    it. numpy is never imported here: an array can only come from a caller
    that has already imported it.

    Raises TypeError for anything else (other dtypes or buffer formats,
    objects without a buffer) and ValueError for arrays that are not
    one-dimensional, a byte length that is not a whole number of samples
    or a format that is unknown or disagrees. Thread-safe.
    """
    format = _check_format(format)
    np = sys.modules.get("numpy")
    if np is not None and isinstance(samples, np.ndarray):
        return _from_numpy(np, samples, format)
    if isinstance(samples, str):
        raise TypeError(f"samples must be {_ACCEPTED}, not str")
    try:
        view = memoryview(samples)
    except TypeError:
        raise TypeError(f"samples must be {_ACCEPTED}, not {type(samples).__name__}") from None
    if view.ndim != 1:
        raise ValueError(f"samples must be one-dimensional (mono), got a buffer of shape {view.shape}")
    if view.format == "f":
        if format == "s16le":
            raise ValueError("format='s16le' names raw bytes, not a buffer of float32")
        return Samples(len(view), _contiguous(view), view.c_contiguous)
    if view.format == "h":
        if format == "f32le":
            raise ValueError("format='f32le' names raw bytes, not a buffer of int16")
        return Samples(len(view), lambda a, b: _s16_to_float(view[a:b].cast("B")
                                                             if view.c_contiguous else
                                                             memoryview(view[a:b].tobytes()),
                                                             sys.byteorder))
    if view.format not in ("B", "b", "c"):
        raise TypeError(
            f"a buffer of format {view.format!r} ({type(samples).__name__}) does not hold "
            f"samples; expected {_ACCEPTED}"
        )
    width = 4 if format == "f32le" else 2
    if view.nbytes % width:
        raise ValueError(
            f"raw {format or DEFAULT_FORMAT} samples need a multiple of {width} bytes, "
            f"got {view.nbytes} bytes"
        )
    if not view.c_contiguous:
        raw = lambda a, b: memoryview(view[a:b].tobytes())  # noqa: E731
    else:
        raw = lambda a, b: view[a:b]  # noqa: E731
    if width == 4:
        # float32 on the x86-64 Linux the library is built for: native is
        # little-endian
        return Samples(view.nbytes // 4,
                       lambda a, b: raw(4 * a, 4 * b).cast("B").cast("f"), view.c_contiguous)
    return Samples(view.nbytes // 2,
                   lambda a, b: _s16_to_float(raw(2 * a, 2 * b).cast("B"), "little"))


def as_float32(samples, format: str | None = None) -> memoryview:
    """samples (as samples_of takes them) whole, as one C-contiguous
    memoryview of format 'f', copying only when it has to."""
    checked = samples_of(samples, format)
    if checked.length == 0:
        return memoryview(array("f"))
    parts = list(checked.parts(max(checked.length, 1)))
    return parts[0]

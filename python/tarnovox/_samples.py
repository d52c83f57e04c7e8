"""Turning the sample containers a caller may hold into float32 memory."""

from __future__ import annotations

import sys

_ACCEPTED = (
    "float32 samples as a buffer (array('f'), raw float32 bytes, a memoryview "
    "of format 'f') or a one-dimensional numpy array of float32, float64 or int16"
)


def _from_numpy(np, array) -> memoryview:
    if array.ndim != 1:
        raise ValueError(
            f"samples must be one-dimensional (mono), got a numpy array of shape {array.shape}"
        )
    kind, size = array.dtype.kind, array.dtype.itemsize
    if kind == "f" and size in (4, 8):
        out = np.ascontiguousarray(array, dtype=np.float32)
    elif kind == "i" and size == 2:
        # 1/32768 is a power of two: every int16 maps exactly into -1..1.
        out = np.multiply(array, np.float32(1.0 / 32768.0), dtype=np.float32)
    else:
        raise TypeError(
            f"numpy arrays of dtype {array.dtype} are not accepted; expected {_ACCEPTED}"
        )
    return memoryview(out)


def as_float32(samples) -> memoryview:
    """Returns samples as a one-dimensional, C-contiguous memoryview of
    format 'f' (native float32), copying only when it has to.

    Accepts a buffer of float32 (array('f'), a memoryview of format 'f'),
    bytes-like raw float32 data (bytes, bytearray; its length must be a
    multiple of 4) or a one-dimensional numpy array of float32, float64
    (converted to float32) or int16 (scaled by 1/32768 into -1..1). numpy is
    never imported here: an array can only come from a caller that has
    already imported it.

    Raises TypeError for anything else (other dtypes or buffer formats, a
    memoryview of another format, objects without a buffer) and ValueError
    for arrays that are not one-dimensional and for byte buffers whose length
    is not a multiple of 4. Thread-safe.
    """
    np = sys.modules.get("numpy")
    if np is not None and isinstance(samples, np.ndarray):
        return _from_numpy(np, samples)
    if isinstance(samples, str):
        raise TypeError(f"samples must be {_ACCEPTED}, not str")
    try:
        view = memoryview(samples)
    except TypeError:
        raise TypeError(f"samples must be {_ACCEPTED}, not {type(samples).__name__}") from None
    if view.ndim != 1:
        raise ValueError(f"samples must be one-dimensional (mono), got a buffer of shape {view.shape}")
    if view.format == "f":
        return view if view.c_contiguous else memoryview(view.tobytes()).cast("f")
    if isinstance(samples, memoryview):
        raise TypeError(
            f"a memoryview of samples must have format 'f' (float32), not {view.format!r}"
        )
    if view.format in ("B", "b", "c"):
        if view.nbytes % 4:
            raise ValueError(
                f"raw float32 samples need a multiple of 4 bytes, got {view.nbytes} bytes"
            )
        if not view.c_contiguous:
            view = memoryview(view.tobytes())
        return view.cast("B").cast("f")
    raise TypeError(
        f"a buffer of format {view.format!r} ({type(samples).__name__}) does not hold "
        f"float32 samples; expected {_ACCEPTED}"
    )

"""Audio arriving on a file descriptor (standard input): raw 16-bit
little-endian 16 kHz mono samples, or a WAV stream of that format."""

from __future__ import annotations

import os
import select
import struct

from ._errors import Error
from ._transcribe import CHUNK, RATE, _int16_to_float

_CHUNK_BYTES = 2 * CHUNK
# How long a read waits before it looks at stop() again.
_POLL_S = 0.1
_WAV_PCM, _WAV_EXTENSIBLE = 1, 0xFFFE
# Sizes a writer that cannot seek back leaves in a streamed WAV header.
_UNKNOWN_SIZES = (0, 0xFFFFFFFF)
_CONVERT_HINT = "convert it first, e.g. sox IN -t wav -r 16000 -c 1 -b 16 - | ..."


def _never() -> bool:
    return False


class _Reader:
    """Reads from fd, giving up once stop() is true: a blocking read
    would keep a Ctrl-C from ending a pipe that sends nothing."""

    def __init__(self, fd: int, stop):
        self.fd = fd
        self.stop = stop

    def read(self, n: int) -> bytes:
        """Up to n bytes: fewer only at the end of input or after stop."""
        out = bytearray()
        while len(out) < n and not self.stop():
            ready, _, _ = select.select([self.fd], [], [], _POLL_S)
            if not ready:
                continue
            got = os.read(self.fd, n - len(out))
            if not got:
                break
            out += got
        return bytes(out)

    def exactly(self, n: int, what: str) -> bytes:
        data = self.read(n)
        if len(data) < n and not self.stop():
            raise Error(f"the WAV stream on standard input ends inside its {what}")
        return data


def _wav_data_size(reader: _Reader) -> int | None:
    """Reads a WAV header up to its audio, which must be 16-bit PCM,
    16 kHz, mono: the bytes of audio it announces, or None for "to the
    end of input". The RIFF tag is already read."""
    riff = reader.exactly(8, "header")
    if len(riff) < 8:
        return None
    if riff[4:] != b"WAVE":
        raise Error("standard input starts with RIFF but is not a WAV stream")
    shape = None
    while True:
        head = reader.exactly(8, "header")
        if len(head) < 8:
            return None
        tag, size = head[:4], struct.unpack("<I", head[4:])[0]
        if tag == b"data":
            break
        body = reader.exactly(size + size % 2, f"{tag.decode('latin-1')!r} chunk")
        if tag == b"fmt " and len(body) >= 16:
            shape = struct.unpack("<HHIIHH", body[:16])
    if shape is None:
        raise Error("the WAV stream on standard input has no format before its audio")
    kind, channels, rate, _, _, bits = shape
    if kind not in (_WAV_PCM, _WAV_EXTENSIBLE) or (channels, rate, bits) != (1, RATE, 16):
        raise Error(
            f"the WAV stream on standard input is {rate} Hz, {channels} channel(s), "
            f"{bits}-bit (format {kind:#x}); only 16-bit PCM, 16 kHz, mono is read "
            f"from standard input: {_CONVERT_HINT}")
    return None if size in _UNKNOWN_SIZES else size


def open_pipe(fd: int, stop=_never):
    """Reads the start of the audio on fd and returns a generator of its
    samples in 100 ms chunks (memoryviews of float32), read as they
    arrive, until the end of input or stop().

    Input that starts with RIFF is a WAV stream and must hold 16-bit PCM,
    16 kHz, mono (its announced length is kept unless it is the 0 or
    all-ones a streaming writer leaves); anything else is raw 16-bit
    little-endian 16 kHz mono. Raises Error, before any audio is taken,
    for empty input and for a WAV stream of another format; OSError when
    fd cannot be read.
    """
    reader = _Reader(fd, stop)
    head = reader.read(4)
    if not head and not stop():
        # A producer that failed (arecord without a device) sends nothing;
        # that is not a silent recording.
        raise Error("standard input is empty: no audio came")
    left = None
    if head == b"RIFF":
        left = _wav_data_size(reader)
        head = b""
    return _chunks(reader, head, left)


def _chunks(reader: _Reader, pending: bytes, left: int | None):
    while not reader.stop():
        want = _CHUNK_BYTES - len(pending)
        if left is not None:
            want = min(want, left - len(pending))
        got = reader.read(want) if want > 0 else b""
        data = pending + got
        # A sample split between two reads waits for its second byte.
        whole = len(data) - len(data) % 2
        if whole:
            yield _int16_to_float(data[:whole])
            if left is not None:
                left -= whole
        pending = data[whole:]
        if len(got) < want or (left is not None and left - len(pending) <= 0):
            return

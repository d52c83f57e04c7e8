"""Audio arriving on a file descriptor (standard input), read as it comes:
a WAV, FLAC or OGG stream, told by its first bytes, or raw samples."""

from __future__ import annotations

import math
import os
import select
import struct
import sys
from array import array
from dataclasses import dataclass

from ._errors import Error
from ._transcribe import CHUNK, RATE, Resampler, _int16_to_float

# The first bytes of the streams libsndfile reads from a pipe.
CONTAINERS = {b"RIFF": "WAV", b"RF64": "WAV", b"fLaC": "FLAC", b"OggS": "OGG"}
# How long a read waits before it looks at stop() again.
_POLL_S = 0.1
_WAV_PCM, _WAV_EXTENSIBLE = 1, 0xFFFE
# Sizes a writer that cannot seek back leaves in a streamed WAV header.
_UNKNOWN_SIZES = (0, 0xFFFFFFFF)
_CONVERT_HINT = "convert it first, e.g. sox IN -t wav -r 16000 -c 1 -b 16 - | ..."


def _needs(*packages: str) -> str:
    return (f"needs {' and '.join(packages)} (Debian: apt-get install "
            f"{' '.join('python3-' + p for p in packages)}; elsewhere: pip install "
            f"{' '.join(packages)})")


@dataclass(frozen=True)
class RawFormat:
    """What raw samples on standard input are: "s16le" or "f32le"
    (little-endian), the rate in Hz and interleaved channels, which are
    mixed to mono."""

    format: str = "s16le"
    rate: int = RATE
    channels: int = 1

    def __str__(self) -> str:
        layout = "mono" if self.channels == 1 else f"{self.channels} channels"
        return f"{self.format}, {self.rate} Hz, {layout}"


def _never() -> bool:
    return False


def _converters():
    """numpy and soundfile, or None when either is missing."""
    try:
        import numpy
        import soundfile
    except ImportError:
        return None
    return numpy, soundfile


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


class _PipeFile:
    """The pipe as the seekable file libsndfile's virtual I/O wants.

    While libsndfile reads a header it seeks back (to the start after
    telling the format, to the data after looking past it), so the start
    of the stream is kept and those seeks are served from there. Seeks
    forward, past what was read, are refused rather than read through:
    libsndfile only tries them to look for chunks behind the audio, and
    reading through would swallow the audio itself. The length is
    unbounded, so that nothing is cut to a length a pipe cannot know.
    soundfile asks tell() after every seek, so a refusal is the -1 of the
    next tell(). Nothing here raises: a read error ends the input and is
    kept in ``error``.
    """

    KEPT = 1 << 16
    LENGTH = (1 << 63) - 1

    def __init__(self, reader: _Reader, head: bytes):
        self._reader = reader
        self._kept = bytearray(head[:self.KEPT])
        self._fetched = len(head)  # bytes taken from the pipe
        self._pos = 0  # where libsndfile reads next
        self._told: int | None = None
        self.error: OSError | None = None

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        if whence == os.SEEK_END and offset == 0:
            self._told = self.LENGTH  # soundfile asking for the length
            return self._pos
        target = {os.SEEK_SET: offset, os.SEEK_CUR: self._pos + offset}.get(whence, -1)
        if target == self._fetched or 0 <= target < self._fetched <= self.KEPT:
            self._pos = target
        else:
            self._told = -1
        return self._pos

    def tell(self) -> int:
        told, self._told = self._told, None
        return self._pos if told is None else told

    def read(self, n: int) -> bytes:
        out = b""
        if self._pos < self._fetched:
            out = bytes(self._kept[self._pos:self._pos + n])
            self._pos += len(out)
        if len(out) < n and self.error is None:
            try:
                got = self._reader.read(n - len(out))
            except OSError as exc:
                self.error, got = exc, b""
            room = self.KEPT - len(self._kept)
            if room > 0:
                self._kept += got[:room]
            self._fetched += len(got)
            self._pos += len(got)
            out += got
        return out

    def readinto(self, buffer) -> int:
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)


def open_pipe(fd: int, stop=_never, raw: RawFormat = RawFormat()):
    """Reads the start of the audio on fd. Returns the kind of stream it
    is ("WAV", "FLAC", "OGG", or None for raw samples of the format raw)
    and a generator of its samples as 16 kHz mono float32 (memoryviews of
    about 100 ms), read as they arrive, until the end of input or stop().

    Streams are read by libsndfile (soundfile), at any rate and channel
    count, converted with numpy; without those two, only a WAV stream of
    16-bit PCM, 16 kHz, mono is read. Raw samples of another rate or more
    than one channel need numpy. Raises Error, before any audio is taken,
    for empty input and a stream that cannot be read; OSError when fd
    cannot be read.
    """
    reader = _Reader(fd, stop)
    head = reader.read(4)
    if not head and not stop():
        # A producer that failed (arecord without a device) sends nothing;
        # that is not a silent recording.
        raise Error("standard input is empty: no audio came")
    container = CONTAINERS.get(head)
    converters = _converters()
    if container is None:
        return None, _raw_chunks(reader, head, raw, converters and converters[0])
    if converters is not None:
        return container, _stream_chunks(reader, head, container, *converters)
    if head != b"RIFF":
        raise Error(f"the {container} stream on standard input {_needs('numpy', 'soundfile')}")
    return container, _plain_wav_chunks(reader, _plain_wav_size(reader))


def _stream_chunks(reader: _Reader, head: bytes, container: str, np, soundfile):
    class PipeSoundFile(soundfile.SoundFile):
        def seekable(self) -> bool:
            # Else soundfile seeks to where each read ended, which a FLAC
            # decoder does by seeking in the pipe.
            return False

    pipe = _PipeFile(reader, head)
    what = f"the {container} stream on standard input"
    try:
        snd = PipeSoundFile(pipe)
    except Exception as exc:  # libsndfile's errors have no common base
        if pipe.error is not None:
            raise Error(f"cannot read standard input: {pipe.error.strerror}") from exc
        reason = getattr(exc, "error_string", None) or str(exc)
        raise Error(f"cannot read {what}: {reason}") from exc
    if snd.channels < 1 or not 1000 <= snd.samplerate <= 768000:
        snd.close()
        raise Error(f"cannot read {what}: unsupported layout ({snd.channels} channels at "
                    f"{snd.samplerate} Hz)")
    return _converted(snd, pipe, reader.stop, np, Resampler(np, snd.samplerate))


def _converted(snd, pipe: _PipeFile, stop, np, resampler: Resampler):
    with snd:
        while not stop():
            try:
                block = snd.read(max(1, snd.samplerate // 10), dtype="float32", always_2d=True)
            except Exception as exc:
                raise Error(f"cannot read audio: {exc}") from exc
            if pipe.error is not None:
                raise Error(f"cannot read standard input: {pipe.error.strerror}")
            if not len(block):
                break
            mono = block.mean(axis=1, dtype=np.float32) if block.shape[1] > 1 else block[:, 0]
            out = resampler.push(mono)
            if len(out):
                yield memoryview(np.ascontiguousarray(out, dtype=np.float32))
    tail = resampler.end()
    if len(tail):
        yield memoryview(tail)


def _raw_chunks(reader: _Reader, head: bytes, raw: RawFormat, np):
    """Checks now what _raw_blocks, a generator, would find out only at
    the first chunk."""
    width = 2 if raw.format == "s16le" else 4
    frame = width * raw.channels
    if np is None and (raw.channels != 1 or raw.rate != RATE):
        raise Error(f"raw standard input of {raw} {_needs('numpy')}")
    resampler = Resampler(np, raw.rate) if raw.rate != RATE else None
    chunk_bytes = frame * max(1, raw.rate // 10)
    return _raw_blocks(reader, head, raw, np, frame, chunk_bytes, resampler)


def _raw_samples(data: bytes, raw: RawFormat, np):
    """Whole frames of raw bytes as mono float32."""
    if np is None:
        if raw.format == "s16le":
            return _int16_to_float(data)
        samples = array("f")
        samples.frombytes(data)
        if sys.byteorder == "big":
            samples.byteswap()
        return memoryview(array("f", (v if math.isfinite(v) else 0.0 for v in samples)))
    if raw.format == "s16le":
        pcm = np.frombuffer(data, dtype="<i2").astype(np.float32) * np.float32(1.0 / 32768.0)
    else:
        pcm = np.nan_to_num(np.frombuffer(data, dtype="<f4").astype(np.float32),
                            nan=0.0, posinf=0.0, neginf=0.0)
    if raw.channels > 1:
        pcm = pcm.reshape(-1, raw.channels).mean(axis=1, dtype=np.float32)
    return pcm


def _raw_blocks(reader: _Reader, pending: bytes, raw: RawFormat, np, frame: int,
                chunk_bytes: int, resampler):
    while not reader.stop():
        want = chunk_bytes - len(pending)
        got = reader.read(want)
        data = pending + got
        # A frame split between two reads waits for the rest of it; one
        # left at the end of input is dropped.
        whole = len(data) - len(data) % frame
        if whole:
            samples = _raw_samples(data[:whole], raw, np)
            if resampler is not None:
                samples = resampler.push(samples)
            if len(samples):
                yield memoryview(samples) if np is not None else samples
        pending = data[whole:]
        if len(got) < want:
            break
    if resampler is not None:
        tail = resampler.end()
        if len(tail):
            yield memoryview(tail)


def _plain_wav_size(reader: _Reader) -> int | None:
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
            f"{bits}-bit (format {kind:#x}); without numpy and soundfile only 16-bit "
            f"PCM, 16 kHz, mono is read from standard input: {_CONVERT_HINT}")
    return None if size in _UNKNOWN_SIZES else size


def _plain_wav_chunks(reader: _Reader, left: int | None):
    pending = b""
    while not reader.stop():
        want = 2 * CHUNK - len(pending)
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

"""Whole recordings through a stream: reading WAV files, feeding, finals."""

from __future__ import annotations

import math
import os
import sys
import time
import warnings
import wave
from array import array

from ._errors import Error
from ._model import model_for_language
from ._samples import samples_of
from ._stream import Stream, plan

RATE = 16000
# The hosts' model when neither the caller nor $TARNOVOX_MODEL names one,
# looked for by name in the model folders as tarnovox-stream looks for it.
DEFAULT_MODEL_NAME = "ggml-tiny.en-q8_0.bin"
CHUNK = RATE // 10  # 100 ms
# Fed faster than real time, the written audio stays at most this far ahead
# of what the library has taken, well inside its ring (at least 21 s),
# which would otherwise overwrite audio not yet decoded.
MAX_BACKLOG_MS = 10000
_NAP_S = 0.02
# A data size of all ones is what a writer that could not seek back puts
# in a WAV header: the audio runs to the end of the file.
_UNKNOWN_WAV_SIZE = 0xFFFFFFFF

_INSTALL_HINT = (
    "converting it to 16 kHz mono needs numpy and soundfile: install them "
    "(Debian: apt-get install python3-numpy python3-soundfile; elsewhere: "
    "pip install numpy soundfile), or convert the file first, e.g. "
    "sox IN.wav -r 16000 -c 1 -b 16 OUT.wav"
)


def format_clock(ms: int) -> str:
    """MM:SS.cc, with hours in front once there are any (H:MM:SS.cc);
    negative times count as 0."""
    ms = max(0, int(ms))
    h, m, s, cs = ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms // 10 % 100
    if h:
        return f"{h}:{m:02d}:{s:02d}.{cs:02d}"
    return f"{m:02d}:{s:02d}.{cs:02d}"


def _int16_to_float(data: bytes) -> memoryview:
    data = data[: len(data) - len(data) % 2]
    try:
        import numpy as np
    except ImportError:
        samples = array("h")
        samples.frombytes(data)
        if sys.byteorder == "big":
            samples.byteswap()
        scale = 1.0 / 32768.0
        return memoryview(array("f", [s * scale for s in samples]))
    pcm = np.frombuffer(data, dtype="<i2")
    return memoryview(np.multiply(pcm, np.float32(1.0 / 32768.0), dtype=np.float32))


class Resampler:
    """Converts float32 samples from rate_in to rate_out Hz block by block,
    with a Hann-windowed sinc low-pass below the lower of the two Nyquist
    rates: push() the input as it comes, then end(). Together they return
    total_in * rate_out // rate_in samples (float32 numpy arrays), the same
    whatever the blocks were. Needs numpy (np)."""

    def __init__(self, np, rate_in: int, rate_out: int = RATE):
        self._np = np
        self._rate_in, self._rate_out = rate_in, rate_out
        self._cutoff = min(1.0, rate_out / rate_in) * 0.95
        self._half = int(math.ceil(16 / self._cutoff))
        # the input kept: x[base:], with zeros before the first sample
        self._kept = np.zeros(self._half, np.float64)
        self._base = -self._half
        self._taken = 0  # input samples pushed
        self._made = 0  # output samples returned

    def _make(self, last: int):
        """The outputs from the next one to the last (exclusive) whose
        input window is kept."""
        np = self._np
        j = np.arange(self._made, last, dtype=np.int64)
        whole = j * self._rate_in // self._rate_out
        frac = (j * self._rate_in % self._rate_out) / self._rate_out
        out = np.empty(len(j), np.float32)
        offsets = np.arange(-self._half + 1, self._half + 1)
        block = 4096
        for start in range(0, len(j), block):
            index = whole[start:start + block, None] + offsets[None, :]
            dist = frac[start:start + block, None] - offsets[None, :]
            weight = (self._cutoff * np.sinc(self._cutoff * dist)
                      * (0.5 + 0.5 * np.cos(np.pi * dist / self._half)))
            out[start:start + len(index)] = (weight * self._kept[index - self._base]).sum(axis=1)
        self._made = last
        # what the next output's window starts at stays
        drop = (last * self._rate_in // self._rate_out - self._half + 1) - self._base
        if drop > 0:
            self._kept = self._kept[drop:]
            self._base += drop
        return out

    def push(self, samples):
        """The outputs that the input so far determines."""
        np = self._np
        if self._rate_in == self._rate_out:
            return np.asarray(samples, dtype=np.float32)
        self._kept = np.concatenate([self._kept, np.asarray(samples, np.float64)])
        self._taken += len(samples)
        end = self._base + len(self._kept)  # one past the last input kept
        # output j needs inputs up to floor(j * rate_in / rate_out) + half
        last = max(self._made, ((end - self._half) * self._rate_out + self._rate_in - 1)
                   // self._rate_in)
        last = min(last, self._taken * self._rate_out // self._rate_in)
        return self._make(last)

    def end(self):
        """The outputs still to come, the input past its end being zeros."""
        np = self._np
        if self._rate_in == self._rate_out:
            return np.zeros(0, np.float32)
        self._kept = np.concatenate([self._kept, np.zeros(self._half + 1, np.float64)])
        return self._make(self._taken * self._rate_out // self._rate_in)


def resample(np, samples, rate_in: int, rate_out: int = RATE):
    """samples (1-D float32 numpy array) from rate_in to rate_out Hz (see
    Resampler). Returns a float32 numpy array of len(samples) * rate_out //
    rate_in."""
    converter = Resampler(np, rate_in, rate_out)
    return np.concatenate([converter.push(samples), converter.end()])


def _read_converted(path: str, reason: str) -> memoryview:
    try:
        import numpy as np
        import soundfile
    except ImportError:
        raise Error(f"{path}: {reason}; {_INSTALL_HINT}") from None
    try:
        data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    except Exception as exc:  # libsndfile's errors have no common base
        raise Error(f"{path}: cannot read audio: {exc}") from exc
    mono = data.mean(axis=1, dtype=np.float32) if data.shape[1] > 1 else data[:, 0]
    return memoryview(np.ascontiguousarray(resample(np, mono, rate), dtype=np.float32))


def read_wav(path) -> memoryview:
    """The samples of an audio file as 16 kHz mono float32 (a memoryview of
    format 'f').

    A 16-bit PCM, 16 kHz, mono WAV file is read with the standard library
    alone. Other WAV files (rates, channel counts, sample formats) and other
    formats libsndfile reads are converted when numpy and soundfile are
    installed (channels averaged, rate converted); without them Error names
    the packages to install. Raises OSError when the file cannot be opened,
    Error when it cannot be read as audio. A 16 kHz file that ends before
    the length its header gives is read as far as it goes, with a
    RuntimeWarning saying so. Thread-safe.
    """
    path = os.fspath(path)
    try:
        with wave.open(path, "rb") as wav:
            shape = (wav.getnchannels(), wav.getsampwidth(), wav.getframerate(), wav.getcomptype())
            if shape == (1, 2, RATE, "NONE"):
                announced = wav.getnframes()
                data = wav.readframes(announced)
                if len(data) < 2 * announced and 2 * announced < _UNKNOWN_WAV_SIZE - 1:
                    # Otherwise a cut-off recording reads as a short one,
                    # and one cut inside its first words as silence.
                    warnings.warn(
                        f"{path}: cut short: {len(data) / (2 * RATE):.2f} s of the "
                        f"{announced / RATE:.2f} s of audio its header announces",
                        RuntimeWarning, stacklevel=2)
                return _int16_to_float(data)
            reason = (
                f"{shape[2]} Hz, {shape[0]} channel(s), {8 * shape[1]}-bit {shape[3]} "
                f"(not 16-bit PCM, 16 kHz, mono)"
            )
    except (wave.Error, EOFError) as exc:
        reason = f"not a 16-bit PCM WAV file ({exc})"
    return _read_converted(path, reason)


def _is_buffer(source) -> bool:
    np = sys.modules.get("numpy")
    if np is not None and isinstance(source, np.ndarray):
        return True
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


def _finals(results):
    return [r for r in results if r.final]


def _never() -> bool:
    return False


def chunks_of(samples: memoryview):
    """samples in 100 ms parts."""
    for offset in range(0, len(samples), CHUNK):
        yield samples[offset:offset + CHUNK]


def play(chunks, checked, realtime: bool, stop=_never, started=None):
    """The finals of a stream made from the plan checked and fed the
    sample chunks, as they come. Feeding ends with the chunks or once
    stop() is true; then the stream is closed and the finals its stop
    flushes are yielded too. started(stream), when given, is called once
    the stream runs."""
    with Stream._from_plan(checked) as stream:
        if started is not None:
            started(stream)
        start = time.monotonic()
        written = 0
        for part in chunks:
            if realtime:
                # A live source hands a chunk over once it has been spoken.
                delay = start + (written + len(part)) / RATE - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            else:
                while (written // 16 - stream.stats.get("processed_ms", 0) > MAX_BACKLOG_MS
                       and not stop()):
                    time.sleep(_NAP_S)
                    yield from _finals(stream.read())
            if stop():
                break
            stream.write(part)
            written += len(part)
            yield from _finals(stream.read())
        stream.close()
        yield from _finals(stream.read())


def default_model(language=None) -> str:
    """The model the hosts take when none is named: $TARNOVOX_MODEL, else
    DEFAULT_MODEL_NAME, which hears English only, or for another language
    the multilingual model of its size."""
    return os.environ.get("TARNOVOX_MODEL") or model_for_language(DEFAULT_MODEL_NAME, language)


def transcribe(source, model=None, *, realtime: bool = False, format: str | None = None,
               **settings):
    """Transcribes a whole recording and returns a generator of its final
    Results, each yielded as soon as the stream delivers it.

    ``source``: a path (str or os.PathLike) to a WAV file (see read_wav: a
    16-bit PCM 16 kHz mono file directly, other files converted when numpy
    and soundfile are installed), or 16 kHz mono samples in anything
    Stream.write takes (raw bytes are s16le unless ``format="f32le"``), or
    a sequence of numbers. ``model``: a tarnovox.Model, or the path or name
    of a whisper.cpp model to load for this recording; by default the
    hosts' model ($TARNOVOX_MODEL, else ggml-tiny.en-q8_0.bin looked for in
    the model folders, or for a language other than English the
    multilingual model of its size, as tarnovox-stream takes them).
    ``settings``:
    Stream keywords (language, gate, endpoint_ms, ...); with a path or a
    name, the environment's TARNOVOX_ variables count too, as for Stream.

    ``realtime=True`` writes 100 ms chunks at real-time pace, as a live
    source would. Otherwise chunks are written as fast as the stream keeps
    up: at most 10 s ahead of what the library has taken, so that its ring
    loses nothing; the stop at the end decodes what still waits.

    The settings are checked and the file is read when this is called: a
    bad setting raises ArgumentError or SettingTypeError, an unreadable file
    OSError or Error, before any model loads. The model loads (for a path)
    and the stream starts at the first next() (Error if it cannot), and the
    stream is closed when the generator ends or is closed. Any number of
    generators may run at once, in different threads.
    """
    if model is None:
        model = default_model(settings.get("language") or os.environ.get("TARNOVOX_LANGUAGE"))
    checked = plan(model, **settings)
    if isinstance(source, (str, os.PathLike)):
        if format is not None:
            raise ValueError("format names what raw samples hold, not a file's")
        samples = samples_of(read_wav(source))
    elif _is_buffer(source):
        samples = samples_of(source, format)
    else:
        try:
            samples = samples_of(array("f", source), format)
        except TypeError:
            raise TypeError(
                "source must be a WAV path, a buffer or numpy array of samples, "
                f"or a sequence of numbers, not {type(source).__name__}"
            ) from None
    return play(samples.parts(CHUNK), checked, bool(realtime))

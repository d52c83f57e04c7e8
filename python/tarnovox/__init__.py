"""Live speech-to-text over libtarnovox (whisper.cpp), through ctypes.

    import tarnovox
    with tarnovox.Stream("models/ggml-tiny-q8_0.bin", language="en") as stream:
        stream.write(samples)          # 16 kHz mono, float32 / float64 / int16
        for result in stream.read():   # live and final Results
            print(result.final, result.text)

    with tarnovox.Model("models/ggml-tiny-q8_0.bin") as model:
        a = model.stream(language="en")            # any number of streams
        b = model.stream(language="de", gate="energy")

    for final in tarnovox.transcribe("talk.wav", "models/ggml-tiny-q8_0.bin"):
        print(final.t0_ms, final.text)

The library is looked for at $TARNOVOX_LIBRARY, then in the lib directories
of the install prefixes, then in the build tree beside the package's source
(see tarnovox._library.candidates). It is loaded at the first Model or
Stream, or when __version__ (the library's version text) is read. numpy is
optional.
"""

from ._errors import ArgumentError, Error, ErrorCode, LibraryNotFoundError, SettingTypeError
from ._model import Model
from ._settings import Setting, settings
from ._stream import (
    HOST_ENDPOINT_MS,
    HOST_MAX_UTTERANCE_MS,
    HOST_SPARSE_LIVE_MS,
    Result,
    Stream,
    Word,
)
from ._transcribe import format_clock, read_wav, transcribe

__all__ = [
    "Error",
    "ErrorCode",
    "ArgumentError",
    "SettingTypeError",
    "LibraryNotFoundError",
    "Model",
    "Result",
    "Word",
    "Setting",
    "Stream",
    "settings",
    "transcribe",
    "read_wav",
    "format_clock",
    "HOST_MAX_UTTERANCE_MS",
    "HOST_ENDPOINT_MS",
    "HOST_SPARSE_LIVE_MS",
]


def __getattr__(name):
    # Lazy, so that importing the package never needs the library.
    if name == "__version__":
        from ._library import version

        return version()
    raise AttributeError(f"module 'tarnovox' has no attribute {name!r}")

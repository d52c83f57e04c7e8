"""Where the tests find the models and recordings, and what they share.

TARNOVOX_TEST_MODEL_DIR and TARNOVOX_TEST_AUDIO_DIR point elsewhere than
the source tree's models/ and ../shared/audio. Under CI=true a missing file
fails the test; elsewhere the test is skipped.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest
import wave
from array import array
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
RECOGNIZER = "ggml-tiny-q8_0.bin"
SILERO = "ggml-silero-v6.2.0.bin"
JFK = "jfk.wav"
WIKIPEDIA = "en-Wikipedia-Ignore_All_Rules.wav"
LANGUAGE = "en"
RATE = 16000

try:
    import numpy
except ImportError:
    numpy = None


def in_ci() -> bool:
    return os.environ.get("CI") == "true"


def _dir(variable: str, fallback: Path) -> Path:
    value = os.environ.get(variable)
    return Path(value) if value else fallback


def _missing(what) -> None:
    if in_ci():
        raise AssertionError(f"{what} is missing (CI=true: required)")
    raise unittest.SkipTest(f"{what} is missing")


def _require(path: Path) -> str:
    if not path.is_file():
        _missing(path)
    return str(path)


def model(name: str = RECOGNIZER) -> str:
    return _require(_dir("TARNOVOX_TEST_MODEL_DIR", REPO / "models") / name)


def audio(name: str = JFK) -> str:
    return _require(_dir("TARNOVOX_TEST_AUDIO_DIR", REPO.parent / "shared" / "audio") / name)


def speech(text: str, path) -> str:
    """text spoken by espeak-ng into path, a 16 kHz mono 16-bit WAV file."""
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            _missing(tool)
    raw = f"{path}.raw.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text], check=True,
                   timeout=60)
    subprocess.run(["sox", "-R", raw, "-r", str(RATE), "-c", "1", "-b", "16", str(path)],
                   check=True, timeout=60)
    os.remove(raw)
    return str(path)


def need_numpy():
    if numpy is None:
        raise unittest.SkipTest("numpy is not installed")
    return numpy


def pcm16(path: str) -> bytes:
    """The frames of a 16-bit mono 16 kHz WAV file."""
    with wave.open(path, "rb") as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, RATE), path
        return wav.readframes(wav.getnframes())


def words(text: str) -> str:
    """Lower case, punctuation gone, single spaces."""
    return " ".join(re.sub(r"[^a-z' ]+", " ", text.lower()).split())


def final_words(results) -> str:
    return words(" ".join(r.text for r in results if r.final))


# Phrases of jfk.wav that the tiny model gets right at every setting tried.
JFK_PHRASES = ("fellow americans", "your country can do for you", "do for your country")


def floats(pcm: bytes):
    """16-bit little-endian PCM as array('f') in -1..1, without numpy."""
    samples = array("h", pcm)
    if sys.byteorder == "big":
        samples.byteswap()
    return array("f", [s / 32768.0 for s in samples])

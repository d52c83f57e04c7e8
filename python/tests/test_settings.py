"""Stream keywords: what reaches the library, the host defaults, the
environment put back, and the library's own errors."""

import ctypes
import os
import unittest
from unittest import mock

import support
import tarnovox
from tarnovox import _library

_libc = ctypes.CDLL(None)
_libc.getenv.argtypes = [ctypes.c_char_p]
_libc.getenv.restype = ctypes.c_char_p

VARIABLES = ("TARNOVOX_VAD", "TARNOVOX_VAD_MODEL", "TARNOVOX_LANGUAGE", "TARNOVOX_ENDPOINT_MS",
             "TARNOVOX_MAX_UTTERANCE_MS", "TARNOVOX_SPARSE_LIVE_MS", "TARNOVOX_THREADS",
             "TARNOVOX_MAX_TOKENS", "TARNOVOX_VAD_PAD_MS")


def environment():
    """os.environ, and the variables as the library's getenv sees them."""
    return dict(os.environ), {name: _libc.getenv(name.encode()) for name in VARIABLES}


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = support.model()

    def started_stats(self, **keywords):
        """The stats of a stream started with keywords, checking that the
        environment is the same before and after."""
        before = environment()
        with tarnovox.Stream(self.model, **keywords) as stream:
            self.assertEqual(environment(), before, "environment restored right after the start")
            stream.read()
        self.assertEqual(environment(), before)
        return stream.stats

    def test_keywords_reach_the_library_and_host_defaults_fill_in(self):
        cases = [
            ({"vad": "energy"}, {"gate": "energy"}),
            ({"vad": "off"}, {"gate": "off"}),
            ({"vad": "silero", "vad_model": support.model(support.SILERO)}, {"gate": "silero"}),
            ({}, {"max_utterance_ms": tarnovox.HOST_MAX_UTTERANCE_MS,
                  "endpoint_ms": tarnovox.HOST_ENDPOINT_MS, "step_ms": 500}),
            ({"length_ms": 7000}, {"max_utterance_ms": 7000}),
            ({"step_ms": 250, "endpoint_ms": 0, "max_utterance_ms": 4000},
             {"step_ms": 250, "endpoint_ms": 0, "max_utterance_ms": 4000}),
        ]
        for keywords, expected in cases:
            with self.subTest(**keywords):
                stats = self.started_stats(language=support.LANGUAGE, **keywords)
                self.assertEqual({k: stats[k] for k in expected}, expected)

    def test_the_environment_wins_over_a_host_default(self):
        with mock.patch.dict(os.environ, {"TARNOVOX_ENDPOINT_MS": "0",
                                          "TARNOVOX_MAX_UTTERANCE_MS": "6000"}):
            stats = self.started_stats(language=support.LANGUAGE)
            self.assertEqual(os.environ["TARNOVOX_ENDPOINT_MS"], "0")
        self.assertEqual((stats["endpoint_ms"], stats["max_utterance_ms"]), (0, 6000))

    def test_a_variable_set_only_in_the_c_environment_counts_and_stays(self):
        # os.putenv bypasses os.environ; the library's getenv still sees it.
        self.assertNotIn("TARNOVOX_ENDPOINT_MS", os.environ)
        os.putenv("TARNOVOX_ENDPOINT_MS", "0")
        self.addCleanup(os.unsetenv, "TARNOVOX_ENDPOINT_MS")
        for keywords, endpoint_ms in [({}, 0), ({"endpoint_ms": 200}, 200)]:
            with self.subTest(**keywords):
                stats = self.started_stats(language=support.LANGUAGE, vad="energy", **keywords)
                self.assertEqual(stats["endpoint_ms"], endpoint_ms)
                self.assertEqual(_libc.getenv(b"TARNOVOX_ENDPOINT_MS"), b"0")
                self.assertNotIn("TARNOVOX_ENDPOINT_MS", os.environ)

    def test_a_failed_start_raises_the_library_text(self):
        cases = [
            ({"model": "/nonexistent/ggml-model.bin"},
             "failed to load whisper model: /nonexistent/ggml-model.bin"),
            ({"model": self.model, "language": "xx"}, "unknown language code: xx"),
        ]
        for arguments, text in cases:
            with self.subTest(text):
                before = environment()
                with self.assertRaises(tarnovox.Error) as caught:
                    tarnovox.Stream(**arguments)
                self.assertTrue(str(caught.exception).startswith(text), caught.exception)
                self.assertEqual(str(caught.exception), _library.last_error())
                self.assertEqual(environment(), before)
        # A failed start holds no stream.
        tarnovox.Stream(self.model, language=support.LANGUAGE).close()

    def test_bad_keyword_values_are_refused_before_any_start(self):
        cases = [
            ({"vad": "loud"}, ValueError),
            ({"vad": "energy", "vad_model": "/x/silero.bin"}, ValueError),
            ({"threads": 0}, ValueError),
            ({"endpoint_ms": "300"}, TypeError),
            ({"vad_threshold": float("nan")}, ValueError),
            ({"max_utterance_ms": 500}, ValueError),
            ({"step_ms": 2**31}, ValueError),
        ]
        for keywords, error in cases:
            with self.subTest(**keywords), self.assertRaises(error):
                # A start would fail with Error on this model path instead.
                tarnovox.Stream("/nonexistent/ggml-model.bin", **keywords)


if __name__ == "__main__":
    unittest.main()

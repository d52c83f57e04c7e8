"""Stream keywords: what reaches the library, the host defaults, the
environment left as it was, the library's settings table and its errors."""

import ctypes
import os
import unittest
from unittest import mock

import support
import tarnovox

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
            self.assertEqual(environment(), before, "the environment is left as it was")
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

    def test_a_stream_on_a_model_takes_its_keywords_alone(self):
        with mock.patch.dict(os.environ, {"TARNOVOX_ENDPOINT_MS": "0", "TARNOVOX_GATE": "off"}):
            with tarnovox.Model(self.model) as model, model.stream(language="en") as stream:
                stream.read()
            # The same variables do reach a stream given the model's path.
            from_path = self.started_stats(language="en")
        self.assertEqual((stream.stats["endpoint_ms"], stream.stats["gate"]),
                         (tarnovox.HOST_ENDPOINT_MS, "silero"))
        self.assertEqual((from_path["endpoint_ms"], from_path["gate"]), (0, "off"))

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
             "failed to load whisper model: /nonexistent/ggml-model.bin", tarnovox.ErrorCode.MODEL),
            ({"model": self.model, "language": "xx"}, "unknown language code: xx",
             tarnovox.ErrorCode.LANGUAGE),
        ]
        for arguments, text, code in cases:
            with self.subTest(text):
                before = environment()
                with self.assertRaises(tarnovox.Error) as caught:
                    tarnovox.Stream(**arguments)
                self.assertTrue(str(caught.exception).startswith(text), caught.exception)
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(environment(), before)
        # A failed start holds no stream.
        tarnovox.Stream(self.model, language=support.LANGUAGE).close()

    def test_bad_keyword_values_are_refused_before_any_start(self):
        cases = [
            ({"vad": "loud"}, ValueError),
            ({"vad": "energy", "vad_model": "/x/silero.bin"}, ValueError),
            ({"threads": 0}, ValueError),
            ({"endpoint_ms": [300]}, TypeError),
            ({"vad_threshold": float("nan")}, ValueError),
            ({"max_utterance_ms": 500}, ValueError),
            ({"step_ms": 2**31}, ValueError),
        ]
        for keywords, error in cases:
            with self.subTest(**keywords), self.assertRaises(error):
                # A start would fail with Error on this model path instead.
                tarnovox.Stream("/nonexistent/ggml-model.bin", **keywords)


ARGUMENT, LANGUAGE = tarnovox.ErrorCode.ARGUMENT, tarnovox.ErrorCode.LANGUAGE

# (keywords, the setting and its text on the stream afterwards, or the
# exception class, its code and a piece of its text)
TABLE = [
    ({"language": "de"}, ("language", "de")),
    ({"language": "xx"}, (tarnovox.ArgumentError, LANGUAGE, "unknown language code: xx")),
    ({"language": 5}, (tarnovox.SettingTypeError, ARGUMENT, "language takes a str")),
    ({"language": "en\0de"}, (tarnovox.ArgumentError, ARGUMENT, "NUL")),
    ({"gate": "energy"}, ("gate", "energy")),
    ({"gate": "loud"}, (tarnovox.ArgumentError, ARGUMENT, "gate: 'loud'")),
    ({"vad": "off"}, ("gate", "off")),
    ({"vad": "off", "gate": "off"}, (tarnovox.ArgumentError, ARGUMENT, "same setting")),
    ({"step_ms": 50}, ("step_ms", "50")),
    ({"step_ms": 0}, ("step_ms", "500")),
    ({"step_ms": 49}, (tarnovox.ArgumentError, ARGUMENT, "step_ms: '49'")),
    ({"length_ms": 7000}, ("max_utterance_ms", "7000")),
    ({"length_ms": 7000, "max_utterance_ms": 4000}, ("max_utterance_ms", "4000")),
    ({"max_utterance_ms": 30001}, (tarnovox.ArgumentError, ARGUMENT, "max_utterance_ms")),
    ({"endpoint_ms": 0}, ("endpoint_ms", "0")),
    ({"endpoint_ms": -1}, (tarnovox.ArgumentError, ARGUMENT, "endpoint_ms: '-1'")),
    ({"endpoint_ms": 300.0}, (tarnovox.SettingTypeError, ARGUMENT, "endpoint_ms takes an int")),
    ({"endpoint_ms": True}, (tarnovox.SettingTypeError, ARGUMENT, "endpoint_ms")),
    # a str is the setting's text, read by the library's table as in C
    ({"endpoint_ms": "300"}, ("endpoint_ms", "300")),
    ({"endpoint_ms": "300ms"}, (tarnovox.ArgumentError, ARGUMENT, "endpoint_ms: '300ms'")),
    ({"endpoint_ms": [300]}, (tarnovox.SettingTypeError, ARGUMENT, "endpoint_ms")),
    ({"gate": "Energy"}, ("gate", "energy")),
    ({"gate": ["energy"]}, (tarnovox.SettingTypeError, ARGUMENT, "gate takes a str")),
    ({"sparse_live_ms": 0}, ("sparse_live_ms", "0")),
    ({"split_context": True}, ("split_context", "1")),
    ({"split_context": 2}, (tarnovox.SettingTypeError, ARGUMENT, "True or False")),
    ({"vad_threshold": 1}, ("vad_threshold", "1")),
    ({"vad_threshold": 0.25}, ("vad_threshold", "0.25")),
    ({"vad_threshold": float("inf")}, (tarnovox.ArgumentError, ARGUMENT, "vad_threshold")),
    ({"energy_threshold": 0.004}, ("energy_threshold", "0.004")),
    ({"energy_threshold": "0.004"}, ("energy_threshold", "0.004")),
    ({"energy_threshold": "quiet"}, (tarnovox.ArgumentError, ARGUMENT, "energy_threshold")),
    ({"energy_threshold": b"0.004"}, (tarnovox.SettingTypeError, ARGUMENT, "a number")),
    ({"vad_pad_ms": 2001}, (tarnovox.ArgumentError, ARGUMENT, "vad_pad_ms")),
    ({"max_tokens": 0}, (tarnovox.ArgumentError, ARGUMENT, "max_tokens")),
    ({"result_detail": True}, ("result_detail", "1")),
    ({"translate": True}, ("translate", "1")),
    ({"translate": "yes"}, ("translate", "1")),
    ({"translate": "maybe"}, (tarnovox.ArgumentError, ARGUMENT, "translate: 'maybe'")),
    ({"translate": [True]}, (tarnovox.SettingTypeError, ARGUMENT, "True or False")),
    # a prompt of the longest length, in characters of two bytes each
    ({"prompt": "Ž" * 500}, ("prompt", "Ž" * 500)),
    ({"prompt": "x" * 1001}, (tarnovox.ArgumentError, ARGUMENT, "prompt: 'xxx")),
    ({"prompt": 7}, (tarnovox.SettingTypeError, ARGUMENT, "prompt takes a str")),
    ({"prompt": "Kennedy\0Boston"}, (tarnovox.ArgumentError, ARGUMENT, "NUL")),
    ({"no_such_setting": 1}, (tarnovox.ArgumentError, ARGUMENT, "no_such_setting")),
    # Model settings are not a stream's.
    ({"threads": 2}, (tarnovox.ArgumentError, ARGUMENT, "threads_per_decode")),
    ({"threads_per_decode": 2}, (tarnovox.ArgumentError, ARGUMENT, "threads_per_decode")),
]

# The settings the statistics of a stream report, to check that the stream
# runs with what its settings say.
IN_STATS = ("step_ms", "max_utterance_ms", "endpoint_ms", "gate")


class Table(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = tarnovox.Model(support.model(), support.model(support.SILERO))

    @classmethod
    def tearDownClass(cls):
        cls.model.close()

    def test_settings_accepted_or_refused_with_the_library_code(self):
        for keywords, expected in TABLE:
            with self.subTest(**{k: repr(v) for k, v in keywords.items()}):
                if isinstance(expected[0], str):
                    name, text = expected
                    with self.model.stream(**keywords) as stream:
                        self.assertEqual(stream.settings[name], text)
                        stream.read()
                        if name in IN_STATS:
                            self.assertEqual(str(stream.stats[name]), text)
                    continue
                error, code, fragment = expected
                with self.assertRaises(tarnovox.Error) as caught:
                    self.model.stream(**keywords)
                self.assertIs(type(caught.exception), error)
                self.assertEqual(caught.exception.code, code)
                self.assertIn(fragment, str(caught.exception))

    def test_the_table_lists_every_keyword_with_its_default(self):
        table = {s.name: s for s in tarnovox.settings()}
        for keyword in ("language", "gate", "step_ms", "max_utterance_ms", "endpoint_ms",
                        "sparse_live_ms", "split_context", "vad_threshold",
                        "energy_threshold", "vad_pad_ms", "max_tokens"):
            self.assertIn(keyword, table)
        # A stream with no keywords has exactly the table's defaults.
        with self.model.stream() as stream:
            self.assertEqual(stream.settings, {n: s.default for n, s in table.items()})


if __name__ == "__main__":
    unittest.main()

"""transcribe(), the command line and the arecord example on jfk.wav."""

import importlib.util
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave
from pathlib import Path
from unittest import mock

import support
import tarnovox

FINAL_LINE = re.compile(r"^\[(\d\d:\d\d\.\d\d) -> (\d\d:\d\d\.\d\d)\] (.+)$")
EXAMPLE = support.REPO / "examples" / "python" / "live_from_arecord.py"


def write_wav(path, frames: bytes, rate: int, channels: int) -> None:
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(channels)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(frames)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=120, env=os.environ, **kwargs)


class Transcribe(unittest.TestCase):
    def setUp(self):
        self.model = support.model()
        self.wav = support.audio()

    def assert_jfk(self, text):
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, support.words(text))

    def test_a_wav_path_yields_its_finals(self):
        with tarnovox.Model(self.model) as loaded:
            for model in (self.model, loaded):
                with self.subTest(model=model):
                    finals = list(tarnovox.transcribe(self.wav, model, language=support.LANGUAGE))
                    self.assertTrue(finals)
                    self.assertTrue(all(r.final for r in finals))
                    self.assert_jfk(" ".join(r.text for r in finals))

    def test_other_rates_and_channels_are_converted(self):
        np = support.need_numpy()
        if importlib.util.find_spec("soundfile") is None:
            self.skipTest("soundfile is not installed")
        pcm = np.frombuffer(support.pcm16(self.wav), dtype="<i2")
        # 32 kHz stereo: every sample twice, in both channels.
        stereo = np.repeat(pcm, 2)[:, None].repeat(2, axis=1).astype("<i2")
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "jfk-32k-stereo.wav"
            write_wav(path, stereo.tobytes(), 32000, 2)
            samples = tarnovox.read_wav(path)
            finals = list(tarnovox.transcribe(path, self.model, language=support.LANGUAGE))
        self.assertEqual(len(samples), len(pcm))
        self.assert_jfk(" ".join(r.text for r in finals))

    def test_command_line_prints_final_lines_or_json(self):
        base = [sys.executable, "-m", "tarnovox", self.wav, "--model", self.model,
                "--language", support.LANGUAGE]
        plain = run(base, text=True)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        lines = plain.stdout.splitlines()
        matches = [FINAL_LINE.match(line) for line in lines]
        self.assertTrue(lines and all(matches), plain.stdout)
        self.assert_jfk(" ".join(m.group(3) for m in matches))

        as_json = run(base + ["--json"], text=True)
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        objects = [json.loads(line) for line in as_json.stdout.splitlines()]
        self.assertTrue(all(o["final"] is True for o in objects))
        self.assertEqual([o["text"] for o in objects], [m.group(3) for m in matches])
        self.assertEqual([tarnovox.format_clock(o["t0_ms"]) for o in objects],
                         [m.group(1) for m in matches])

    def test_a_truncated_wav_file_is_not_passed_off_as_silence(self):
        with open(self.wav, "rb") as f:
            wav = f.read()
        data_at = wav.index(b"data") + 8
        announced = struct.unpack("<I", wav[data_at - 4:data_at])[0] / (2 * support.RATE)
        half = data_at + (len(wav) - data_at) // 2
        # (bytes kept, exit status, on stderr, a phrase the finals hold or None)
        cases = [
            (30, 1, ["cannot read audio" if importlib.util.find_spec("soundfile")
                     else "numpy and soundfile"], None),
            (data_at + 1000, 0, [f"cut short: {500 / support.RATE:.2f} s of the {announced:.2f} s",
                                 "no speech found"], None),
            (half, 0, [f"cut short: {(half - data_at) / (2 * support.RATE):.2f} s"],
             "fellow americans"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for kept, status, messages, phrase in cases:
                with self.subTest(bytes=kept):
                    path = Path(tmp) / f"cut-{kept}.wav"
                    path.write_bytes(wav[:kept])
                    out = run([sys.executable, "-m", "tarnovox", str(path), "--model",
                               self.model, "--language", support.LANGUAGE], text=True)
                    self.assertEqual(out.returncode, status, out.stderr)
                    for message in messages:
                        self.assertIn(message, out.stderr)
                    if phrase is None:
                        self.assertEqual(out.stdout, "")
                    else:
                        self.assertIn(phrase, support.words(out.stdout))

    def test_ctrl_c_or_sigterm_prints_the_finals_the_stop_flushes(self):
        command = [sys.executable, "-m", "tarnovox", self.wav, "--model", self.model,
                   "--language", support.LANGUAGE, "--realtime", "--json"]
        for sig, status in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
            with self.subTest(sig.name), subprocess.Popen(
                    command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=os.environ) as child:
                try:
                    first = child.stdout.readline()
                    # The first final comes some 3 s into the recording;
                    # 1.5 s later the next utterance is open, its endpoint
                    # not reached: only the stop can make it a final.
                    time.sleep(1.5)
                    self.assertIsNone(child.poll(), "the recording ended before the signal")
                    child.send_signal(sig)
                    rest, errors = child.communicate(timeout=60)
                finally:
                    child.kill()
                finals = [json.loads(line) for line in (first + rest).splitlines()]
                self.assertEqual(child.returncode, status, errors)
                self.assertNotIn("Traceback", errors)
                self.assertGreaterEqual(len(finals), 2, "the finals of the stop are printed")
                self.assertTrue(all(f["final"] for f in finals))
                text = support.words(" ".join(f["text"] for f in finals))
                self.assertIn("fellow americans", text)
                self.assertNotIn("do for your country", text, "the feed stopped at the signal")

    def test_the_arecord_example_prints_the_sentence(self):
        out = run([sys.executable, str(EXAMPLE), "--model", self.model,
                   "--language", support.LANGUAGE], input=support.pcm16(self.wav))
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.decode().splitlines()
        self.assertTrue(lines and all(FINAL_LINE.match(line) for line in lines), lines)
        self.assert_jfk(" ".join(lines))



class WithoutTheRecogniser(unittest.TestCase):
    def test_without_soundfile_the_error_names_the_packages(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "8k.wav"
            write_wav(path, bytes(1600), 8000, 1)
            with mock.patch.dict(sys.modules, {"soundfile": None}):
                with self.assertRaisesRegex(tarnovox.Error, r"8000 Hz.*numpy and soundfile"):
                    tarnovox.transcribe(path, "/nonexistent/ggml-model.bin")

    def test_a_bad_setting_is_refused_at_the_call_before_any_model_loads(self):
        for settings, code in [({"endpoint_ms": -1}, tarnovox.ErrorCode.ARGUMENT),
                               ({"language": "xx"}, tarnovox.ErrorCode.LANGUAGE)]:
            with self.subTest(**settings), self.assertRaises(tarnovox.ArgumentError) as caught:
                tarnovox.transcribe([0.0] * 1600, "/nonexistent/ggml-model.bin", **settings)
            self.assertEqual(caught.exception.code, code)

    def test_clock_format(self):
        for ms, text in [(0, "00:00.00"), (-5, "00:00.00"), (2252, "00:02.25"),
                         (61999, "01:01.99"), (3723450, "1:02:03.45")]:
            with self.subTest(ms=ms):
                self.assertEqual(tarnovox.format_clock(ms), text)


if __name__ == "__main__":
    unittest.main()

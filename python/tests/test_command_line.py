"""python3 -m tarnovox as tarnovox-stream's counterpart: standard input told
by its first bytes, the default model found in the model folders, the
options checked in the library's table, and SRT and WebVTT output."""

import importlib.util
import io
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import wave
from pathlib import Path

import support
import tarnovox
from tarnovox import Word
from tarnovox._subtitles import SubtitleFile, breaks
from tarnovox.__main__ import DEFAULT_MODEL_NAME

FINAL_LINE = re.compile(r"^\[(\d\d:\d\d\.\d\d) -> (\d\d:\d\d\.\d\d)\] (.+)$")
# What every transcription of jfk.wav below must hold.
PHRASES = support.JFK_PHRASES + ("ask what you can do for your country",)
ANNOUNCED = "reading raw s16le, 16000 Hz, mono"
# The package without numpy and soundfile, as a command.
WITHOUT_CONVERTERS = ("import sys; sys.modules['numpy'] = sys.modules['soundfile'] = None; "
                      "from tarnovox.__main__ import main; sys.exit(main())")


def run_cli(*arguments, env=None, data=None, code=None):
    command = [sys.executable, "-c", code] if code else [sys.executable, "-m", "tarnovox"]
    return subprocess.run(command + [str(a) for a in arguments], capture_output=True,
                          input=data, timeout=120, env=env or os.environ)


def wav(pcm: bytes, rate: int) -> bytes:
    """16-bit mono pcm as the bytes of a WAV file that says it is at rate."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return out.getvalue()


def have_converters() -> bool:
    return support.numpy is not None and importlib.util.find_spec("soundfile") is not None


def encoded(pcm: bytes, container: str, rate: int = support.RATE, channels: int = 1) -> bytes:
    """jfk's samples as a FLAC, OGG or WAV file at rate with channels, all
    channels alike."""
    np = support.numpy
    import soundfile

    samples = np.frombuffer(pcm, dtype="<i2").astype(np.float32) / 32768.0
    if rate != support.RATE:
        samples = np.interp(np.arange(len(samples) * rate // support.RATE) * support.RATE / rate,
                            np.arange(len(samples)), samples).astype(np.float32)
    out = io.BytesIO()
    soundfile.write(out, np.repeat(samples[:, None], channels, axis=1), rate, format=container,
                    subtype={"FLAC": "PCM_16", "OGG": "VORBIS", "WAV": "PCM_16"}[container])
    return out.getvalue()


class StandardInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = support.model()
        cls.wav = support.audio()
        cls.pcm = support.pcm16(cls.wav)
        with open(cls.wav, "rb") as f:
            cls.wav_bytes = f.read()

    def transcribe(self, data, *arguments, code=None):
        return run_cli("-", "--model", self.model, "--language", support.LANGUAGE, *arguments,
                        data=data, code=code)

    def test_streams_are_told_by_their_first_bytes_and_raw_input_is_announced(self):
        from_file = run_cli(self.wav, "--model", self.model, "--language", support.LANGUAGE)
        self.assertEqual(from_file.returncode, 0, from_file.stderr)
        data_at = self.wav_bytes.index(b"data") + 4
        # A writer that cannot seek back leaves the length of the audio open.
        streamed = (self.wav_bytes[:data_at] + struct.pack("<I", 0xFFFFFFFF)
                    + self.wav_bytes[data_at + 4:])
        stereo_f32 = None
        if support.numpy is not None:
            mono = support.numpy.frombuffer(self.pcm, dtype="<i2").astype("<f4") / 32768.0
            stereo_f32 = support.numpy.repeat(mono, 2).astype("<f4").tobytes()
        # (input, its bytes or how to make them, options, the same lines as
        # from the file; a lossy or converted input only holds the words)
        cases = [
            ("raw", lambda: self.pcm, [], True),
            ("WAV", lambda: self.wav_bytes, [], True),
            ("streamed WAV", lambda: streamed, [], True),
            ("FLAC", lambda: encoded(self.pcm, "FLAC"), [], True),
            ("OGG", lambda: encoded(self.pcm, "OGG"), [], False),
            ("32 kHz stereo WAV", lambda: encoded(self.pcm, "WAV", 32000, 2), [], False),
            ("raw f32le stereo", lambda: stereo_f32,
             ["--format", "f32le", "--channels", "2"], False),
        ]
        for name, make, options, same in cases:
            with self.subTest(name):
                if name not in ("raw", "WAV", "streamed WAV") and not have_converters():
                    self.skipTest("numpy and soundfile are not installed")
                out = self.transcribe(make(), *options)
                self.assertEqual(out.returncode, 0, out.stderr)
                text = out.stdout.decode()
                if same:
                    self.assertEqual(text, from_file.stdout.decode())
                for phrase in PHRASES:
                    self.assertIn(phrase, support.words(text))
                # Only raw samples taken without being described are announced.
                announced = name == "raw"
                self.assertEqual(ANNOUNCED in out.stderr.decode(), announced, out.stderr)

    def test_failures_and_what_is_read_without_numpy_and_soundfile(self):
        converters = have_converters()
        # (input, its bytes, a command without numpy and soundfile, exit
        # status, on stderr, or a phrase the finals hold)
        cases = [
            ("empty", b"", None, 1, "standard input is empty", None),
            ("cut inside the header", self.wav_bytes[:10], None, 1,
             "cannot read the WAV stream on standard input" if converters
             else "ends inside its header", None),
            ("FLAC without soundfile", b"fLaC" + bytes(60), WITHOUT_CONVERTERS, 1,
             "the FLAC stream on standard input needs numpy and soundfile", None),
            ("a 16 kHz WAV without soundfile", self.wav_bytes, WITHOUT_CONVERTERS, 0, "",
             "fellow americans"),
            ("an 8 kHz WAV without soundfile", wav(self.pcm[:3200], 8000), WITHOUT_CONVERTERS,
             1, "8000 Hz, 1 channel(s), 16-bit", None),
        ]
        for name, data, code, status, message, phrase in cases:
            with self.subTest(name):
                # A run meant to fail is given no model: it must fail on its input.
                model = self.model if status == 0 else "/nonexistent/ggml-model.bin"
                out = run_cli("-", "--model", model, data=data, code=code)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(message, out.stderr.decode())
                if phrase is None:
                    self.assertEqual(out.stdout, b"")
                else:
                    self.assertIn(phrase, support.words(out.stdout.decode()))


# transcribe() without a model, as a command: the finals' texts of the file
# named by its first argument.
TRANSCRIBE = ("import sys, tarnovox; "
              "print(' '.join(r.text for r in tarnovox.transcribe(sys.argv[1], language='en')))")


class ModelLookup(unittest.TestCase):
    def test_without_model_the_default_name_is_looked_for_in_the_model_folders(self):
        model = support.model()
        with tempfile.TemporaryDirectory() as tmp:
            found, broken, clip = Path(tmp) / "found", Path(tmp) / "broken", Path(tmp) / "clip.wav"
            found.mkdir(), broken.mkdir()
            # the test model under the default's name: the default itself is
            # not fetched for the tests
            default = DEFAULT_MODEL_NAME
            (found / default).symlink_to(model)
            # Folder 0 comes first: a file there that is no model is the one loaded.
            (broken / default).write_bytes(b"not a model")
            clip.write_bytes(wav(support.pcm16(support.audio())[:2 * 3 * support.RATE],
                                 support.RATE))
            base = {k: v for k, v in os.environ.items() if k != "TARNOVOX_MODEL"}
            # (variables, exit status, a phrase on stdout or a piece of stderr)
            cases = [
                ({"TARNOVOX_MODEL_DIR": str(found)}, 0, "fellow americans"),
                ({"TARNOVOX_MODEL_DIR": str(broken)}, 1, str(broken / default)),
                ({"TARNOVOX_MODEL_DIR": str(found), "TARNOVOX_MODEL": "tiny-q8_0"}, 0,
                 "fellow americans"),
                ({"TARNOVOX_MODEL_DIR": str(found), "TARNOVOX_MODEL": "no-such-model"}, 1,
                 "(the name is $TARNOVOX_MODEL's)"),
            ]
            # The command line and transcribe() without a model find the same.
            for variables, status, expected in cases:
                for how, arguments in (("cli", (clip, "--language", support.LANGUAGE)),
                                       ("transcribe()", (clip,))):
                    with self.subTest(how, **variables):
                        out = run_cli(*arguments, env=dict(base, **variables),
                                      code=TRANSCRIBE if how == "transcribe()" else None)
                        self.assertEqual(out.returncode, status, out.stderr)
                        if status == 0:
                            self.assertIn(expected, support.words(out.stdout.decode()))
                        elif how == "cli" or "TARNOVOX_MODEL" not in variables:
                            self.assertIn(expected, out.stderr.decode())
                        else:  # the library's own error, naming the name
                            self.assertIn(f"cannot find model '{variables['TARNOVOX_MODEL']}'",
                                          out.stderr.decode())

            # The default hears English only: French takes the multilingual
            # model of its size, with a note; a model chosen by the variable
            # is kept, and refused for French.
            english_only = support.model("ggml-tiny.en-q5_1.bin")
            cases = [
                ({}, 0, "tarnovox: note: the default model tiny.en-q8_0 hears English only: "
                        "language fr takes tiny-q8_0\n"),
                ({"TARNOVOX_MODEL": str(english_only)}, 1, "needs a multilingual model"),
            ]
            for variables, status, expected in cases:
                with self.subTest(language="fr", **variables):
                    out = run_cli(clip, "--language", "fr", env=dict(
                        base, TARNOVOX_MODEL_DIR=str(found), **variables))
                    self.assertEqual(out.returncode, status, out.stderr)
                    self.assertIn(expected, out.stderr.decode())
                    self.assertEqual("takes tiny" in out.stderr.decode(), status == 0)
            # transcribe() without a model takes the same for French.
            out = run_cli(clip, env=dict(base, TARNOVOX_MODEL_DIR=str(found)),
                          code=TRANSCRIBE.replace("language='en'", "language='fr'"))
            self.assertEqual(out.returncode, 0, out.stderr)
            # No Silero model installed: a note, once, with the command that
            # fetches it; a Silero file that cannot be used: a warning.
            junk = Path(tmp) / "junk.bin"
            junk.write_bytes(b"not a model")
            missing = Path(tmp) / "nowhere" / "ggml-silero-v6.2.0.bin"
            for vad, said in (
                    (missing, f"tarnovox: note: VAD model {missing} not used (not installed: "
                              "tarnovox-models get silero-v6.2.0 fetches it); the energy gate "
                              "serves\n"),
                    (junk, f"tarnovox: warning: VAD model {junk} not used (")):
                with self.subTest(vad=str(vad)):
                    out = run_cli(clip, "--language", "en", "--model", model,
                                  env=dict(base, TARNOVOX_VAD_MODEL=str(vad)))
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(out.stderr.decode().count(said), 1, out.stderr)


def stream_library_options() -> list[str]:
    """The long options tarnovox-stream's --help lists under Recogniser and
    Speech gate, the library's options every host takes, but for those the
    package leaves to tarnovox-stream."""
    binary = os.environ.get("TARNOVOX_STREAM")
    if not binary or not Path(binary).is_file():
        support._missing(f"tarnovox-stream (TARNOVOX_STREAM={binary!r})")
    text = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=60,
                          check=True).stdout
    options, section = [], None
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            section = line[:-1]
        elif not line.strip():
            section = None
        elif section in ("Recogniser", "Speech gate"):
            found = re.match(r"^\s+(?:-\w, )?--([a-z][a-z-]*)(?: (\S+))?", line)
            if found and found.group(1) not in ("list-models",):
                options.append((found.group(1), found.group(2)))
    return options


class LibraryOptions(unittest.TestCase):
    def test_every_library_option_of_tarnovox_stream_is_taken(self):
        options = stream_library_options()
        self.assertIn(("live-min-ms", "N"), options)
        table = {s.name: s for s in tarnovox.settings()}
        from tarnovox.__main__ import option_of
        # Every setting of the library's table is an option, by
        # tarnovox-stream's name for it.
        self.assertEqual({option_of(name) for name in table} - {o for o, _ in options}, set())
        # Each option of tarnovox-stream with a value the table takes (its
        # setting's default, or a value of its kind) goes through to the
        # model's load, which fails for a model that is not there.
        values = {"model": "/nonexistent/ggml-model.bin", "vad-model": None, "threads": "2",
                  "language": "en", "prompt": "Kennedy", "vad": "energy"}
        by_option = {option_of(name): s for name, s in table.items()}
        arguments = []
        for option, metavar in options:
            if option == "vad-model":
                continue  # needs the Silero gate, tested with --vad elsewhere
            if metavar is None:
                arguments.append(f"--{option}")
                continue
            setting = by_option.get(option) or (table["max_utterance_ms"] if option == "length-ms"
                                                else None)
            value = values.get(option) or (setting.default if setting is not None else None)
            self.assertIsNotNone(value, option)
            arguments += [f"--{option}", value]
        out = run_cli(support.audio(), *arguments)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("/nonexistent/ggml-model.bin", out.stderr.decode())
        self.assertNotIn("unrecognized", out.stderr.decode())

    def test_a_setting_option_refuses_a_bad_value_by_its_name(self):
        out = run_cli(support.audio(), "--model", "/nonexistent/ggml-model.bin",
                      "--live-min-ms", "99")
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn("invalid value '99' for --live-min-ms: expected an integer from 100 to 5000",
                      out.stderr.decode())


class Usage(unittest.TestCase):
    def test_bad_options_are_refused_before_any_model_loads(self):
        clip = support.audio()
        model = "/nonexistent/ggml-model.bin"
        # (options, exit status, on stderr)
        cases = [
            (["--step-ms", "49"], 2,
             "invalid value '49' for --step-ms: expected an integer from 50 to 10000"),
            (["--vad", "loud"], 2,
             "invalid value 'loud' for --vad: expected auto, silero, energy or off"),
            (["--prompt", "x" * 1001], 2, "invalid value for --prompt: prompt:"),
            (["--split-context", "2"], 2, "for --split-context: expected 0 or 1"),
            (["--language", "xx"], 1, "unknown language code: xx"),
            (["--threads", "0"], 2, "for --threads: expected an integer from 1 to 256"),
            (["--vad", "energy", "--vad-model", "/x/silero.bin"], 2,
             "--vad-model needs --vad silero"),
            (["--rate", "8000"], 2, "describe raw standard input (-), not a file"),
            (["--json", "--srt", "-"], 2,
             "--json and --srt - would both write to standard output"),
            (["--srt", "out", "--vtt", "out"], 2, "--srt and --vtt name the same file"),
            (["--fast", "--realtime"], 2, "not allowed with argument"),
        ]
        for options, status, message in cases:
            with self.subTest(" ".join(options)[:40]):
                out = run_cli(clip, "--model", model, *options)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(message, out.stderr.decode())
                self.assertEqual(out.stdout, b"")


def cues(text: str, numbered: bool):
    """(t0, t1, text) of each cue of an SRT (numbered) or WebVTT file, its
    lines joined by spaces."""
    blocks = [b.splitlines() for b in text.strip().split("\n\n")]
    if not numbered:
        assert blocks[0] == ["WEBVTT"], blocks[0]
        blocks = blocks[1:]
    out = []
    for i, block in enumerate(blocks, 1):
        if numbered:
            assert block[0] == str(i), block
            block = block[1:]
        assert len(block) >= 2, block
        t0, t1 = block[0].split(" --> ")
        out.append((t0, t1, " ".join(block[1:])))
    return out


class Subtitles(unittest.TestCase):
    """The files tarnovox-stream writes for the same results
    (tools/tests/subtitle_check.c)."""

    TEXTS = [
        ("AT&T", "AT&T", "AT&amp;T"),
        ("<i>a</i> > b", "<i>a</i> > b", "&lt;i&gt;a&lt;/i&gt; &gt; b"),
        ("&amp; is already an entity", "&amp; is already an entity",
         "&amp;amp; is already an entity"),
        (" two\nlines\r\n", "two lines", "two lines"),
        ("fish & chips <3", "fish & chips <3", "fish &amp; chips &lt;3"),
        (" \n", None, None),  # blank: no cue
    ]

    def write(self, kind, add):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / f"out.{kind}"
            subtitles = SubtitleFile(str(path), kind)
            add(subtitles)
            subtitles.close()
            return path.read_text(encoding="utf-8")

    def test_cue_texts_are_escaped_and_a_line_break_does_not_end_the_cue(self):
        for kind, column, mark in (("srt", 1, ","), ("vtt", 2, ".")):
            with self.subTest(kind):
                def add(subtitles):
                    for i, case in enumerate(self.TEXTS):
                        subtitles.add(i * 1000 + 3600000, i * 1000 + 3600500, case[0])
                expected = "WEBVTT\n\n" if kind == "vtt" else ""
                for i, case in enumerate(c for c in self.TEXTS if c[column] is not None):
                    number = f"{i + 1}\n" if kind == "srt" else ""
                    expected += (f"{number}01:00:{i:02d}{mark}000 --> 01:00:{i:02d}{mark}500\n"
                                 f"{case[column]}\n\n")
                self.assertEqual(self.write(kind, add), expected)

    def test_words_get_webvtt_timestamp_tags_where_the_format_allows_them(self):
        times = [("Fish", 1000), ("&", 1200), ("chips", 1200), ("<3,", 1450), ("", 1500),
                 ("late.", 2000)]
        words = [Word(text, t0, t0 + 100, 0.9) for text, t0 in times]
        text = "Fish & chips <3, late."
        expected = {
            "vtt": "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n"
                   "Fish <00:00:01.200>&amp; chips <00:00:01.450>&lt;3, late.\n\n",
            "srt": "1\n00:00:01,000 --> 00:00:02,000\nFish & chips <3, late.\n\n",
        }
        for kind, content in expected.items():
            with self.subTest(kind):
                self.assertEqual(self.write(kind, lambda s: s.add(1000, 2000, text, words)),
                                 content)

    def test_lines_of_at_most_42_characters_two_a_cue(self):
        # word lengths, and what comes before each: S a space, L a new
        # line, C a new cue
        layouts = [
            ([5], "S"),
            ([20, 21], "SS"),  # 20 + 1 + 21 = 42
            ([20, 22], "SL"),
            ([20, 21, 20, 21, 1], "SSLSC"),  # a third line opens a cue
            ([60, 3], "SL"),  # a long word has its line
            ([10] * 8, "SSSLSSCS"),
        ]
        for chars, expected in layouts:
            with self.subTest(chars=chars):
                self.assertEqual("".join("SLC"[b] for b in breaks(chars)), expected)

    def test_a_long_result_takes_cues_that_share_its_time(self):
        """By characters (76 of 116 for the first cue), or with timed
        words from each cue's first word."""
        text = ("This sound file and all text in the article are licensed under the Creative "
                "Commons Attribution Share Alike licence.")
        self.assertEqual(
            self.write("srt", lambda s: s.add(10000, 16000, text)),
            "1\n00:00:10,000 --> 00:00:13,931\n"
            "This sound file and all text in the\narticle are licensed under the Creative\n\n"
            "2\n00:00:13,931 --> 00:00:16,000\nCommons Attribution Share Alike licence.\n\n")
        names = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                 "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen"]
        words = [Word(name, 1000 + 500 * i, 1400 + 500 * i, 0.9) for i, name in enumerate(names)]
        # "one ... eight" is 39 characters, " nine" would make 44
        self.assertEqual(
            self.write("vtt", lambda s: s.add(1000, 9000, "", words)),
            "WEBVTT\n\n00:00:01.000 --> 00:00:08.000\n"
            "one <00:00:01.500>two <00:00:02.000>three <00:00:02.500>four <00:00:03.000>five "
            "<00:00:03.500>six <00:00:04.000>seven <00:00:04.500>eight\n<00:00:05.000>nine "
            "<00:00:05.500>ten <00:00:06.000>eleven <00:00:06.500>twelve <00:00:07.000>thirteen "
            "<00:00:07.500>fourteen\n\n"
            "00:00:08.000 --> 00:00:09.000\n"
            "fifteen <00:00:08.500>sixteen\n\n")

    def test_the_finals_of_jfk_as_srt_on_standard_output_and_webvtt_with_words(self):
        with tempfile.TemporaryDirectory() as tmp:
            vtt_path = Path(tmp) / "jfk.vtt"
            out = run_cli(support.audio(), "--model", support.model(), "--language",
                           support.LANGUAGE, "--words", "--srt", "-", "--vtt", vtt_path)
            self.assertEqual(out.returncode, 0, out.stderr)
            vtt = vtt_path.read_text(encoding="utf-8")
        srt = cues(out.stdout.decode(), numbered=True)
        self.assertTrue(srt, out.stdout)
        for phrase in PHRASES:
            self.assertIn(phrase, support.words(" ".join(text for _, _, text in srt)))
        timed = cues(vtt, numbered=False)
        self.assertEqual([(t0.replace(".", ","), t1.replace(".", ","))
                          for t0, t1, _ in timed], [(t0, t1) for t0, t1, _ in srt])
        tag = re.compile(r"<(\d\d:\d\d:\d\d\.\d\d\d)>")
        self.assertTrue(any(tag.search(text) for _, _, text in timed), vtt)
        for (t0, t1, text), (_, _, plain) in zip(timed, srt):
            # The tags lie inside their cue, in order; without them the cue
            # is the SRT text.
            stamps = tag.findall(text)
            self.assertEqual(stamps, sorted(stamps))
            self.assertTrue(all(t0 < s < t1 for s in stamps), (t0, t1, stamps))
            self.assertEqual(tag.sub("", text), plain)


if __name__ == "__main__":
    unittest.main()

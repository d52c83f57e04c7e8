#!/usr/bin/env python3
"""Tests of tarnovox-stream as a user runs it, one group of cases a run:

    cli_tests.py GROUP --program PATH --model-dir DIR --audio-dir DIR --version V
                 [--build-dir DIR --source-dir DIR --data-dir DIR]
                 [--failing-windows LIBRARY] [--sanitized]

A group whose model or recordings are missing is skipped (exit 77), or fails
when CI is "true". Raw input and derived recordings are made with sox.
"""
import argparse
import ctypes
import errno
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
MODEL_FILE = "ggml-tiny-q8_0.bin"
FINAL_LINE = re.compile(r"^\[(\d\d):(\d\d)\.(\d\d) -> (\d\d):(\d\d)\.(\d\d)\] (.+)$")
ARGS = None


def words(text):
    """Lower case, punctuation gone, single spaces: what the checks compare."""
    return " ".join(re.sub(r"[^a-z0-9' ]+", " ", text.lower()).split())


def run(args, timeout=120, **kw):
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    return subprocess.run([ARGS.program] + args, capture_output=True, text=True,
                          timeout=timeout, **kw)


def model():
    return os.path.join(ARGS.model_dir, MODEL_FILE)


def audio(name):
    return os.path.join(ARGS.audio_dir, name)


def sox(*args):
    subprocess.run(["sox", "-R"] + list(args), check=True, capture_output=True)


def json_lines(stdout):
    """Every line must be one result document with results in it."""
    docs = []
    for n, line in enumerate(stdout.splitlines(), 1):
        doc = json.loads(line)
        if doc.get("count", 0) <= 0 or len(doc["segments"]) != doc["count"]:
            raise AssertionError("line %d: count %r for %d segments"
                                 % (n, doc.get("count"), len(doc.get("segments", []))))
        docs.append(doc)
    return docs


def finals(docs):
    return [seg for doc in docs for seg in doc["segments"] if seg["final"]]


def parse_cues(content, numbered):
    """(t0_ms, t1_ms, text) of each cue of an SRT (numbered) or WebVTT file,
    which must be well formed."""
    if not numbered:
        if not content.startswith("WEBVTT\n\n"):
            raise AssertionError("no WebVTT header: %r" % content[:40])
        content = content[len("WEBVTT\n\n"):]
    if not content.endswith("\n\n"):
        raise AssertionError("cues do not end with an empty line: %r" % content[-40:])
    stamp = r"(\d\d):(\d\d):(\d\d)%s(\d\d\d)" % ("," if numbered else r"\.")
    timing = re.compile(r"^%s --> %s$" % (stamp, stamp))
    cues = []
    for n, block in enumerate(content[:-2].split("\n\n"), 1):
        lines = block.split("\n")
        if numbered and lines.pop(0) != str(n):
            raise AssertionError("cue %d is not numbered %d: %r" % (n, n, block))
        m = timing.match(lines[0])
        if not m or len(lines) != 2:
            raise AssertionError("not a cue: %r" % block)
        g = [int(x) for x in m.groups()]
        t0 = ((g[0] * 60 + g[1]) * 60 + g[2]) * 1000 + g[3]
        t1 = ((g[4] * 60 + g[5]) * 60 + g[6]) * 1000 + g[7]
        cues.append((t0, t1, lines[1]))
    return cues


def final_lines(stdout):
    out = []
    for line in stdout.splitlines():
        m = FINAL_LINE.match(line)
        if not m:
            raise AssertionError("not a final line: %r" % line)
        out.append(m.group(7))
    return out


class SettingInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_char_p),
                ("min", ctypes.c_double), ("max", ctypes.c_double),
                ("default_value", ctypes.c_char_p), ("help", ctypes.c_char_p)]


def library_settings():
    """The settings table of the library the program loads, by name."""
    loaded = subprocess.run([ARGS.program], env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1"),
                            capture_output=True, text=True).stdout
    lib = ctypes.CDLL(re.search(r"libtarnovox\.so\.1 => (\S+)", loaded).group(1))
    lib.tarnovox_params_count.restype = ctypes.c_int32
    lib.tarnovox_params_info.restype = ctypes.POINTER(SettingInfo)
    lib.tarnovox_params_info.argtypes = [ctypes.c_int32]
    table = {}
    for i in range(lib.tarnovox_params_count()):
        s = lib.tarnovox_params_info(i).contents
        table[s.name.decode()] = {"type": s.type.decode(), "min": s.min, "max": s.max,
                                  "default": s.default_value.decode()}
    return table


def not_found(quoted, folders):
    """The library's message for a model in no folder: the folders in the
    order searched, named whole while they fit in its 255-byte text, the
    rest counted."""
    alternatives = []
    for named in range(len(folders), -1, -1):
        shown = folders[:named]
        listed = ", ".join(re.escape(f) for f in shown[:-1])
        if named == len(folders):
            listed = (listed + " or " if named > 1 else "") + re.escape(shown[-1])
        else:
            listed = ", ".join(re.escape(f) for f in shown)
            left = len(folders) - named
            listed += "%s%d %sfolders?" % (" and " if named else "", left,
                                           "more " if named else "")
        alternatives.append(listed)
    return re.compile("cannot find model %s in (%s)$" % (re.escape(quoted),
                                                         "|".join(alternatives)))


def help_entries(text):
    """Each option's help text in --help, its wrapped lines joined."""
    entries, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^ {2,6}(?:-\w, )?(--[\w-]+)", line)
        if current and line.startswith(" " * 27):
            entries[current] += " " + line.strip()
        elif m:
            current = m.group(1)
            entries[current] = line
        else:
            current = None
    return entries


class Scratch(unittest.TestCase):
    """A temporary folder for each class, and the short clip most cases use:
    the first 3 s of jfk.wav, "and so my fellow Americans"."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarnovox-stream-test-")
        cls.clip = os.path.join(cls.tmp, "clip.wav")
        sox(audio("jfk.wav"), cls.clip, "trim", "0", "3")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def assertSaid(self, text, *phrases):
        for phrase in phrases:
            self.assertIn(phrase, words(text))


class Transcribe(Scratch):
    """One --fast run over jfk.wav with every output at once."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.srt = os.path.join(cls.tmp, "out.srt")
        cls.vtt = os.path.join(cls.tmp, "out.vtt")
        cls.result = run(["--model", model(), "--language", "en", "--fast", "--json",
                          "--stats", "--srt", cls.srt, "--vtt", cls.vtt, audio("jfk.wav")])

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.docs = json_lines(self.result.stdout)
        self.finals = finals(self.docs)

    def test_final_text_holds_the_sentence(self):
        text = " ".join(seg["text"] for seg in self.finals)
        self.assertSaid(text, "fellow americans", "your country can do for you",
                        "ask what you can do for your country")

    def test_finals_come_once_in_order(self):
        ids = [seg["id"] for seg in self.finals]
        self.assertGreater(len(ids), 0)
        self.assertEqual(ids, sorted(set(ids)))
        for seg in self.finals:
            self.assertLessEqual(seg["t0_ms"], seg["t1_ms"])
            self.assertLessEqual(seg["t1_ms"], 11000)

    def test_stats_are_those_of_the_stream_as_it_ran(self):
        """The counters of the last document, with the gate and the audio
        that the stop gives back (its own document shows "off" and 0)."""
        stats = dict(re.findall(r"^  (\w+) +(\S+)$", self.result.stderr, re.M))
        self.assertEqual(int(stats["final_segments"]), len(self.finals))
        self.assertEqual(int(stats["next_id"]), self.docs[-1]["stats"]["next_id"])
        self.assertEqual(stats["gate"], "silero")
        self.assertAlmostEqual(int(stats["audio_ms"]), 11000, delta=100)
        self.assertEqual(stats["processed_ms"], stats["audio_ms"])
        # shorter than the ring: nothing overwritten, nothing to explain
        self.assertRegex(self.result.stderr, r"(?m)^  dropped_samples +0$")

    def test_streams_start_with_the_host_defaults(self):
        stats = self.docs[-1]["stats"]
        self.assertEqual(stats["max_utterance_ms"], 10000)
        self.assertEqual(stats["endpoint_ms"], 300)

    def test_options_and_environment_override_the_host_defaults(self):
        cases = [(["--max-utterance-ms", "4000", "--endpoint-ms", "0"], {}, 4000, 0),
                 (["--length-ms", "6000"], {}, 6000, 300),
                 ([], {"TARNOVOX_MAX_UTTERANCE_MS": "3000", "TARNOVOX_ENDPOINT_MS": "200"},
                  3000, 200),
                 # an option wins over its variable, the older --length-ms too
                 (["--length-ms", "6000", "--endpoint-ms", "100"],
                  {"TARNOVOX_MAX_UTTERANCE_MS": "3000", "TARNOVOX_ENDPOINT_MS": "200"}, 6000, 100),
                 # --max-utterance-ms beats --length-ms wherever either stands
                 (["--max-utterance-ms", "4000", "--length-ms", "6000"], {}, 4000, 300)]
        for args, env, utterance_ms, endpoint_ms in cases:
            r = run(["--model", model(), "--fast", "--json"] + args + [self.clip],
                    env=dict(os.environ, **env))
            self.assertEqual(r.returncode, 0, r.stderr)
            stats = json_lines(r.stdout)[-1]["stats"]
            self.assertEqual((stats["max_utterance_ms"], stats["endpoint_ms"]),
                             (utterance_ms, endpoint_ms), args + list(env))

    def test_gate_and_a_missing_silero_model(self):
        """Only a Silero gate that an option asks for fails without its
        model; otherwise the stream says why and takes the energy gate. The
        Silero model is looked for beside the model, then in the model
        folders.
        At real-time pace, so that results come while the gate runs: the
        document after the stop says "off", as the gate has gone."""
        alone = self.path("alone")
        os.makedirs(alone, exist_ok=True)
        lone_model = os.path.join(alone, MODEL_FILE)
        if not os.path.lexists(lone_model):
            os.symlink(model(), lone_model)
        gone = {"TARNOVOX_VAD_MODEL": "/nonexistent/vad.bin"}
        fell_back = r"^tarnovox-stream: note: .*energy gate"
        # the file tarnovox-models fetches: the note names the command, once
        uninstalled = {"TARNOVOX_VAD_MODEL": "/nonexistent/ggml-silero-v6.2.0.bin"}
        fetch_it = (r"\Atarnovox-stream: note: VAD model /nonexistent/ggml-silero-v6.2.0.bin "
                    r"not used \(not installed: tarnovox-models get silero-v6.2.0 fetches it\); "
                    r"the energy gate serves\n\Z")
        cases = [  # model, options, environment, status, gate, stderr pattern
            (model(), [], {}, 0, "silero", None),
            (model(), ["--vad", "energy"], {}, 0, "energy", None),
            (model(), ["--vad", "off"], {"TARNOVOX_GATE": "energy"}, 0, "off", None),
            (model(), [], {"TARNOVOX_GATE": "energy"}, 0, "energy", None),
            (model(), [], {"TARNOVOX_VAD": "0"}, 0, "off", None),
            # a model alone in its folder finds Silero in the model folders
            (lone_model, [], {}, 0, "silero", None),
            (model(), [], gone, 0, "energy", fell_back),
            (lone_model, [], uninstalled, 0, "energy", fetch_it),
            (lone_model, ["--vad", "silero"], gone, 1, None,
             r"^tarnovox-stream: the Silero VAD model '/nonexistent/vad.bin' could not be "
             r"loaded: "),
        ]
        for path, options, env, status, gate, pattern in cases:
            with self.subTest(path=path, options=options, env=env):
                r = run(["--model", path, "--json"] + options + [self.clip],
                        env=dict(os.environ, **env))
                self.assertEqual(r.returncode, status, r.stderr)
                if pattern:
                    self.assertRegex(r.stderr.splitlines()[-1] if status else r.stderr,
                                     re.compile(pattern, re.M))
                else:
                    self.assertEqual(r.stderr, "")
                if gate:
                    docs = json_lines(r.stdout)
                    self.assertEqual(docs[0]["stats"]["gate"], gate)
                    self.assertSaid(" ".join(s["text"] for s in finals(docs)),
                                    "fellow americans")

    def cues(self, path, numbered):
        with open(path, encoding="utf-8") as f:
            return parse_cues(f.read(), numbered)

    def check_cues(self, cues):
        self.assertEqual(cues, [(s["t0_ms"], s["t1_ms"], s["text"].strip())
                                for s in self.finals])
        for (a0, a1, _), (b0, _, _) in zip(cues, cues[1:]):
            self.assertLess(a0, b0)
            self.assertLessEqual(a1, b0)
        for t0, t1, _ in cues:
            self.assertLessEqual(t0, t1)

    def test_srt_holds_the_finals(self):
        self.check_cues(self.cues(self.srt, numbered=True))

    def test_vtt_holds_the_finals(self):
        self.check_cues(self.cues(self.vtt, numbered=False))

    def test_one_output_on_standard_output(self):
        """--text, --srt - and --vtt - each have standard output to
        themselves, and hold the same finals as a subtitle file written by
        the same run (plain text: the same texts). The runs take place in
        the scratch folder, where "-" must not appear as a file."""
        srt, vtt = self.path("beside.srt"), self.path("beside.vtt")
        cases = [  # options, what stdout holds, the file beside it
            (["--text", "--vtt", vtt], "text", vtt),
            (["--srt", "-", "--vtt", vtt], "srt", vtt),
            (["--vtt", "-", "--srt", srt], "vtt", srt),
        ]
        for options, kind, beside in cases:
            with self.subTest(" ".join(options)):
                r = run(["--model", model(), "--fast"] + options + [audio("jfk.wav")],
                        cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertFalse(os.path.exists(self.path("-")))
                with open(beside, encoding="utf-8") as f:
                    expected = parse_cues(f.read(), numbered=beside.endswith(".srt"))
                if kind == "text":
                    got = r.stdout.splitlines()
                    expected = [text for _, _, text in expected]
                else:
                    got = parse_cues(r.stdout, numbered=kind == "srt")
                self.assertEqual(got, expected)
                self.assertSaid(r.stdout, "ask what you can do for your country")


# <hh:mm:ss.mmm> before a word of a WebVTT cue
VTT_TAG = re.compile(r"<(\d\d):(\d\d):(\d\d)\.(\d\d\d)>")


def untagged(cue_text):
    return VTT_TAG.sub("", cue_text)


def tag_times(cue_text):
    return [((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)
            for h, m, s, ms in VTT_TAG.findall(cue_text)]


class Detail(Scratch):
    """--words: the documents carry each final's words, and a WebVTT file
    times them with cue timestamp tags, while SRT stays sentence level.
    --translate: German speech comes out in English."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vtt = os.path.join(cls.tmp, "words.vtt")
        cls.result = run(["--model", model(), "--language", "en", "--fast", "--words", "--json",
                          "--vtt", cls.vtt, audio("jfk.wav")])

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.finals = finals(json_lines(self.result.stdout))

    def check_tags(self, cues):
        """Each tag lies after the cue's start and the tag before it and
        before the cue's end, and a tag goes before a word."""
        for t0, t1, text in cues:
            times = tag_times(text)
            self.assertTrue(times, text)
            for before, after in zip([t0] + times, times + [t1]):
                self.assertLess(before, after, text)
            for piece in VTT_TAG.split(text)[5::5]:
                self.assertRegex(piece, r"^\S", text)

    def test_words_join_to_the_text_inside_their_segment(self):
        self.assertSaid(" ".join(s["text"] for s in self.finals), "fellow americans",
                        "ask what you can do for your country")
        for seg in self.finals:
            with self.subTest(seg["id"]):
                self.assertEqual(seg["language"], "en")
                self.assertTrue(0 <= seg["p"] <= 1, seg)
                self.assertEqual(" ".join(w["text"] for w in seg["words"]), seg["text"])
                times = [seg["t0_ms"]]
                for w in seg["words"]:
                    self.assertTrue(0 <= w["p"] <= 1, w)
                    times += [w["t0_ms"], w["t1_ms"]]
                times.append(seg["t1_ms"])
                self.assertEqual(times, sorted(times), seg)

    def test_vtt_tags_are_the_words_times(self):
        """The file of the same run: each cue is a final's words, each tag
        the time of the word after it."""
        with open(self.vtt, encoding="utf-8") as f:
            cues = parse_cues(f.read(), numbered=False)
        self.assertEqual([(t0, t1, untagged(text)) for t0, t1, text in cues],
                         [(s["t0_ms"], s["t1_ms"], s["text"]) for s in self.finals])
        self.check_tags(cues)
        for (_, _, text), seg in zip(cues, self.finals):
            starts = {w["t0_ms"] for w in seg["words"]}
            self.assertTrue(set(tag_times(text)) <= starts, (text, seg["words"]))

    def test_vtt_on_standard_output_with_srt_beside_it(self):
        srt = self.path("words.srt")
        r = run(["--model", model(), "--language", "en", "--fast", "--words", "--vtt", "-",
                 "--srt", srt, audio("jfk.wav")])
        self.assertEqual(r.returncode, 0, r.stderr)
        cues = parse_cues(r.stdout, numbered=False)
        self.check_tags(cues)
        with open(srt, encoding="utf-8") as f:
            plain = parse_cues(f.read(), numbered=True)
        self.assertEqual([(t0, t1, untagged(text)) for t0, t1, text in cues], plain)
        self.assertSaid(" ".join(text for _, _, text in plain),
                        "ask what you can do for your country")
        self.assertFalse([text for _, _, text in plain if "<" in text], plain)

    # common words of each language, to tell which one a text is in
    GERMAN = {"das", "ist", "und", "wir", "ich", "habe", "keine", "aber", "heute", "sehr",
              "morgen", "zeit", "gehen", "den", "zu", "dir", "mir"}
    ENGLISH = {"the", "is", "and", "we", "i", "have", "no", "but", "today", "very",
               "tomorrow", "time", "go", "to", "you", "me", "it", "with"}

    def test_translate_decodes_german_into_english(self):
        speech = self.path("german.wav")
        spoken = self.path("german-22k.wav")
        subprocess.run(["espeak-ng", "-v", "de", "-s", "140", "-w", spoken,
                        "Guten Morgen. Das Wetter ist heute sehr schön, und wir gehen in den "
                        "Park. Ich habe heute keine Zeit, aber ich komme morgen zu dir."],
                       check=True, capture_output=True)
        sox(spoken, "-r", "16000", "-c", "1", "-b", "16", speech)
        for options, language in (([], self.GERMAN), (["--translate"], self.ENGLISH)):
            with self.subTest(options):
                r = run(["--model", model(), "--language", "de", "--fast", "--text"] + options
                        + [speech])
                self.assertEqual(r.returncode, 0, r.stderr)
                said = words(r.stdout).split()
                other = self.ENGLISH if language is self.GERMAN else self.GERMAN
                ours = len([w for w in said if w in language])
                theirs = len([w for w in said if w in other])
                self.assertGreater(ours, 2 * theirs + 3, r.stdout)


class Inputs(Scratch):
    """Raw standard input in both sample formats and with several channels,
    WAV, FLAC and OGG streams on standard input, and files of other formats,
    rates and channel counts. The result times must match those of the
    16 kHz raw run, which they would not if a rate or a channel count were
    ignored (the speech would come twice as fast, or nearly three times as
    slow)."""

    RAW = ["-t", "raw", "-c", "1"]
    CASES = [  # name, sox output options and effects, given as, options
        ("s16le 16000", RAW + ["-e", "signed", "-b", "16", "-r", "16000"], "stdin", []),
        ("f32le 16000", RAW + ["-e", "floating-point", "-b", "32", "-r", "16000"], "stdin",
         ["--format", "f32le"]),
        ("s16le 8000", RAW + ["-e", "signed", "-b", "16", "-r", "8000"], "stdin",
         ["--rate", "8000"]),
        ("f32le 44100", RAW + ["-e", "floating-point", "-b", "32", "-r", "44100"], "stdin",
         ["--format", "f32le", "--rate", "44100"]),
        # the speech in the second of two channels only: a reader of the
        # first alone would hear nothing
        ("s16le stereo 22050", ["-t", "raw", "-e", "signed", "-b", "16", "-r", "22050", "-c", "2",
                                "-", "remix", "0", "1"], "stdin",
         ["--rate", "22050", "--channels", "2"]),
        ("flac stereo 44100", ["-t", "flac", "-r", "44100", "-c", "2"], "file", []),
        ("ogg 48000", ["-t", "ogg", "-r", "48000"], "file", []),
        ("wav stream 44100", ["-t", "wav", "-r", "44100"], "stdin", []),
        ("flac stream stereo 22050", ["-t", "flac", "-r", "22050", "-c", "2"], "stdin", []),
        ("ogg stream 48000", ["-t", "ogg", "-r", "48000"], "stdin", []),
        # a stream describes itself: raw options given for it are ignored
        ("wav stream 8000 with raw options", ["-t", "wav", "-r", "8000"], "stdin",
         ["--format", "f32le", "--rate", "44100", "--channels", "2"]),
    ]
    IGNORED = (r"^tarnovox-stream: warning: standard input is a WAV stream; "
               r"--format, --rate and --channels are ignored$")
    ASSUMED = ("tarnovox-stream: reading raw s16le, 16000 Hz, mono; "
               "use --format/--rate/--channels if that is wrong\n")

    def encode(self, sox_output, path="-"):
        """The clip through sox; effects may follow a "-" in sox_output."""
        if "-" in sox_output:
            at = sox_output.index("-")
            output, effects = sox_output[:at], sox_output[at + 1:]
        else:
            output, effects = sox_output, []
        return subprocess.run(["sox", "-R", self.clip] + output + [path] + effects,
                              check=True, capture_output=True).stdout

    def transcribe(self, name, sox_output, given, options):
        if given == "file":
            path = self.path(name.replace(" ", "-") + "." + sox_output[1])
            self.encode(sox_output, path)
            r = subprocess.run([ARGS.program, "--model", model(), "--fast", "--json", path],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        else:
            r = subprocess.run([ARGS.program, "--model", model(), "--json"] + options + ["-"],
                               input=self.encode(sox_output), capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return finals(json_lines(r.stdout.decode())), r.stderr.decode()

    def test_formats_and_rates(self):
        reference = None
        for name, sox_output, given, options in self.CASES:
            with self.subTest(name):
                segs, stderr = self.transcribe(name, sox_output, given, options)
                self.assertSaid(" ".join(s["text"] for s in segs), "fellow americans")
                end = segs[-1]["t1_ms"]
                if reference is None:
                    reference = end
                self.assertLess(abs(end - reference), 400, (end, reference))
                stream = given == "stdin" and sox_output[1] != "raw"
                if stream and options:
                    self.assertRegex(stderr, re.compile(self.IGNORED, re.M))
                else:
                    self.assertNotIn("warning", stderr)
                # raw input with no flag to say what it is: the guess is said
                raw_guessed = given == "stdin" and sox_output[1] == "raw" and not options
                self.assertEqual(self.ASSUMED in stderr, raw_guessed, stderr)
                self.assertNotIn("no speech found", stderr)

    def test_samples_far_outside_full_scale_are_said_once(self):
        """16-bit values written as floats are clipped by the recogniser to
        nonsense: the program says so, once, wherever it reads floats. A
        float recording that overshoots a little is left alone."""
        pcm = self.encode(["-t", "raw", "-e", "signed", "-b", "16", "-r", "16000", "-c", "1"])
        ints = struct.unpack("<%dh" % (len(pcm) // 2), pcm)

        def floats(scale):
            return struct.pack("<%df" % len(ints), *(v * scale for v in ints))

        def float_wav(data):
            fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
            return (b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE" +
                    b"fmt " + struct.pack("<I", len(fmt)) + fmt +
                    b"data" + struct.pack("<I", len(data)) + data)

        big_wav = self.path("int16-as-float.wav")
        with open(big_wav, "wb") as f:
            f.write(float_wav(floats(1.0)))
        cases = [  # name, options, standard input, said
            ("raw f32le of 16-bit values", ["--format", "f32le", "-"], floats(1.0), True),
            ("float WAV of 16-bit values", ["--fast", big_wav], b"", True),
            ("float WAV stream of 16-bit values", ["-"], float_wav(floats(1.0)), True),
            ("raw f32le at 1.5 times full scale", ["--format", "f32le", "-"],
             floats(1.5 / 32768), False),
        ]
        for name, options, data, said in cases:
            with self.subTest(name):
                r = subprocess.run([ARGS.program, "--model", model()] + options, input=data,
                                   capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                stderr = r.stderr.decode()
                warnings = re.findall(r"(?m)^tarnovox-stream: warning: the input has samples "
                                      r"far outside -1\.\.1 \(such as [0-9.e+]+\); the "
                                      r"recogniser clips them", stderr)
                self.assertEqual(len(warnings), 1 if said else 0, stderr)
                if not said:
                    self.assertSaid(r.stdout.decode(), "fellow americans")

    def test_silence_says_no_speech_found(self):
        """Nothing on stdout, the notice on stderr, and success: silence is
        a valid recording."""
        silence = self.path("silence.wav")
        sox("-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "2")
        with open(silence, "rb") as f:
            wav = f.read()
        cases = [  # name, options, standard input, what is said before the notice
            ("file", ["--fast", silence], None, ""),
            ("raw standard input", ["-"], wav[44:], self.ASSUMED),
            ("raw standard input described", ["--rate", "16000", "-"], wav[44:], ""),
            ("wav stream", ["-"], wav, ""),
            ("json", ["--json", "-"], wav, ""),
        ]
        for name, options, data, said in cases:
            with self.subTest(name):
                r = subprocess.run([ARGS.program, "--model", model()] + options,
                                   input=data if data is not None else b"",
                                   capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), said + "tarnovox-stream: no speech found\n")


class Pacing(Scratch):
    """A file plays at real-time pace by default; --fast keeps to what the
    recogniser takes, so that speech written early is not overwritten in the
    library's ring before it is decoded."""

    def test_real_time_by_default_with_only_final_lines(self):
        begin = time.monotonic()
        r = run(["--model", model(), self.clip])
        took = time.monotonic() - begin
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(took, 3.0)
        self.assertNotIn("\r", r.stdout)
        self.assertSaid(" ".join(final_lines(r.stdout)), "fellow americans")

    def test_fast_waits_for_the_recogniser(self):
        long_file = self.path("speech-silence-speech.wav")
        silence = self.path("silence.wav")
        sox("-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "30")
        sox(self.clip, silence, self.clip, long_file)
        r = run(["--model", model(), "--fast", "--json", "--stats", long_file])
        self.assertEqual(r.returncode, 0, r.stderr)
        segs = finals(json_lines(r.stdout))
        said = [s for s in segs if "fellow americans" in words(s["text"])]
        self.assertEqual(len(said), 2, [s["text"] for s in segs])
        self.assertLess(said[0]["t0_ms"], 3000)
        self.assertGreater(said[1]["t0_ms"], 33000)
        # longer than the ring: its old audio, decoded, was overwritten, and
        # --stats says so in words that do not read as lost audio
        dropped = re.search(r"(?m)^  dropped_samples +(\d+)(.*)$", r.stderr)
        self.assertIsNotNone(dropped, r.stderr)
        self.assertGreater(int(dropped.group(1)), 0)
        self.assertEqual(dropped.group(2), " (the ring overwrote %s already decoded samples; "
                         "none was lost)" % dropped.group(1))
        self.assertRegex(r.stderr, r"(?m)^  lost_samples +0$")


def run_on_terminals(args, stdout_tty, stderr_tty, timeout=120, env=None, started=None):
    """Runs the program with stdout and/or stderr on pseudo-terminals of
    their own, calling started with the process once it runs; returns
    (code, stdout bytes, stderr bytes)."""
    fds, readers, keep = {}, {}, []
    for name, tty in (("stdout", stdout_tty), ("stderr", stderr_tty)):
        if tty:
            master, slave = pty.openpty()
            fds[name], readers[master] = slave, name
            keep.append(slave)
        else:
            fds[name] = subprocess.PIPE
    p = subprocess.Popen([ARGS.program] + args, stdin=subprocess.DEVNULL, env=env, **fds)
    for fd in keep:
        os.close(fd)
    if started:
        started(p)
    for name in ("stdout", "stderr"):
        if getattr(p, name):
            readers[getattr(p, name).fileno()] = name
    data = {"stdout": b"", "stderr": b""}
    deadline = time.monotonic() + timeout
    while readers and time.monotonic() < deadline:
        ready, _, _ = select.select(list(readers), [], [], 1)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a terminal whose other end closed
                chunk = b""
            if chunk:
                data[readers[fd]] += chunk
            else:
                del readers[fd]
    return p.wait(timeout=10), data["stdout"], data["stderr"]


CLEAR = b"\r\x1b[K"


def check_live_then_finals(test, out):
    """A terminal's output: live lines redrawn in place, then final lines."""
    pieces = [p for p in out.split(CLEAR) if p]
    live = [p for p in pieces if not p.startswith(b"[")]
    final = [p for p in pieces if p.startswith(b"[")]
    test.assertTrue(live, out)
    test.assertTrue(all(b"\n" not in p for p in live), live)
    test.assertSaid(b" ".join(final).decode(), "fellow americans")
    test.assertTrue(FINAL_LINE.match(final[-1].decode().rstrip("\r\n")), final[-1])
    test.assertTrue(out.endswith(b"\n") or out.endswith(CLEAR), out[-60:])
    return [FINAL_LINE.match(p.decode().rstrip("\r\n")) for p in final]


class Terminal(Scratch):
    CLEAR = CLEAR

    def test_live_line_redrawn_then_finals(self):
        # at real-time pace: fed faster, the library leaves out live decodes
        code, out, _ = run_on_terminals(["--model", model(), self.clip],
                                        stdout_tty=True, stderr_tty=False)
        self.assertEqual(code, 0)
        check_live_then_finals(self, out)

    def test_text_has_no_live_line(self):
        # the same real-time run that draws a live line above
        code, out, err = run_on_terminals(["--model", model(), "--text", self.clip],
                                          stdout_tty=True, stderr_tty=False)
        self.assertEqual(code, 0, err)
        self.assertNotIn(b"\x1b", out)
        lines = out.decode().splitlines()
        self.assertTrue(lines, out)
        self.assertSaid(" ".join(lines), "fellow americans")
        for line in lines:
            self.assertEqual(line.strip(), line.rstrip("\r"))
            self.assertNotRegex(line, r"\d\d:\d\d")

    def test_progress_bar_on_a_terminal_stderr(self):
        code, out, err = run_on_terminals(["--model", model(), "--fast", self.clip],
                                          stdout_tty=False, stderr_tty=True)
        self.assertEqual(code, 0, err)
        bars = re.findall(rb"\[([#-]{30})\] +(\d+)%  \d\d:\d\d elapsed  \d+\.\dx", err)
        self.assertTrue(bars, err)
        shares = [int(share) for _, share in bars]
        self.assertEqual(shares, sorted(shares))
        self.assertTrue(err.endswith(self.CLEAR), err[-60:])
        self.assertSaid(" ".join(final_lines(out.decode())), "fellow americans")

    def test_no_bar_without_fast(self):
        code, _, err = run_on_terminals(["--model", model(), self.clip],
                                        stdout_tty=False, stderr_tty=True)
        self.assertEqual(code, 0, err)
        self.assertNotIn(b"elapsed", err)


class Interrupt(Scratch):
    """A signal stops the feeding at once; the stop still decodes the open
    utterance, whose final result is printed."""

    # the statuses --help gives; a hang-up of the terminal stops as SIGTERM does
    CASES = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]

    def test_signal_flushes_the_open_utterance(self):
        help_text = run(["--help"]).stdout
        for sig, status in self.CASES:
            with self.subTest(sig.name):
                self.assertRegex(help_text, r"(?m)^  %d +stopped by .*\(?%s\b" % (status, sig.name))
                p = subprocess.Popen([ARGS.program, "--model", model(), "--json",
                                      audio("jfk.wav")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                begin = time.monotonic()
                live_id = None
                while live_id is None:
                    line = p.stdout.readline()
                    self.assertTrue(line, "ended before any live result")
                    live = [s for s in json.loads(line)["segments"] if not s["final"]]
                    live_id = live[-1]["id"] if live else None
                p.send_signal(sig)
                sent = time.monotonic()
                rest, err = p.communicate(timeout=30)
                # Feeding on at real-time pace would take the rest of the
                # 11 s file, and then the stop.
                rest_of_file = 11.0 - (sent - begin)
                self.assertGreater(rest_of_file, 5.0, "no live result in time to tell")
                self.assertLess(time.monotonic() - sent, rest_of_file - 0.5)
                self.assertEqual(p.returncode, status, err)
                flushed = finals(json_lines(rest))
                self.assertIn(live_id, [s["id"] for s in flushed], rest)


class Errors(Scratch):
    """Each mistake is one line on stderr, prefixed, with a non-zero status,
    and nothing on stdout. Standard input is empty unless a case says
    otherwise; the capture device cases use SDL's disk driver, which reads
    a file (see Microphone)."""

    def cases(self):
        not_audio = self.path("notes.txt")
        not_model = self.path("not-a-model.bin")
        for name in (not_audio, not_model):
            with open(name, "w") as f:
                f.write("plain text\n")
        clip, m = self.clip, model()
        fifo = self.path("model.fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        xdg = self.path("xdg")
        disk = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILEIN": "/nonexistent/mic.raw"}
        no_driver = {"SDL_AUDIODRIVER": "no-such-driver"}
        bad_values = [  # option, value: non-numeric, out of range, unknown name
            ("--step-ms", "abc"), ("--step-ms", "10"), ("--length-ms", "99999"),
            ("--max-utterance-ms", "999"), ("--threads", "2x"), ("--threads", "0"),
            ("--max-tokens", "-1"), ("--vad-threshold", "1.5"),
            ("--energy-threshold", "nan"), ("--vad-pad-ms", "2001"), ("--vad", "webrtc"),
            ("--language", "e1"), ("--format", "s24le"), ("--rate", "fast"),
            ("--channels", "0"), ("--channels", "two"),
        ]
        return [
            (["--model", m, option, value, "-"], 2,
             r"invalid value '%s' for %s: expected " % (re.escape(value), option), None)
            for option, value in bad_values
        ] + [(options, status, pattern, None) for options, status, pattern in [
            # options, status, message pattern
            # the library's check of the model file: a FIFO or a device is
            # refused at once, never opened and waited on
            (["--model", "/nonexistent/model.bin", clip], 1,
             r"cannot start the stream: failed to load whisper model: /nonexistent/model\.bin: "
             r"No such file"),
            (["--model", self.tmp, clip], 1,
             r"cannot start the stream: failed to load whisper model: .*: not a regular file"),
            (["--model", fifo, clip], 1,
             r"cannot start the stream: failed to load whisper model: .*\.fifo: not a regular "
             r"file"),
            (["--model", "/dev/zero", clip], 1,
             r"cannot start the stream: failed to load whisper model: /dev/zero: not a regular "
             r"file"),
            # before standard input is read, which here would wait for ever
            (["--model", fifo, "-"], 1,
             r"cannot start the stream: failed to load whisper model: .*\.fifo: not a regular "
             r"file"),
            (["--model", not_model, clip], 1,
             r"cannot start the stream: failed to load whisper model"),
            (["--model", m, "/nonexistent/audio.wav"], 1,
             r"cannot read audio '/nonexistent/audio\.wav': No such file"),
            (["--model", m, not_audio], 1, r"cannot read audio '.*notes\.txt': "),
            (["--model", m, "--srt", "/nonexistent/dir/out.srt", clip], 1,
             r"cannot write subtitles '/nonexistent/dir/out\.srt'"),
            (["--model", m, "--vad-model", "/nonexistent/vad.bin", clip], 1,
             r"the Silero VAD model '/nonexistent/vad\.bin' could not be loaded: .*No such file"),
            (["--model", m, "--vad-model", fifo, clip], 1,
             r"the Silero VAD model '.*\.fifo' could not be loaded: .*not a regular file"),
            # the table knows the codes: no model is looked at
            (["--model", "/nonexistent/model.bin", "--language", "xx", clip], 1,
             r"unknown language code: xx$"),
            (["--model", m, "--rate", "8000", clip], 2,
             r"--format, --rate and --channels describe raw standard input \(-\), not a file"),
            (["--model", m, "--channels", "2", "--mic"], 2,
             r"--format, --rate and --channels describe raw standard input \(-\), "
             r"not a capture device"),
            (["--model", m, "--srt", "-", "--vtt", "-", clip], 2,
             r"--srt - and --vtt - would both write to standard output"),
            (["--model", m, "--json", "--srt", "-", clip], 2,
             r"--json and --srt - would both write to standard output"),
            (["--model", m, "--json", "--text", clip], 2,
             r"--json and --text would both write to standard output"),
            (["--model", m, clip, "--mic"], 2, r"--mic takes no input, got '.*clip\.wav'"),
            (["--model", m, "--mic="], 2, r"invalid value '' for --mic: expected a capture "),
            # a producer that failed leaves standard input empty
            (["--model", m, "-"], 1, r"standard input is empty: no audio came"),
            # the library's reason, which quotes the value's start
            (["--model", m, "--prompt", "x" * 1001, clip], 2,
             r"invalid value for --prompt: prompt: 'x{64}' is not UTF-8 text of at most "
             r"1000 bytes$"),
            (["--model", m, "--words=1", clip], 2, r"option '--words=1' takes no value"),
            (["--model", m, "--bogus", clip], 2, r"unknown option '--bogus'"),
            (["--model", m, "-x", clip], 2, r"unknown option '-x'"),
            (["--model", m, "--fast=yes", clip], 2, r"option '--fast=yes' takes no value"),
            (["--model", m, clip, "--srt"], 2, r"option '--srt' needs a value"),
            (["--model", m], 2, r"no input given"),
            (["--model", m, clip, clip], 2, r"one input at a time"),
        ]] + [  # options, status, message pattern, environment
            # every folder looked in is named, in the order of the search
            (["--model", "nothing.bin", clip], 1,
             not_found("'nothing.bin'", [os.path.join(xdg, "tarnovox", "models"),
                                         os.path.join(ARGS.data_dir, "tarnovox", "models"),
                                         ARGS.model_dir]).pattern, {"XDG_DATA_HOME": xdg}),
            (["--model", m, "--mic"], 1,
             r"cannot open the default capture device: .*/nonexistent/mic\.raw \(--list-devices "
             r"shows the others\)", disk),
            (["--model", m, "--mic", "USB microphone"], 1,
             r"no capture device named 'USB microphone' \(see --list-devices\)", disk),
            (["--model", m, "--mic"], 1,
             r"cannot use the sound system: .*no-such-driver", no_driver),
            (["--list-devices"], 1, r"cannot use the sound system: .*no-such-driver", no_driver),
        ]

    def test_each_error_is_one_line(self):
        for options, status, pattern, env in self.cases():
            with self.subTest(" ".join(options)):
                r = run(options, timeout=60, env=dict(os.environ, **(env or {})))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, r"^tarnovox-stream: " + pattern + r".*\n\Z")

    def test_errors_found_by_the_library(self):
        """Known to the library, some only once a model is loaded:
        whisper.cpp may print its own lines before ours, which comes last."""
        env = dict(os.environ, TARNOVOX_VAD_MODEL="/nonexistent/vad.bin")
        not_model = self.path("not-a-model.bin")
        with open(not_model, "w") as f:
            f.write("plain text\n")
        cases = [
            (["--model", model(), "--vad", "silero", self.clip], env,
             r"the Silero VAD model '/nonexistent/vad\.bin' could not be loaded"),
            # whisper.cpp's messages are already shown: no pointer to --log
            (["--model", not_model, self.clip], dict(os.environ, TARNOVOX_LOG="1"),
             r"cannot start the stream: failed to load whisper model: .*not a ggml model "
             r"file$"),
            (["--model", model(), "--vad", "off", "--language", "xx", self.clip], None,
             r"unknown language code: xx"),
            # the environment is not checked before the stream is made
            (["--model", model(), "--vad", "off", self.clip],
             dict(os.environ, TARNOVOX_LANGUAGE="xx"), r"unknown language code: xx"),
        ]
        for options, environment, pattern in cases:
            with self.subTest(" ".join(options)):
                r = run(options, timeout=60, env=environment)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                last = r.stderr.rstrip("\n").split("\n")[-1]
                self.assertRegex(last, r"^tarnovox-stream: " + pattern)

    def test_failed_decodes_are_warnings(self):
        """A decode that fails costs its text, not the run: the library's
        reason is told once, however many decodes it fails, and the run
        ends as one that heard nothing. The whole recording, so that the
        stream is read more than once after the first failure."""
        if not ARGS.failing_windows:
            self.skipTest("no --failing-windows library (a sanitizer build)")
        r = run(["--model", model(), "--fast", audio("jfk.wav")],
                env=dict(os.environ, LD_PRELOAD=ARGS.failing_windows))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr,
                         "tarnovox-stream: warning: out of memory allocating decode window\n"
                         "tarnovox-stream: no speech found\n")

    # the options that set a setting of the library's table
    TABLE_OPTIONS = [
        ("--step-ms", "step_ms"), ("--length-ms", "max_utterance_ms"),
        ("--max-utterance-ms", "max_utterance_ms"), ("--endpoint-ms", "endpoint_ms"),
        ("--sparse-live-ms", "sparse_live_ms"), ("--split-context", "split_context"),
        ("--max-tokens", "max_tokens"), ("--vad-threshold", "vad_threshold"),
        ("--energy-threshold", "energy_threshold"), ("--vad-pad-ms", "vad_pad_ms"),
        ("--beam", "beam"), ("--fallback", "fallback"),
        ("--final-context-ms", "final_context_ms"),
    ]

    def test_ranges_and_defaults_are_the_tables(self):
        """A value just past a setting's range is refused with the range the
        library's table gives, and --help shows that range and default."""
        if ARGS.sanitized:
            self.skipTest("a sanitizer build's library cannot be loaded into the interpreter")
        table = library_settings()
        helps = help_entries(run(["--help"]).stdout)
        for option, name in self.TABLE_OPTIONS:
            with self.subTest(option):
                s = table[name]
                if s["type"] == "bool":
                    value, expected = "2", "0 or 1"
                else:
                    shown = "%d" if s["type"] == "int" else "%g"
                    value = shown % s["max"] + ("1" if s["type"] == "int" else ".5")
                    expected = "%s from %s to %s" % (
                        "an integer" if s["type"] == "int" else "a number",
                        shown % s["min"], shown % s["max"])
                    self.assertIn("%s..%s" % (shown % s["min"], shown % s["max"]),
                                  helps[option])
                self.assertIn("default %s)" % s["default"], helps[option])
                r = run(["--model", model(), option, value, self.clip])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr, "tarnovox-stream: invalid value '%s' for %s: "
                                 "expected %s\n" % (value, option, expected))

    def test_help_and_version(self):
        r = run(["--help"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("Usage: tarnovox-stream"), r.stdout[:80])
        for option in re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", r.stdout, re.M):
            if option in ("--help", "--version"):
                continue
            with self.subTest(option):
                # Every listed option is known: a bad value is reported as
                # such, never as an unknown option.
                bad = run([option, "", "x"])
                self.assertNotIn("unknown option", bad.stderr)
        r = run(["--version"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "tarnovox-stream %s (libtarnovox %s)\n"
                         % (ARGS.version, ARGS.version))


def play_into_fifo(fifo, samples, p, interrupt_after_s, piece=6400):
    """Writes samples into the FIFO on a real-time clock, 100 ms (of 32-bit
    samples at 16 kHz) a piece, then silence; sends SIGINT once
    interrupt_after_s of audio has gone, and
    goes on with silence until the program closes its end, so that the
    capture never runs dry while the program stops."""
    while True:  # the program opens its end while it starts
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or p.poll() is not None:
                return
            time.sleep(0.01)
    os.set_blocking(fd, True)
    begin, n, interrupt_at = time.monotonic(), 0, round(interrupt_after_s * 10)
    try:
        while p.poll() is None:
            os.write(fd, samples[n * piece:(n + 1) * piece] or bytes(piece))
            n += 1
            if n == interrupt_at:
                p.send_signal(signal.SIGINT)
            time.sleep(max(0.0, begin + n * 0.1 - time.monotonic()))
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


class Microphone(Scratch):
    """SDL's disk driver stands in for a sound card: its capture device
    reads raw 32-bit float samples at the rate asked for (16 kHz mono) from
    the file SDL_DISKAUDIOFILEIN names. Here that is a FIFO which the test
    fills on a real-time clock, as a microphone would (a plain file is read
    a little slower than real time); with no delay of the driver's own, the
    writer alone sets the pace."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fifo = os.path.join(cls.tmp, "microphone")
        os.mkfifo(cls.fifo)
        cls.env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILEIN=cls.fifo,
                       SDL_DISKAUDIODELAY="0")
        cls.samples = subprocess.run(
            ["sox", cls.clip, "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000",
             "-c", "1", "-"], check=True, capture_output=True).stdout

    def test_speech_into_the_microphone_as_from_a_file(self):
        """The clip, then a second of silence and Ctrl-C: the live line and
        the final as on a terminal for the file, at the times that the file
        gives, and the exit status of an interrupt. The device is the one
        --list-devices names."""
        listed = run(["--list-devices"], env=self.env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        device = listed.stdout.splitlines()[0]
        reference = finals(json_lines(run(["--model", model(), "--fast", "--json",
                                           self.clip]).stdout))
        player = []

        def play(p):
            player.append(threading.Thread(target=play_into_fifo,
                                           args=(self.fifo, self.samples, p, 4.0)))
            player[0].start()

        code, out, err = run_on_terminals(["--model", model(), "--mic", device],
                                          stdout_tty=True, stderr_tty=False, env=self.env,
                                          started=play, timeout=60)
        player[0].join(timeout=10)
        self.assertEqual(code, 130, err)
        lines = check_live_then_finals(self, out)
        clock = lambda g: (int(g[0]) * 60 + int(g[1])) * 1000 + int(g[2]) * 10
        self.assertLess(abs(clock(lines[0].groups()[0:3]) - reference[0]["t0_ms"]), 200)
        self.assertLess(abs(clock(lines[-1].groups()[3:6]) - reference[-1]["t1_ms"]), 200)


class Install(Scratch):
    """The program as installed with cmake --install and its models with
    scripts/fetch-models.sh --install, and where a model named by its file
    name is looked for."""

    def environment(self, **values):
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOME", "XDG_DATA_HOME", "TARNOVOX_MODEL_DIR")}
        env.update(values)
        return env

    def test_installed_program_transcribes_with_a_model_name(self):
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", ARGS.build_dir, "--prefix", prefix],
                       check=True, capture_output=True)
        subprocess.run(["bash", os.path.join(ARGS.source_dir, "scripts", "fetch-models.sh"),
                        "--install", prefix], check=True, capture_output=True)
        program = os.path.join(prefix, "bin", "tarnovox-stream")
        env = self.environment(HOME=self.path("nobody"))
        loaded = subprocess.run([program], env=dict(env, LD_TRACE_LOADED_OBJECTS="1"),
                                capture_output=True, text=True).stdout
        library = re.search(r"libtarnovox\.so\.1 => (\S+)", loaded)
        self.assertIsNotNone(library, loaded)
        self.assertEqual(os.path.realpath(library.group(1)),
                         os.path.realpath(os.path.join(prefix, "lib", "libtarnovox.so.1")))
        listing = subprocess.run([program, "--list-models"], env=env, capture_output=True,
                                 text=True, timeout=30)
        self.assertEqual(listing.stdout.splitlines()[-1], "model: " + os.path.join(
            prefix, "share", "tarnovox", "models", MODEL_FILE))
        r = subprocess.run([program, "--model", MODEL_FILE, "--fast", "--text",
                            audio("jfk.wav")], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSaid(r.stdout, "fellow americans", "ask what you can do for your country")

    def test_installed_default_for_another_language_is_fetched_with_the_tool_beside_it(self):
        """An installed tree with no model at all: the English-only default
        gives way to the multilingual model of its size for French, which
        --download fetches with the tarnovox-models installed beside the
        library (a stand-in here that copies the model in, and PATH has
        none); the missing Silero model is a note with its command, once.
        A model the user chose is kept, and refused for French."""
        prefix = self.path("prefix-bare")
        subprocess.run(["cmake", "--install", ARGS.build_dir, "--prefix", prefix],
                       check=True, capture_output=True)
        folder, calls = self.path("fetched"), self.path("fetch-calls")
        os.makedirs(folder, exist_ok=True)
        tool = os.path.join(prefix, "bin", "tarnovox-models")
        os.remove(tool)
        with open(tool, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\n'
                    '[ "$1 $2" = "get tiny-q8_0" ] && cp "%s" "%s/ggml-tiny-q8_0.bin"\n'
                    % (calls, model(), folder))
        os.chmod(tool, 0o755)
        program = os.path.join(prefix, "bin", "tarnovox-stream")
        env = self.environment(HOME=self.path("nobody"), TARNOVOX_MODEL_DIR=folder,
                               PATH="/usr/bin:/bin")
        env.pop("TARNOVOX_MODEL", None)
        env.pop("TARNOVOX_LANGUAGE", None)

        def stream(*options):
            return subprocess.run([program, "--fast", "--text", *options, audio("jfk.wav")],
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=120)

        chosen = ("tarnovox-stream: note: the default model tiny.en-q8_0 hears English only: "
                  "language fr takes tiny-q8_0")
        r = stream("-l", "fr")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.startswith(
            "tarnovox-stream: the default model tiny.en-q8_0 hears English only: language fr "
            "takes tiny-q8_0; cannot find model 'tiny-q8_0' (tarnovox-models get tiny-q8_0 "
            "fetches it) in " + folder), r.stderr)
        self.assertFalse(os.path.exists(calls))
        r = stream("-l", "fr", "--download")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(calls) as f:
            self.assertEqual(f.read(), "get tiny-q8_0\n")
        lines = r.stderr.splitlines()
        self.assertEqual(lines.count(chosen), 1, r.stderr)
        silero = [l for l in lines if "energy gate" in l]
        self.assertEqual(len(silero), 1, r.stderr)
        self.assertRegex(silero[0], r"^tarnovox-stream: note: VAD model \S+ not used \(not "
                                    r"installed: tarnovox-models get silero-v6\.2\.0 fetches "
                                    r"it\); the energy gate serves$")
        self.assertTrue(r.stdout.strip(), "no text")
        # English on the default: no note, and the default is what is missing
        r = stream("-l", "en")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("hears English only", r.stderr)
        self.assertIn("'ggml-tiny.en-q8_0.bin' (tarnovox-models get tiny.en-q8_0 fetches it)",
                      r.stderr)
        # a model chosen, by option or variable, is kept and refused for French
        shutil.copy(model().replace(MODEL_FILE, "ggml-tiny.en-q5_1.bin"), folder)
        for options, variable in ((["-m", "Tiny.EN-q5_1"], None), ([], "tiny.en-q5_1")):
            with self.subTest(options=options, variable=variable):
                run_env = dict(env, **({"TARNOVOX_MODEL": variable} if variable else {}))
                r = subprocess.run([program, "--fast", "-l", "fr", *options, audio("jfk.wav")],
                                   env=run_env, stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=120)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("the model hears English only: language fr needs a multilingual "
                              "model", r.stderr)
                self.assertNotIn("takes tiny", r.stderr)
        with open(calls) as f:
            self.assertEqual(f.read(), "get tiny-q8_0\n")

    def test_model_lookup_order(self):
        xdg, home = self.path("xdg"), self.path("home")
        xdg_models = os.path.join(xdg, "tarnovox", "models")
        home_models = os.path.join(home, ".local", "share", "tarnovox", "models")
        for folder, names in ((xdg_models, [MODEL_FILE, "other.bin"]),
                              (home_models, [MODEL_FILE, "home-only.bin"])):
            os.makedirs(folder, exist_ok=True)
            for name in names:
                if not os.path.lexists(os.path.join(folder, name)):
                    os.symlink(model(), os.path.join(folder, name))
        installed = os.path.join(ARGS.data_dir, "tarnovox", "models")

        def later(name):  # in the installed data folder, else the source tree
            there = os.path.join(installed, name)
            return there if os.path.isfile(there) else os.path.join(ARGS.model_dir, name)

        vad = "ggml-silero-v6.2.0.bin"
        both = {"XDG_DATA_HOME": xdg, "HOME": home}
        cases = [  # environment, options, what the last line says
            (both, [], os.path.join(xdg_models, MODEL_FILE)),
            ({"HOME": home}, [], os.path.join(home_models, MODEL_FILE)),
            # a relative XDG_DATA_HOME is to be ignored
            ({"HOME": home, "XDG_DATA_HOME": "relative"}, [],
             os.path.join(home_models, MODEL_FILE)),
            ({"HOME": home}, ["--model", "home-only.bin"],
             os.path.join(home_models, "home-only.bin")),
            # XDG_DATA_HOME replaces ~/.local/share: the home folder is not
            # searched, and every folder that is gets named
            (both, ["--model", "home-only.bin"],
             not_found("'home-only.bin'", [xdg_models, installed, ARGS.model_dir])),
            ({"HOME": home, "TARNOVOX_MODEL": "home-only.bin"}, [],
             os.path.join(home_models, "home-only.bin")),
            (dict(both, TARNOVOX_MODEL=model()), [], model()),
            (dict(both, TARNOVOX_MODEL="home-only.bin"), ["--model", "other.bin"],
             os.path.join(xdg_models, "other.bin")),
            (both, ["--model", "./" + MODEL_FILE], "./" + MODEL_FILE),
            # a name without ggml- and .bin, and a folder chosen by variable
            # that comes before the user's
            (both, ["--model", MODEL_FILE[5:-4]], os.path.join(xdg_models, MODEL_FILE)),
            ({"HOME": home, "TARNOVOX_MODEL_DIR": xdg_models}, ["--model", "other.bin"],
             os.path.join(xdg_models, "other.bin")),
            ({"HOME": home, "TARNOVOX_MODEL_DIR": xdg_models}, ["--model", "base.en"],
             not_found("'base.en' (tarnovox-models get base.en fetches it)",
                       [xdg_models, home_models, installed, ARGS.model_dir])),
            (both, ["--model", vad], later(vad)),
            ({"HOME": self.path("nobody")}, [], later(MODEL_FILE)),
            # no name given anywhere: the default model where a folder holds
            # it, else the command that fetches it
            ({"HOME": home, "TARNOVOX_MODEL": ""}, [],
             next((os.path.join(f, "ggml-tiny.en-q8_0.bin") for f in
                   (home_models, installed, ARGS.model_dir)
                   if os.path.isfile(os.path.join(f, "ggml-tiny.en-q8_0.bin"))),
                  not_found("'ggml-tiny.en-q8_0.bin' (tarnovox-models get tiny.en-q8_0 "
                            "fetches it)", [home_models, installed, ARGS.model_dir]))),
        ]
        for env, options, picked in cases:
            with self.subTest(env=env, options=options):
                r = run(["--list-models"] + options, env=self.environment(**env))
                self.assertEqual(r.returncode, 0, r.stderr)
                if isinstance(picked, str):
                    self.assertEqual(r.stdout.splitlines()[-1], "model: " + picked)
                else:
                    self.assertRegex(r.stdout.splitlines()[-1], "^model: none: " + picked.pattern)
        listing = run(["--list-models"], env=self.environment(**both)).stdout
        self.assertIn("%s:\n  %s\n  other.bin\n" % (xdg_models, MODEL_FILE), listing)


GROUPS = {"transcribe": Transcribe, "words": Detail, "inputs": Inputs, "pacing": Pacing,
          "terminal": Terminal, "interrupt": Interrupt, "errors": Errors,
          "microphone": Microphone, "install": Install}


def missing_assets():
    needed = [model(), audio("jfk.wav")]
    missing = [p for p in needed if not os.path.isfile(p)]
    if not shutil.which("sox"):
        missing.append("sox (the sox package)")
    if not shutil.which("espeak-ng"):
        missing.append("espeak-ng (the espeak-ng package)")
    return missing


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(GROUPS))
    parser.add_argument("--program", required=True)
    parser.add_argument("--model-dir", required=True)
    parser.add_argument("--audio-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--build-dir", help="the build tree, for the install test")
    parser.add_argument("--source-dir", help="the source tree, for its scripts")
    parser.add_argument("--data-dir", help="the data folder the build is configured for")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program and library are a sanitizer build")
    parser.add_argument("--failing-windows",
                        help="the library to preload for decodes that fail (not built "
                             "with a sanitizer)")
    ARGS = parser.parse_args()
    # some cases run in a folder of their own
    for name in ("program", "model_dir", "audio_dir", "build_dir", "source_dir",
                 "failing_windows"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    missing = missing_assets()
    if missing:
        if os.environ.get("CI") == "true":
            print("FAIL: missing %s" % ", ".join(missing))
            return 1
        print("SKIP: missing %s (scripts/fetch-models.sh fetches the models)"
              % ", ".join(missing))
        return SKIP
    # Every run decodes on two threads and in English, as on a small machine.
    os.environ.update(TARNOVOX_THREADS="2", TARNOVOX_LANGUAGE="en")
    for name in ("TARNOVOX_MODEL", "TARNOVOX_VAD", "TARNOVOX_GATE", "TARNOVOX_VAD_MODEL",
                 "SDL_AUDIODRIVER",
                 "SDL_DISKAUDIOFILEIN", "SDL_DISKAUDIODELAY"):
        os.environ.pop(name, None)
    # Runs without --model take the small test model, not the default,
    # which the suite does not fetch; the lookup tests set their own.
    os.environ["TARNOVOX_MODEL"] = MODEL_FILE
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

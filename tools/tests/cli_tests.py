#!/usr/bin/env python3
"""Tests of tarnovox-stream as a user runs it, one group of cases a run:

    cli_tests.py GROUP --program PATH --model-dir DIR --audio-dir DIR --version V

A group whose model or recordings are missing is skipped (exit 77), or fails
when CI is "true". Raw input and derived recordings are made with sox.
"""
import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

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
    subprocess.run(["sox"] + list(args), check=True, capture_output=True)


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


def final_lines(stdout):
    out = []
    for line in stdout.splitlines():
        m = FINAL_LINE.match(line)
        if not m:
            raise AssertionError("not a final line: %r" % line)
        out.append(m.group(7))
    return out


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

    def test_stats_are_those_of_the_last_document(self):
        stats = dict(re.findall(r"^  (\w+) +(\S+)$", self.result.stderr, re.M))
        self.assertEqual(int(stats["final_segments"]), len(self.finals))
        self.assertEqual(int(stats["next_id"]), self.docs[-1]["stats"]["next_id"])

    def test_streams_start_with_the_host_defaults(self):
        stats = self.docs[-1]["stats"]
        self.assertEqual(stats["max_utterance_ms"], 10000)
        self.assertEqual(stats["endpoint_ms"], 300)

    def test_options_and_environment_override_the_host_defaults(self):
        cases = [(["--max-utterance-ms", "4000", "--endpoint-ms", "0"], {}, 4000, 0),
                 (["--length-ms", "6000"], {}, 6000, 300),
                 ([], {"TARNOVOX_MAX_UTTERANCE_MS": "3000", "TARNOVOX_ENDPOINT_MS": "200"},
                  3000, 200)]
        for args, env, utterance_ms, endpoint_ms in cases:
            r = run(["--model", model(), "--fast", "--json"] + args + [self.clip],
                    env=dict(os.environ, **env))
            self.assertEqual(r.returncode, 0, r.stderr)
            stats = json_lines(r.stdout)[-1]["stats"]
            self.assertEqual((stats["max_utterance_ms"], stats["endpoint_ms"]),
                             (utterance_ms, endpoint_ms), args + list(env))

    def cues(self, path, mark, numbered):
        with open(path, encoding="utf-8") as f:
            content = f.read()
        if not numbered:
            self.assertTrue(content.startswith("WEBVTT\n\n"), content[:40])
            content = content[len("WEBVTT\n\n"):]
        self.assertTrue(content.endswith("\n\n"), content[-40:])
        stamp = r"(\d\d):(\d\d):(\d\d)%s(\d\d\d)" % re.escape(mark)
        timing = re.compile(r"^%s --> %s$" % (stamp, stamp))
        cues = []
        for n, block in enumerate(content[:-2].split("\n\n"), 1):
            lines = block.split("\n")
            if numbered:
                self.assertEqual(lines.pop(0), str(n))
            m = timing.match(lines[0])
            self.assertIsNotNone(m, lines[0])
            g = [int(x) for x in m.groups()]
            t0 = ((g[0] * 60 + g[1]) * 60 + g[2]) * 1000 + g[3]
            t1 = ((g[4] * 60 + g[5]) * 60 + g[6]) * 1000 + g[7]
            self.assertEqual(len(lines), 2, block)
            cues.append((t0, t1, lines[1]))
        return cues

    def check_cues(self, cues):
        self.assertEqual(cues, [(s["t0_ms"], s["t1_ms"], s["text"].strip())
                                for s in self.finals])
        for (a0, a1, _), (b0, _, _) in zip(cues, cues[1:]):
            self.assertLess(a0, b0)
            self.assertLessEqual(a1, b0)
        for t0, t1, _ in cues:
            self.assertLessEqual(t0, t1)

    def test_srt_holds_the_finals(self):
        self.check_cues(self.cues(self.srt, ",", numbered=True))

    def test_vtt_holds_the_finals(self):
        self.check_cues(self.cues(self.vtt, ".", numbered=False))


class Inputs(Scratch):
    """Raw standard input in both sample formats, and files of other formats,
    rates and channel counts. The result times must match those of the
    16 kHz raw run, which they would not if a rate were ignored (the speech
    would come twice as fast, or nearly three times as slow)."""

    CASES = [  # name, sox output format and encoding, options (None: a file)
        ("s16le 16000", ["-t", "raw", "-e", "signed", "-b", "16", "-r", "16000"], []),
        ("f32le 16000", ["-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000"],
         ["--format", "f32le"]),
        ("s16le 8000", ["-t", "raw", "-e", "signed", "-b", "16", "-r", "8000"],
         ["--rate", "8000"]),
        ("f32le 44100", ["-t", "raw", "-e", "floating-point", "-b", "32", "-r", "44100"],
         ["--format", "f32le", "--rate", "44100"]),
        ("flac stereo 44100", ["-t", "flac", "-r", "44100", "-c", "2"], None),
        ("ogg 48000", ["-t", "ogg", "-r", "48000"], None),
    ]

    def transcribe(self, name, sox_output, options):
        if options is None:
            path = self.path(name.replace(" ", "-") + "." + sox_output[1])
            sox(self.clip, *sox_output, path)
            r = run(["--model", model(), "--fast", "--json", path])
            self.assertEqual(r.returncode, 0, r.stderr)
            return finals(json_lines(r.stdout))
        raw = subprocess.run(["sox", self.clip, "-c", "1"] + sox_output + ["-"],
                             check=True, capture_output=True).stdout
        r = subprocess.run([ARGS.program, "--model", model(), "--json"] + options + ["-"],
                           input=raw, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return finals(json_lines(r.stdout.decode()))

    def test_formats_and_rates(self):
        reference = None
        for name, sox_output, options in self.CASES:
            with self.subTest(name):
                segs = self.transcribe(name, sox_output, options)
                self.assertSaid(" ".join(s["text"] for s in segs), "fellow americans")
                end = segs[-1]["t1_ms"]
                if reference is None:
                    reference = end
                self.assertLess(abs(end - reference), 400, (end, reference))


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
        r = run(["--model", model(), "--fast", "--json", long_file])
        self.assertEqual(r.returncode, 0, r.stderr)
        segs = finals(json_lines(r.stdout))
        said = [s for s in segs if "fellow americans" in words(s["text"])]
        self.assertEqual(len(said), 2, [s["text"] for s in segs])
        self.assertLess(said[0]["t0_ms"], 3000)
        self.assertGreater(said[1]["t0_ms"], 33000)


def run_on_terminals(args, stdout_tty, stderr_tty, timeout=120):
    """Runs the program with stdout and/or stderr on pseudo-terminals of
    their own; returns (code, stdout bytes, stderr bytes)."""
    fds, readers, keep = {}, {}, []
    for name, tty in (("stdout", stdout_tty), ("stderr", stderr_tty)):
        if tty:
            master, slave = pty.openpty()
            fds[name], readers[master] = slave, name
            keep.append(slave)
        else:
            fds[name] = subprocess.PIPE
    p = subprocess.Popen([ARGS.program] + args, stdin=subprocess.DEVNULL, **fds)
    for fd in keep:
        os.close(fd)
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


class Terminal(Scratch):
    CLEAR = b"\r\x1b[K"

    def test_live_line_redrawn_then_finals(self):
        # at real-time pace: fed faster, the library leaves out live decodes
        code, out, _ = run_on_terminals(["--model", model(), self.clip],
                                        stdout_tty=True, stderr_tty=False)
        self.assertEqual(code, 0)
        pieces = [p for p in out.split(self.CLEAR) if p]
        live = [p for p in pieces if not p.startswith(b"[")]
        final = [p for p in pieces if p.startswith(b"[")]
        self.assertTrue(live, out)
        self.assertTrue(all(b"\n" not in p for p in live), live)
        self.assertSaid(b" ".join(final).decode(), "fellow americans")
        self.assertTrue(FINAL_LINE.match(final[-1].decode().rstrip("\r\n")), final[-1])
        self.assertTrue(out.endswith(b"\n") or out.endswith(self.CLEAR), out[-60:])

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

    CASES = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]

    def test_signal_flushes_the_open_utterance(self):
        for sig, status in self.CASES:
            with self.subTest(sig.name):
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
    and nothing on stdout."""

    def cases(self):
        not_audio = self.path("notes.txt")
        not_model = self.path("not-a-model.bin")
        for name in (not_audio, not_model):
            with open(name, "w") as f:
                f.write("plain text\n")
        clip, m = self.clip, model()
        bad_values = [  # option, value: non-numeric, out of range, unknown name
            ("--step-ms", "abc"), ("--step-ms", "10"), ("--length-ms", "99999"),
            ("--max-utterance-ms", "999"), ("--threads", "2x"), ("--threads", "0"),
            ("--max-tokens", "-1"), ("--vad-threshold", "1.5"),
            ("--energy-threshold", "nan"), ("--vad-pad-ms", "2001"), ("--vad", "webrtc"),
            ("--language", "e1"), ("--format", "s24le"), ("--rate", "fast"),
        ]
        return [
            (["--model", m, option, value, "-"], 2,
             r"invalid value '%s' for %s: expected " % (re.escape(value), option))
            for option, value in bad_values
        ] + [  # options, status, message pattern
            (["--model", "/nonexistent/model.bin", clip], 1,
             r"cannot open model '/nonexistent/model\.bin': No such file"),
            (["--model", self.tmp, clip], 1, r"cannot open model .*: Is a directory"),
            (["--model", not_model, clip], 1,
             r"cannot start the stream: failed to load whisper model"),
            (["--model", m, "/nonexistent/audio.wav"], 1,
             r"cannot read audio '/nonexistent/audio\.wav': No such file"),
            (["--model", m, not_audio], 1, r"cannot read audio '.*notes\.txt': "),
            (["--model", m, "--srt", "/nonexistent/dir/out.srt", clip], 1,
             r"cannot write subtitles '/nonexistent/dir/out\.srt'"),
            (["--model", m, "--vad-model", "/nonexistent/vad.bin", clip], 1,
             r"cannot open VAD model '/nonexistent/vad\.bin'"),
            (["--model", m, "--rate", "8000", clip], 2,
             r"--format and --rate describe raw standard input \(-\), not a file"),
            (["--model", m, "--bogus", clip], 2, r"unknown option '--bogus'"),
            (["--model", m, "-x", clip], 2, r"unknown option '-x'"),
            (["--model", m, "--fast=yes", clip], 2, r"option '--fast=yes' takes no value"),
            (["--model", m, clip, "--srt"], 2, r"option '--srt' needs a value"),
            (["--model", m], 2, r"no input given"),
            (["--model", m, clip, clip], 2, r"one input at a time"),
        ]

    def test_each_error_is_one_line(self):
        for options, status, pattern in self.cases():
            with self.subTest(" ".join(options)):
                r = run(options, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, r"^tarnovox-stream: " + pattern + r".*\n\Z")

    def test_errors_found_by_the_library(self):
        """Known only once a model is loaded: whisper.cpp may print its own
        lines before ours, which comes last."""
        env = dict(os.environ, TARNOVOX_VAD_MODEL="/nonexistent/vad.bin")
        cases = [
            (["--model", model(), "--vad", "silero", self.clip], env,
             r"the Silero VAD model '/nonexistent/vad\.bin' could not be loaded"),
            (["--model", model(), "--vad", "off", "--language", "xx", self.clip], None,
             r"unknown language code: xx"),
        ]
        for options, environment, pattern in cases:
            with self.subTest(" ".join(options)):
                r = run(options, timeout=60, env=environment)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                last = r.stderr.rstrip("\n").split("\n")[-1]
                self.assertRegex(last, r"^tarnovox-stream: " + pattern)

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


GROUPS = {"transcribe": Transcribe, "inputs": Inputs, "pacing": Pacing,
          "terminal": Terminal, "interrupt": Interrupt, "errors": Errors}


def missing_assets():
    needed = [model(), audio("jfk.wav")]
    missing = [p for p in needed if not os.path.isfile(p)]
    if not shutil.which("sox"):
        missing.append("sox (the sox package)")
    return missing


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(GROUPS))
    parser.add_argument("--program", required=True)
    parser.add_argument("--model-dir", required=True)
    parser.add_argument("--audio-dir", required=True)
    parser.add_argument("--version", required=True)
    ARGS = parser.parse_args()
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
    for name in ("TARNOVOX_MODEL", "TARNOVOX_VAD", "TARNOVOX_VAD_MODEL"):
        os.environ.pop(name, None)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

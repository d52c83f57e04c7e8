"""A Model shared by streams: streams in threads on one model, each with its
own recording and settings; a model closed before its streams; failed
loads and the Silero gate."""

import array
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

import support
import tarnovox

ARGUMENT, MODEL, VAD = tarnovox.ErrorCode.ARGUMENT, tarnovox.ErrorCode.MODEL, tarnovox.ErrorCode.VAD
RIVER = "The river was frozen, and the children skated to the old mill every morning."


def play(stream, samples, chunk=1600, backlog_ms=8000):
    """Writes samples in 100 ms chunks, as fast as the stream keeps up,
    reading in between; closes the stream. Returns every result and the
    stats of the last read before the close (a stopped stream has given its
    audio and gate back, and its stats say so)."""
    results = []
    for i in range(0, len(samples), chunk):
        while i // 16 - stream.stats.get("processed_ms", 0) > backlog_ms:
            time.sleep(0.02)
            results += stream.read()
        stream.write(samples[i:i + chunk])
        results += stream.read()
    stats = stream.stats
    stream.close()
    return results + stream.read(), stats


class SharedModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = support.model()
        cls.silero = support.model(support.SILERO)
        cls.jfk = support.floats(support.pcm16(support.audio()))
        wikipedia = support.pcm16(support.audio(support.WIKIPEDIA))
        cls.wikipedia = support.floats(wikipedia[:2 * 15 * support.RATE])
        with tempfile.TemporaryDirectory() as tmp:
            cls.river = support.floats(support.pcm16(support.speech(RIVER, os.path.join(tmp, "river.wav"))))

    def test_streams_in_threads_on_one_model_get_their_own_words_and_settings(self):
        # (samples, settings, phrases it must hold, words only the others hold)
        runs = {
            "jfk": (self.jfk, {"language": "en", "gate": "silero"},
                    support.JFK_PHRASES, ("river", "wikipedia")),
            "river": (self.river, {"language": "en", "gate": "energy", "endpoint_ms": 0},
                      ("the river was frozen", "every morning"), ("country", "wikipedia")),
            "wikipedia": (self.wikipedia, {"language": "auto", "gate": "off"},
                          ("prevents you from improving or maintaining wikipedia",),
                          ("country", "river")),
        }
        out, errors = {}, []
        start = threading.Barrier(len(runs))

        def run(name, samples, settings):
            try:
                stream = model.stream(**settings)
                start.wait()
                results, stats = play(stream, samples)
                out[name] = (stream, stats, support.final_words(results))
            except BaseException as exc:
                errors.append((name, exc))

        with tarnovox.Model(self.path, self.silero, decode_slots=2) as model:
            threads = [threading.Thread(target=run, args=(name, samples, settings))
                       for name, (samples, settings, _, _) in runs.items()]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(errors, [])
        for name, (samples, settings, phrases, foreign) in runs.items():
            with self.subTest(name):
                stream, stats, text = out[name]
                for phrase in phrases:
                    self.assertIn(phrase, text)
                for word in foreign:
                    self.assertNotIn(word, text)
                self.assertEqual(stats["audio_ms"], len(samples) // 16)
                self.assertEqual(stats["gate"], settings["gate"])
                self.assertEqual(stats["lost_samples"], 0)
                for setting, value in settings.items():
                    self.assertEqual(stream.settings[setting], str(value))

    def test_streams_outlive_the_model_closed_before_them(self):
        half = len(self.jfk) // 2
        with tarnovox.Model(self.path, self.silero) as model:
            early = model.stream(language="en")
            early.write(self.jfk[:half])
            late = model.stream(language="en", gate="energy")
        self.assertTrue(model.closed)
        model.close()
        with self.assertRaises(tarnovox.ArgumentError) as caught:
            model.stream()
        self.assertEqual(caught.exception.code, ARGUMENT)
        self.assertIn("closed", str(caught.exception))
        del model  # and the Python object gone as well
        # Both decode after the model's holder let go, with the weights the
        # streams still hold.
        early.write(self.jfk[half:])
        for results, _ in (play(early, []), play(late, self.jfk)):
            text = support.final_words(results)
            for phrase in support.JFK_PHRASES:
                self.assertIn(phrase, text)

    def test_streams_created_while_the_model_is_closed_either_start_or_are_refused(self):
        model = tarnovox.Model(self.path, vad_model="")
        created, refused, errors = [], [], []
        go = threading.Event()

        def create():
            go.wait()
            for _ in range(20):
                try:
                    created.append(model.stream(gate="off"))
                except tarnovox.ArgumentError as exc:
                    refused.append(exc.code)
                    return
                except BaseException as exc:
                    errors.append(exc)
                    return

        threads = [threading.Thread(target=create) for _ in range(4)]
        for thread in threads:
            thread.start()
        go.set()
        while not created:
            time.sleep(0.001)
        model.close()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertTrue(all(code == ARGUMENT for code in refused), refused)
        # Every stream that started runs on the weights it holds.
        for stream in created:
            self.assertEqual(stream.write(self.jfk[:1600]), 1600)
            stream.read()
            self.assertEqual(stream.stats["audio_ms"], 100)
            stream.close()


class Loading(unittest.TestCase):
    def test_failed_loads_carry_the_library_code(self):
        path = support.model()
        with tempfile.TemporaryDirectory() as tmp:
            text_file = os.path.join(tmp, "notes.bin")
            with open(text_file, "w") as f:
                f.write("not a model\n" * 100)
            cases = [
                (("/nonexistent/ggml-model.bin",), {}, tarnovox.Error, MODEL,
                 "failed to load whisper model: /nonexistent/ggml-model.bin"),
                ((text_file,), {}, tarnovox.Error, MODEL, "not a ggml model file"),
                ((tmp,), {}, tarnovox.Error, MODEL, "not a regular file"),
                (("",), {}, tarnovox.ArgumentError, ARGUMENT, "path"),
                ((path,), {"threads_per_decode": -1}, tarnovox.ArgumentError, ARGUMENT,
                 "threads_per_decode"),
                ((path,), {"decode_slots": 2**31}, tarnovox.ArgumentError, ARGUMENT,
                 "decode_slots"),
            ]
            for arguments, keywords, error, code, fragment in cases:
                with self.subTest(arguments=arguments, **keywords):
                    with self.assertRaises(tarnovox.Error) as caught:
                        tarnovox.Model(*arguments, **keywords)
                    self.assertIs(type(caught.exception), error)
                    self.assertEqual(caught.exception.code, code)
                    self.assertIn(fragment, str(caught.exception))

    def test_a_model_by_name_from_the_folders_and_fetched_when_asked(self):
        # The library as installed (PREFIX/lib) with a stand-in for the
        # tarnovox-models beside it (PREFIX/bin) that copies the model in,
        # so that the download path runs without the network; its own
        # process, as the loaded library is the build tree's.
        path = support.model()
        with tempfile.TemporaryDirectory() as tmp:
            folder, prefix = os.path.join(tmp, "models"), os.path.join(tmp, "prefix")
            for d in (folder, os.path.join(prefix, "lib"), os.path.join(prefix, "bin")):
                os.makedirs(d)
            built = os.path.realpath(tarnovox._library.library()._name)
            lib = os.path.join(prefix, "lib", "libtarnovox.so.1")
            shutil.copy(built, lib)
            calls = os.path.join(tmp, "calls")
            tool = os.path.join(prefix, "bin", "tarnovox-models")
            with open(tool, "w") as f:
                f.write('#!/bin/sh\necho "$@" >> "%s"\n'
                        '[ "$1 $2" = "get tiny-q5_1" ] && cp "%s" "%s/ggml-tiny-q5_1.bin"\n'
                        % (calls, path, folder))
            os.chmod(tool, 0o755)
            script = textwrap.dedent("""
                import json, os, sys
                import tarnovox
                said = []
                for name, download in json.loads(sys.argv[1]):
                    try:
                        with tarnovox.Model(name, download=download):
                            said.append("loaded")
                    except tarnovox.Error as exc:
                        said.append(f"{exc.code}: {exc}")
                print(json.dumps(said))
            """)
            cases = [  # name, download, what happens, the calls made after it
                ("Tiny-Q5_1", False,
                 f"{MODEL}: cannot find model 'Tiny-Q5_1' (tarnovox-models get tiny-q5_1 "
                 f"fetches it) in {folder}", ""),
                ("ggml-TINY-q5_1.bin", True, "loaded", "get tiny-q5_1\n"),
                # installed now: found in any case, without a fetch
                ("tiny-q5_1", True, "loaded", "get tiny-q5_1\n"),
                ("TINY-Q5_1", True, "loaded", "get tiny-q5_1\n"),
                # no model of that name: the names meant, and nothing run
                ("tiny-q5", True, f"{MODEL}: unknown model 'tiny-q5' (did you mean tiny-q5_1?)",
                 "get tiny-q5_1\n"),
                ("..", True, f"{MODEL}: cannot find model '..' in {folder}", "get tiny-q5_1\n"),
                ("tiny q8", True, f"{MODEL}: unknown model 'tiny q8' (did you mean tiny-q8_0?)",
                 "get tiny-q5_1\n"),
                ("base-q5_1", True, f"{MODEL}: could not fetch model 'base-q5_1' "
                 "(tarnovox-models get base-q5_1 exited with 1)",
                 "get tiny-q5_1\nget base-q5_1\n"),
                # a path is never fetched
                (os.path.join(tmp, "tiny-q8_0"), True, f"{MODEL}: ",
                 "get tiny-q5_1\nget base-q5_1\n"),
            ]
            env = dict(os.environ, TARNOVOX_LIBRARY=lib, TARNOVOX_MODEL_DIR=folder,
                       HOME=os.path.join(tmp, "home"), PATH="/usr/bin:/bin",
                       PYTHONPATH=str(support.REPO / "python"))
            for name, download, said, called in cases:
                with self.subTest(name=name, download=download):
                    run = subprocess.run([sys.executable, "-c", script,
                                          json.dumps([[name, download]])],
                                         env=env, capture_output=True, text=True, timeout=120)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertTrue(json.loads(run.stdout)[0].startswith(said),
                                    (run.stdout, said))
                    with contextlib.suppress(FileNotFoundError), open(calls) as f:
                        self.assertEqual(f.read(), called)
                    if not called:
                        self.assertFalse(os.path.exists(calls))  # no download unless asked
            # Without one beside the library, the first on PATH; without
            # either, the failure says what could not be run.
            os.remove(tool)
            on_path = os.path.join(tmp, "on-path")
            os.makedirs(on_path)
            with open(os.path.join(on_path, "tarnovox-models"), "w") as f:
                f.write('#!/bin/sh\necho "on PATH: $@" >> "%s"\nexit 1\n' % calls)
            os.chmod(os.path.join(on_path, "tarnovox-models"), 0o755)
            for path_value, said, called in (
                    (on_path + ":/usr/bin:/bin", f"{MODEL}: could not fetch model 'small-q5_1'",
                     "on PATH: get small-q5_1\n"),
                    ("/usr/bin:/bin", f"{MODEL}: could not run tarnovox-models to fetch model "
                                      "'small-q5_1'", "on PATH: get small-q5_1\n")):
                with self.subTest(PATH=path_value):
                    run = subprocess.run([sys.executable, "-c", script,
                                          json.dumps([["small-q5_1", True]])],
                                         env=dict(env, PATH=path_value), capture_output=True,
                                         text=True, timeout=120)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertTrue(json.loads(run.stdout)[0].startswith(said),
                                    (run.stdout, said))
                    with open(calls) as f:
                        self.assertTrue(f.read().endswith("get base-q5_1\n" + called))

    def test_the_silero_gate_needs_a_usable_silero_model(self):
        path = support.model()
        for vad_model, reason in [("", "no Silero model"),
                                  ("/nonexistent/silero.bin", "/nonexistent/silero.bin")]:
            with self.subTest(vad_model=vad_model), tarnovox.Model(path, vad_model) as model:
                with self.assertRaises(tarnovox.Error) as caught:
                    model.stream(gate="silero")
                self.assertEqual(caught.exception.code, VAD)
                self.assertIn(reason, str(caught.exception))
                # Asked for no gate, the stream has gate auto, which the
                # library settles as the energy gate here.
                with model.stream() as stream:
                    self.assertEqual((stream.settings["gate"], stream.gate), ("auto", "energy"))
                    stream.read()
                    self.assertEqual(stream.stats["gate"], "energy")
        with tarnovox.Model(path, support.model(support.SILERO)) as model, model.stream() as stream:
            self.assertEqual((stream.settings["gate"], stream.gate), ("auto", "silero"))
            stream.read()
            self.assertEqual(stream.stats["gate"], "silero")

    def test_the_gate_in_use_outlasts_the_close(self):
        path, silero = support.model(), support.model(support.SILERO)
        one_second = support.floats(support.pcm16(support.audio())[:2 * support.RATE])
        # (Silero model of the Model, stream keywords, gate setting, gate in
        # use, the library's note)
        cases = [
            (silero, {}, "auto", "silero", ""),
            (silero, {"gate": "energy"}, "energy", "energy", ""),
            (silero, {"vad": "off"}, "off", "off", ""),
            ("", {}, "auto", "energy",
             "VAD model (none) not used (no Silero model given); the energy gate serves"),
            ("/nonexistent/silero.bin", {}, "auto", "energy",
             "VAD model /nonexistent/silero.bin not used (No such file or directory); "
             "the energy gate serves"),
            # the file tarnovox-models fetches: the note says how
            ("/nonexistent/ggml-silero-v6.2.0.bin", {}, "auto", "energy",
             "VAD model /nonexistent/ggml-silero-v6.2.0.bin not used (not installed: "
             "tarnovox-models get silero-v6.2.0 fetches it); the energy gate serves"),
        ]
        for vad_model, keywords, setting, gate, note in cases:
            with self.subTest(vad_model=vad_model, **keywords):
                with tarnovox.Model(path, vad_model) as model, model.stream(**keywords) as stream:
                    self.assertEqual((stream.gate, stream.gate_note), (gate, note),
                                     "known before the first read")
                    self.assertEqual(stream.settings["gate"], setting)
                    stream.write(one_second)
                    stream.read()
                    self.assertEqual((stream.stats["gate"], stream.stats["gate_note"]),
                                     (gate, note))
                stream.read()
                # The stop gave the gate back; the stream still says which it had.
                self.assertEqual(stream.stats["gate"], "off")
                self.assertEqual((stream.gate, stream.gate_note), (gate, note))

    def test_a_silero_gate_from_the_environment_is_the_library_choice(self):
        path, silero = support.model(), support.model(support.SILERO)
        missing = "/nonexistent/silero.bin"
        # (TARNOVOX_VAD_MODEL, stream keywords, gate setting, gate in use;
        # None for ErrorCode.VAD): TARNOVOX_GATE=silero gives way to the
        # energy gate as gate auto does, the gate keyword silero does not
        cases = [
            (silero, {}, "auto", "silero"),
            (missing, {}, "auto", "energy"),
            (missing, {"gate": "silero"}, None, None),
        ]
        for vad_model, keywords, setting, gate in cases:
            environment = {"TARNOVOX_GATE": "silero", "TARNOVOX_VAD_MODEL": vad_model}
            with self.subTest(vad_model=vad_model, **keywords), \
                    mock.patch.dict(os.environ, environment):
                if gate is None:
                    with self.assertRaises(tarnovox.Error) as caught:
                        tarnovox.Stream(path, **keywords).close()
                    self.assertEqual(caught.exception.code, VAD)
                    continue
                with tarnovox.Stream(path, **keywords) as stream:
                    self.assertEqual((stream.settings["gate"], stream.gate), (setting, gate))
                    self.assertEqual(bool(stream.gate_note), gate != "silero")

    def test_the_silero_gate_asked_for_without_a_silero_model_is_an_error(self):
        path = support.model()
        missing = "/nonexistent/silero.bin"
        cases = [
            ("Stream(vad_model=...)", {}, lambda: tarnovox.Stream(path, vad="silero",
                                                                  vad_model=missing)),
            ("TARNOVOX_VAD_MODEL", {"TARNOVOX_VAD_MODEL": missing},
             lambda: tarnovox.Stream(path, vad="silero")),
        ]
        for name, environment, start in cases:
            with self.subTest(name), mock.patch.dict(os.environ, environment):
                with self.assertRaises(tarnovox.Error) as caught:
                    start().close()
                self.assertEqual(caught.exception.code, VAD)
                self.assertIn("not usable", str(caught.exception))


if __name__ == "__main__":
    unittest.main()

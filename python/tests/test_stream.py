"""Streams of jfk.wav: the words, the input types, closing, a second
stream beside the first, and streams still in use when the interpreter
exits."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import support
import tarnovox


class Streaming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = support.model()
        cls.pcm = support.pcm16(support.audio())

    def open(self):
        return tarnovox.Stream(self.model, language=support.LANGUAGE)

    def test_written_from_one_thread_and_read_from_another(self):
        samples = support.floats(self.pcm)
        results, errors = [], []
        fed = threading.Event()

        def feed():
            try:
                for i in range(0, len(samples), 1600):
                    stream.write(samples[i:i + 1600])
            except BaseException as exc:
                errors.append(exc)
            finally:
                fed.set()

        with self.open() as stream:
            writer = threading.Thread(target=feed)
            writer.start()
            while not fed.is_set():
                results += stream.read()
                time.sleep(0.002)
            writer.join()
            stream.close()
            results += stream.read()
            self.assertEqual(stream.read(), [], "what the stop produced is read once")
        self.assertEqual(errors, [])
        finals = [r for r in results if r.final]
        text = support.final_words(finals)
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, text)
        self.assertEqual(len({r.id for r in finals}), len(finals), "one final per utterance")
        for before, after in zip(finals, finals[1:]):
            self.assertLessEqual(before.t1_ms, after.t0_ms)
        self.assertTrue(all(0 <= r.t0_ms < r.t1_ms <= 11000 for r in finals), finals)
        self.assertEqual(stream.stats["final_segments"], len(finals))

    def test_int16_float64_and_float32_give_the_same_finals(self):
        np = support.need_numpy()
        pcm = np.frombuffer(self.pcm, dtype="<i2")
        inputs = {
            "float32": (pcm / 32768.0).astype(np.float32),
            "int16": pcm,
            "float64": pcm / 32768.0,
        }
        finals = {}
        for name, samples in inputs.items():
            # One write: with all the audio waiting the library leaves out
            # live decodes, so the finals depend on the samples alone.
            with self.open() as stream:
                self.assertEqual(stream.write(samples), len(pcm))
            finals[name] = [(r.t0_ms, r.t1_ms, r.text) for r in stream.read() if r.final]
        text = support.words(" ".join(t for _, _, t in finals["float32"]))
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, text)
        self.assertEqual(finals["int16"], finals["float32"])
        self.assertEqual(finals["float64"], finals["float32"])

    def test_a_with_block_that_raises_still_stops_the_stream(self):
        first_three_seconds = support.floats(self.pcm[:2 * 3 * support.RATE])
        with self.assertRaises(RuntimeError):
            with self.open() as stream:
                stream.write(first_three_seconds)
                raise RuntimeError("the host failed")
        self.assertTrue(stream.closed)
        # The stop decoded the utterance that was still open.
        self.assertIn("fellow americans", support.final_words(stream.read()))
        self.assertEqual(stream.read(), [])
        stream.close()
        with self.open() as again:
            self.assertEqual(again.write(first_three_seconds), len(first_three_seconds))

    def test_a_second_stream_runs_beside_the_first_and_each_keeps_its_audio(self):
        one_second = support.floats(self.pcm[:2 * support.RATE])
        with self.open() as first:
            first.write(one_second)
            with self.open() as second:
                second.write(one_second)
                first.write(one_second)
                first.read()
                second.read()
                self.assertEqual(first.stats["audio_ms"], 2000)
                self.assertEqual(second.stats["audio_ms"], 1000)
            self.assertTrue(second.closed)
            self.assertFalse(first.closed)
            self.assertEqual(first.write(one_second), len(one_second))

    def test_result_detail_gives_each_result_its_words_language_and_confidence(self):
        """With result_detail the words of a result, joined by single
        spaces, are its text, lie inside it in order and have confidences;
        language "auto" tells the one detected. Without it a result has
        none of these."""
        samples = support.floats(self.pcm)
        with tarnovox.Stream(self.model, language="auto", result_detail=True) as detailed:
            detailed.write(samples)
        with tarnovox.Stream(self.model, language="auto") as plain:
            plain.write(samples)
        results = detailed.read()
        finals = [r for r in results if r.final]
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, support.final_words(finals))
        for r in results:
            with self.subTest(id=r.id, final=r.final):
                self.assertEqual(" ".join(w.text for w in r.words), r.text)
                self.assertEqual(r.language, "en")
                self.assertTrue(0 <= r.p <= 1, r.p)
                for w in r.words:
                    self.assertTrue(r.t0_ms <= w.t0_ms <= w.t1_ms <= r.t1_ms, (w, r))
                    self.assertTrue(0 <= w.p <= 1, w)
                for before, after in zip(r.words, r.words[1:]):
                    self.assertLessEqual(before.t1_ms, after.t0_ms, (before, after))
        self.assertTrue(all(r.words for r in finals), finals)
        without = plain.read()
        self.assertIn("fellow americans", support.final_words(without))
        for r in without:
            self.assertEqual((r.words, r.language, r.p), ([], None, None), r)


# Four streams, each written and read by two daemon threads and read by a
# third, still running when the main thread ends: the interpreter's exit
# ends the streams while calls are inside them. A stream ended so refuses
# writes with Error, which the writers pass over so as to keep calling.
# The audio is silence: the stop at exit decodes what waits, and a ring
# full of speech on each stream would take seconds.
BUSY_AT_EXIT = textwrap.dedent("""
    import threading, time
    from array import array
    import support, tarnovox

    silence = array("f", [0.0] * 160)
    model = tarnovox.Model(support.model())

    def write_and_read(stream):
        while True:
            try:
                stream.write(silence)
            except tarnovox.Error:
                pass
            stream.read()

    def read(stream):
        while True:
            stream.read()

    for n in range(4):
        stream = model.stream(language=support.LANGUAGE)
        for target in (write_and_read, write_and_read, read):
            threading.Thread(target=target, args=(stream,), daemon=True).start()
    time.sleep(1.5)
""")


class Exit(unittest.TestCase):
    def test_streams_in_use_by_daemon_threads_end_cleanly_at_exit(self):
        support.model(), support.audio()  # skipped, or failed under CI, without them
        for run in range(3):
            with self.subTest(run=run):
                out = subprocess.run([sys.executable, "-c", BUSY_AT_EXIT], capture_output=True,
                                     text=True, timeout=100, env=os.environ,
                                     cwd=os.path.dirname(os.path.abspath(__file__)))
                # glibc's heap checks abort (134) or the process dies of
                # SIGSEGV when a stream is freed under a call.
                self.assertEqual(out.returncode, 0, out.stderr[-3000:])
                self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()

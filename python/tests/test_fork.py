"""Streams and models across fork(): multiprocessing workers that open
their own, and a stream inherited from the parent used in the child."""

import json
import multiprocessing
import os
import subprocess
import sys
import textwrap
import unittest

import support
import tarnovox

# What the pool's workers inherit: set before the pool forks them.
INHERITED = {}


def transcribe_in_worker(source):
    """A pool job: jfk.wav through a model of the worker's own or the one
    it inherited, once both workers have a job, so that the two run at
    once in two processes."""
    INHERITED["barrier"].wait(timeout=100)
    model = INHERITED["model"] if source == "inherited model" else support.model()
    text = " ".join(r.text for r in tarnovox.transcribe(support.audio(), model,
                                                        language=support.LANGUAGE))
    return os.getpid(), text


def write_inherited_stream():
    INHERITED["stream"].write(support.floats(INHERITED["pcm"][:3200]))


class Pool(unittest.TestCase):
    def test_workers_forked_after_decodes_open_their_own_streams(self):
        path = support.model()
        jfk = support.audio()
        pcm = support.pcm16(jfk)
        context = multiprocessing.get_context("fork")
        with tarnovox.Model(path) as model, model.stream(language=support.LANGUAGE) as stream:
            # The parent decodes first, on several threads (TARNOVOX_THREADS=2).
            before = support.final_words(tarnovox.transcribe(jfk, model, language=support.LANGUAGE))
            self.assertIn("fellow americans", before)
            stream.write(support.floats(pcm[:2 * 3 * support.RATE]))
            INHERITED.update(model=model, stream=stream, pcm=pcm, barrier=context.Barrier(2))
            try:
                with context.Pool(2) as pool:
                    done = pool.map(transcribe_in_worker, ["own model", "inherited model"],
                                    chunksize=1)
                    with self.assertRaises(tarnovox.Error) as caught:
                        pool.apply(write_inherited_stream)
            finally:
                INHERITED.clear()
            self.assertEqual(len({pid for pid, _ in done}), 2, "one job in each worker")
            for (_, text), source in zip(done, ["own model", "inherited model"]):
                with self.subTest(source):
                    for phrase in support.JFK_PHRASES:
                        self.assertIn(phrase, support.words(text))
            # The worker's failure reaches the parent with its code.
            self.assertEqual(caught.exception.code, tarnovox.ErrorCode.STOPPED)
            self.assertIn("belongs to the parent process", str(caught.exception))
            # The parent's own stream went on untouched by its copies.
            stream.write(support.floats(pcm[2 * 3 * support.RATE:]))
            stream.close()
            text = support.final_words(stream.read())
            for phrase in support.JFK_PHRASES:
                self.assertIn(phrase, text)


# Run as its own program, so that the child ends as a program does, with
# the finalizers that run at exit, and its stderr can be read.
CHILD_PROGRAM = textwrap.dedent("""
    import gc, json, os, sys, time
    import support, tarnovox

    pcm = support.pcm16(support.audio())
    first, rest = support.floats(pcm[:2 * 4 * support.RATE]), support.floats(pcm[2 * 4 * support.RATE:])
    model = tarnovox.Model(support.model())
    kept = model.stream(language="en")     # finalized when the child exits
    dropped = model.stream(language="en")  # finalized by the child's collection
    kept.write(first)
    parent = []
    while kept.stats.get("decodes", 0) == 0:  # decoded on several threads before the fork
        parent += kept.read()
        time.sleep(0.01)

    pid = os.fork()
    if pid == 0:
        out = {"closed": kept.closed, "parent_pid": os.getppid()}
        for name, call in (("write", lambda: kept.write(first)), ("read", kept.read)):
            try:
                call()
                out[name] = None
            except tarnovox.Error as exc:
                out[name] = [str(exc), exc.code]
        kept.close()
        out["own"] = " ".join(r.text for r in tarnovox.transcribe(first, model, language="en"))
        del dropped
        gc.collect()
        print(json.dumps(out), flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    kept.write(rest)
    kept.close()
    parent += kept.read()
    print(json.dumps({"status": status, "parent": " ".join(r.text for r in parent if r.final)}))
""")


class InheritedStream(unittest.TestCase):
    def test_a_stream_used_in_a_forked_child_says_it_belongs_to_the_parent(self):
        support.model(), support.audio()  # skipped, or failed under CI, without them
        out = subprocess.run([sys.executable, "-c", CHILD_PROGRAM], capture_output=True,
                             text=True, timeout=100, env=os.environ,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("Exception ignored", out.stderr)
        self.assertNotIn("Traceback", out.stderr)
        child, parent = (json.loads(line) for line in out.stdout.splitlines())
        self.assertTrue(child["closed"])
        for call in ("write", "read"):
            with self.subTest(call):
                self.assertIsNotNone(child[call], f"{call} of the parent's stream went through")
                message, code = child[call]
                self.assertEqual(code, tarnovox.ErrorCode.STOPPED)
                self.assertIn(f"belongs to the parent process (pid {child['parent_pid']})",
                              message)
        # The model it inherited decodes the child's own stream.
        self.assertIn("fellow americans", support.words(child["own"]))
        self.assertEqual(parent["status"], 0)
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, support.words(parent["parent"]))


if __name__ == "__main__":
    unittest.main()

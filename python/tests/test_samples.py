"""Which sample containers Stream.write takes, what they become, and the
errors for the rest."""

import os
import subprocess
import sys
import unittest
from array import array

import support
import tarnovox
from tarnovox._samples import as_float32, samples_of

np = support.numpy


def f32(values):
    """values rounded to float32, as Python floats."""
    return array("f", values).tolist()


class Conversion(unittest.TestCase):
    def test_accepted_inputs_become_float32(self):
        raw = array("f", [0.25, -0.5, 1.0, 0.1])
        pcm = array("h", [-32768, 0, 16384, 32767])
        if sys.byteorder == "big":
            pcm.byteswap()
        s16le = pcm.tobytes()
        from_s16 = [-1.0, 0.0, 0.5, 32767 / 32768]
        # (name, samples, format, floats)
        cases = [
            ("array('f')", lambda: raw, None, f32([0.25, -0.5, 1.0, 0.1])),
            ("bytes", lambda: s16le, None, from_s16),
            ("bytes s16le", lambda: s16le, "s16le", from_s16),
            ("bytearray", lambda: bytearray(s16le), None, from_s16),
            ("memoryview of bytes", lambda: memoryview(s16le), None, from_s16),
            ("strided memoryview of bytes", lambda: memoryview(s16le + s16le)[::1][4:], None,
             from_s16[2:] + from_s16),
            ("bytes f32le", lambda: raw.tobytes(), "f32le", f32([0.25, -0.5, 1.0, 0.1])),
            ("bytearray f32le", lambda: bytearray(raw.tobytes()), "f32le",
             f32([0.25, -0.5, 1.0, 0.1])),
            ("array('h')", lambda: array("h", [-32768, 0, 16384, 32767]), None, from_s16),
            ("strided memoryview 'f'", lambda: memoryview(raw)[::2], None, f32([0.25, 1.0])),
            ("array('f') named f32le", lambda: raw, "f32le", f32([0.25, -0.5, 1.0, 0.1])),
            ("numpy int16", lambda: np.array([-32768, 0, 16384, 32767], np.int16), None,
             from_s16),
            ("numpy float64", lambda: np.array([0.1, -0.75]), None, f32([0.1, -0.75])),
            ("numpy big-endian float32", lambda: np.array([0.5, -0.25], ">f4"), None,
             [0.5, -0.25]),
            ("strided numpy float32", lambda: np.arange(6, dtype=np.float32)[::3], None,
             [0.0, 3.0]),
            ("stride-0 numpy float32", lambda: np.broadcast_to(np.float32(0.5), (3,)), None,
             [0.5] * 3),
        ]
        for name, make, fmt, expected in cases:
            with self.subTest(name):
                if "numpy" in name and np is None:
                    self.skipTest("numpy is not installed")
                view = as_float32(make(), fmt)
                self.assertEqual(view.format, "f")
                self.assertTrue(view.c_contiguous)
                self.assertEqual(view.tolist(), expected)
                # Given out in parts, the samples are the same.
                parts = list(samples_of(make(), fmt).parts(3))
                self.assertTrue(all(len(p) <= 3 and p.c_contiguous for p in parts))
                self.assertEqual([x for p in parts for x in p.tolist()], expected)

    def test_rejected_inputs_say_why(self):
        cases = [
            ("array('d')", lambda: array("d", [0.5]), None, TypeError, "format 'd'"),
            ("array('i')", lambda: array("i", [1]), None, TypeError, "format 'i'"),
            ("3 bytes", lambda: bytes(3), None, ValueError, "s16le samples need a multiple of 2"),
            ("6 bytes f32le", lambda: bytes(6), "f32le", ValueError,
             "f32le samples need a multiple of 4"),
            ("unknown format", lambda: bytes(4), "f32be", ValueError, "format must be"),
            ("float buffer named s16le", lambda: array("f", [0.5]), "s16le", ValueError,
             "names raw bytes"),
            ("int16 buffer named f32le", lambda: array("h", [1]), "f32le", ValueError,
             "names raw bytes"),
            ("2-D memoryview", lambda: memoryview(array("f", [0] * 4)).cast("B").cast("f", (2, 2)),
             None, ValueError, "one-dimensional"),
            ("list", lambda: [0.1, 0.2], None, TypeError, "not list"),
            ("str", lambda: "0.5", None, TypeError, "not str"),
            ("numpy 2-D", lambda: np.zeros((2, 1600), np.float32), None, ValueError,
             r"shape \(2, 1600\)"),
            ("numpy int32", lambda: np.zeros(4, np.int32), None, TypeError, "dtype int32"),
            ("numpy float16", lambda: np.zeros(4, np.float16), None, TypeError, "dtype float16"),
            ("numpy 0-d", lambda: np.array(0.5, np.float32), None, ValueError, "one-dimensional"),
            ("numpy float32 named s16le", lambda: np.zeros(4, np.float32), "s16le", ValueError,
             "names raw bytes"),
        ]
        for name, make, fmt, error, message in cases:
            with self.subTest(name):
                if "numpy" in name and np is None:
                    self.skipTest("numpy is not installed")
                with self.assertRaisesRegex(error, message):
                    as_float32(make(), fmt)

    def test_package_works_without_numpy(self):
        code = (
            "import sys; sys.modules['numpy'] = None\n"
            "import tarnovox, array\n"
            "from tarnovox._samples import as_float32, samples_of\n"
            "print(as_float32(array.array('f', [0.5, 0.25])).tolist())\n"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=os.environ, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "[0.5, 0.25]")


class WriteToStream(unittest.TestCase):
    def test_bad_input_leaves_the_stream_usable_and_a_closed_stream_refuses(self):
        stream = tarnovox.Stream(support.model(), language=support.LANGUAGE, vad="off")
        with stream:
            for bad, fmt, error in [(array("d", [0.0] * 10), None, TypeError),
                                    (b"abc", None, ValueError), (b"abcdef", "f32le", ValueError),
                                    (memoryview(array("i", [0])), None, TypeError),
                                    (array("f", [0.0]), "s16le", ValueError)]:
                with self.subTest(bad=bad, format=fmt), self.assertRaises(error):
                    stream.write(bad, fmt)
            self.assertEqual(stream.write(array("f")), 0)
            self.assertEqual(stream.write(array("f", [0.0] * 1600)), 1600)
            # Raw bytes are 16-bit samples unless said to be float32.
            self.assertEqual(stream.write(b"\0\0" * 1600), 1600)
            self.assertEqual(stream.write(bytes(4 * 800), format="f32le"), 800)
            stream.read()
            self.assertEqual(stream.stats["audio_ms"], 250)
        with self.assertRaisesRegex(tarnovox.Error, "closed"):
            stream.write(array("f", [0.0] * 16))

    def test_the_bytes_of_a_wav_file_give_its_words(self):
        pcm = support.pcm16(support.audio())
        with tarnovox.Stream(support.model(), language=support.LANGUAGE) as stream:
            self.assertEqual(stream.write(pcm), len(pcm) // 2)
            stream.close()
            text = support.final_words(stream.read())
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, text)

    def test_a_huge_stride_0_view_is_written_without_a_copy_of_it_all(self):
        support.need_numpy()
        # 2**28 samples: 1 GiB as a float32 copy. Peak memory is the
        # process's own (ru_maxrss), measured in a child so that nothing
        # else of the test run counts.
        code = (
            "import resource, sys, numpy as np, tarnovox\n"
            f"stream = tarnovox.Stream({support.model()!r}, language='en', vad='off')\n"
            "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "for view in (np.broadcast_to(np.float32(0.0), (1 << 28,)),\n"
            "             memoryview(np.broadcast_to(np.float32(0.0), (1 << 28,))),\n"
            "             np.broadcast_to(np.int16(0), (1 << 28,))):\n"
            "    assert stream.write(view) == 1 << 28\n"
            "peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "stream.read()\n"
            "print(peak - before, stream.stats['audio_ms'])\n"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=os.environ, timeout=110)
        self.assertEqual(out.returncode, 0, out.stderr)
        grown_kb, audio_ms = (int(x) for x in out.stdout.split())
        self.assertEqual(audio_ms, 3 * (1 << 28) // 16)
        # A whole copy would be 1 GiB; parts are a few hundred KB.
        self.assertLess(grown_kb, 256 * 1024, f"peak memory grew by {grown_kb} KB")


if __name__ == "__main__":
    unittest.main()

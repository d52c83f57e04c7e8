"""Which sample containers Stream.write takes, what they become, and the
errors for the rest."""

import os
import subprocess
import sys
import unittest
from array import array

import support
import tarnovox
from tarnovox._samples import as_float32

np = support.numpy


def f32(values):
    """values rounded to float32, as Python floats."""
    return array("f", values).tolist()


class Conversion(unittest.TestCase):
    def test_accepted_inputs_become_float32(self):
        raw = array("f", [0.25, -0.5, 1.0, 0.1])
        cases = [
            ("array('f')", lambda: raw, f32([0.25, -0.5, 1.0, 0.1])),
            ("bytes", lambda: raw.tobytes(), f32([0.25, -0.5, 1.0, 0.1])),
            ("bytearray", lambda: bytearray(raw.tobytes()), f32([0.25, -0.5, 1.0, 0.1])),
            ("strided memoryview 'f'", lambda: memoryview(raw)[::2], f32([0.25, 1.0])),
            ("numpy int16", lambda: np.array([-32768, 0, 16384, 32767], np.int16),
             [-1.0, 0.0, 0.5, 32767 / 32768]),
            ("numpy float64", lambda: np.array([0.1, -0.75]), f32([0.1, -0.75])),
            ("numpy big-endian float32", lambda: np.array([0.5, -0.25], ">f4"), [0.5, -0.25]),
            ("strided numpy float32", lambda: np.arange(6, dtype=np.float32)[::3], [0.0, 3.0]),
        ]
        for name, make, expected in cases:
            with self.subTest(name):
                if "numpy" in name and np is None:
                    self.skipTest("numpy is not installed")
                view = as_float32(make())
                self.assertEqual(view.format, "f")
                self.assertTrue(view.c_contiguous)
                self.assertEqual(view.tolist(), expected)

    def test_rejected_inputs_say_why(self):
        cases = [
            ("array('d')", lambda: array("d", [0.5]), TypeError, "format 'd'"),
            ("array('h')", lambda: array("h", [1]), TypeError, "format 'h'"),
            ("memoryview of bytes", lambda: memoryview(bytes(8)), TypeError, "format 'f'"),
            ("6 bytes", lambda: bytes(6), ValueError, "multiple of 4"),
            ("2-D memoryview", lambda: memoryview(array("f", [0] * 4)).cast("B").cast("f", (2, 2)),
             ValueError, "one-dimensional"),
            ("list", lambda: [0.1, 0.2], TypeError, "not list"),
            ("str", lambda: "0.5", TypeError, "not str"),
            ("numpy 2-D", lambda: np.zeros((2, 1600), np.float32), ValueError, r"shape \(2, 1600\)"),
            ("numpy int32", lambda: np.zeros(4, np.int32), TypeError, "dtype int32"),
            ("numpy float16", lambda: np.zeros(4, np.float16), TypeError, "dtype float16"),
            ("numpy 0-d", lambda: np.array(0.5, np.float32), ValueError, "one-dimensional"),
        ]
        for name, make, error, message in cases:
            with self.subTest(name):
                if "numpy" in name and np is None:
                    self.skipTest("numpy is not installed")
                with self.assertRaisesRegex(error, message):
                    as_float32(make())

    def test_package_works_without_numpy(self):
        code = (
            "import sys; sys.modules['numpy'] = None\n"
            "import tarnovox, array\n"
            "from tarnovox._samples import as_float32\n"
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
            for bad, error in [(array("d", [0.0] * 10), TypeError), (b"abc", ValueError),
                               (memoryview(b"abcd"), TypeError)]:
                with self.subTest(bad=bad), self.assertRaises(error):
                    stream.write(bad)
            self.assertEqual(stream.write(array("f")), 0)
            self.assertEqual(stream.write(array("f", [0.0] * 1600)), 1600)
            self.assertEqual(stream.write(bytes(4 * 800)), 800)
            stream.read()
            self.assertEqual(stream.stats["audio_ms"], 150)
        with self.assertRaisesRegex(tarnovox.Error, "closed"):
            stream.write(array("f", [0.0] * 16))


if __name__ == "__main__":
    unittest.main()

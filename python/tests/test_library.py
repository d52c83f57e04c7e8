"""Where the package looks for libtarnovox.so, and what it says when the
library is not there."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support
import tarnovox
from tarnovox import _library


class Library(unittest.TestCase):
    def test_version_is_the_library_text(self):
        lib = _library.library()
        self.assertEqual(tarnovox.__version__, lib.tarnovox_version().decode())
        self.assertRegex(tarnovox.__version__, r"^\d+\.\d+\.\d+")

    def test_the_variable_is_the_only_place_when_set(self):
        places = _library.candidates({"TARNOVOX_LIBRARY": "/opt/x/libtarnovox.so.1"})
        self.assertEqual([path for _, path in places], ["/opt/x/libtarnovox.so.1"])

    def test_prefixes_then_build_tree_then_loader(self):
        paths = [path for _, path in _library.candidates({})]
        order = [
            os.path.join(sys.prefix, "lib", "libtarnovox.so.1"),
            "/usr/local/lib/libtarnovox.so.1",
            str(support.REPO / "build" / "libtarnovox.so.1"),
            "libtarnovox.so.1",
        ]
        for path in order:
            self.assertIn(path, paths)
        self.assertEqual(sorted(order, key=paths.index), order)

    def test_the_error_lists_every_place_tried(self):
        with tempfile.TemporaryDirectory() as tmp:
            not_elf = Path(tmp) / "libtarnovox.so.1"
            not_elf.write_text("not a library")
            places = [("one", "/nonexistent/a/libtarnovox.so.1"), ("two", str(not_elf)),
                      ("three", "libtarnovox-nonexistent.so.9")]
            with self.assertRaises(tarnovox.LibraryNotFoundError) as caught:
                _library.load_from(places)
        message = str(caught.exception)
        for reason, path in places:
            self.assertIn(f"{path} ({reason})", message)
        self.assertIn("TARNOVOX_LIBRARY", message)

    def test_a_missing_library_fails_the_first_stream_not_the_import(self):
        code = "import tarnovox\ntry:\n    tarnovox.Stream('m.bin')\nexcept tarnovox.Error as e:\n    print(e)\n"
        env = dict(os.environ, TARNOVOX_LIBRARY="/nonexistent/libtarnovox.so.1")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("/nonexistent/libtarnovox.so.1 ($TARNOVOX_LIBRARY): no such file", out.stdout)


if __name__ == "__main__":
    unittest.main()

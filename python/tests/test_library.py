"""Where the package looks for libtarnovox.so, and what it says when the
library is not there."""

import ctypes
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support
import tarnovox
from tarnovox import _library, _settings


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

    def test_a_library_without_models_and_streams_is_passed_over(self):
        # libc loads but has none of the calls: the next place is taken.
        built = _library.library()._name
        lib = _library.load_from([("libc", "libc.so.6"), ("the build", built)])
        self.assertEqual(_library.text(lib.tarnovox_version()), tarnovox.__version__)
        with self.assertRaisesRegex(tarnovox.LibraryNotFoundError,
                                    r"libc\.so\.6 \(libc\): not the tarnovox library"):
            _library.load_from([("libc", "libc.so.6")])

    def test_the_variable_naming_a_file_that_is_no_libtarnovox_says_what_it_is(self):
        with open("/proc/self/maps") as maps:
            libc = next(line.split()[-1] for line in maps if "/libc.so" in line)
        with tempfile.TemporaryDirectory() as tmp:
            text = Path(tmp) / "libtarnovox.so.1"
            text.write_text("not a library\n" * 100)
            cases = [(libc, "not the tarnovox library (it has no tarnovox_version)"),
                     (str(text), "invalid ELF header"),
                     ("/nonexistent/libtarnovox.so.1", "no such file")]
            for path, why in cases:
                with self.subTest(path=path), self.assertRaises(
                        tarnovox.LibraryNotFoundError) as caught:
                    _library.load_from(_library.candidates({"TARNOVOX_LIBRARY": path}))
                message = str(caught.exception)
                self.assertIn(f"{path} ($TARNOVOX_LIBRARY): ", message)
                self.assertIn(why, message)
                self.assertIn("$TARNOVOX_LIBRARY does not name a usable libtarnovox.so", message)
                self.assertNotIn("found", message, "the variable's file is there or not, "
                                 "no search was made")

    def test_a_missing_library_fails_the_first_stream_not_the_import(self):
        code = "import tarnovox\ntry:\n    tarnovox.Stream('m.bin')\nexcept tarnovox.Error as e:\n    print(e)\n"
        env = dict(os.environ, TARNOVOX_LIBRARY="/nonexistent/libtarnovox.so.1")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("/nonexistent/libtarnovox.so.1 ($TARNOVOX_LIBRARY): no such file", out.stdout)


class Mirrors(unittest.TestCase):
    """The package's copies of the library's structs."""

    @classmethod
    def setUpClass(cls):
        cls.lib = _library.library()

    def test_a_mirror_of_another_size_is_refused(self):
        class Longer(ctypes.Structure):
            _fields_ = _library.Params._fields_ + [("added", ctypes.c_int32)]

        class Shorter(ctypes.Structure):
            _fields_ = _library.ModelParams._fields_[:-1]

        cases = [(_library.default_params, _library.Params, "tarnovox_params", Longer),
                 (_library.default_model_params, _library.ModelParams, "tarnovox_model_params",
                  Shorter)]
        for defaults, mirror, struct, wrong in cases:
            with self.subTest(struct):
                self.assertEqual(defaults(self.lib, mirror).size, ctypes.sizeof(mirror))
                with self.assertRaises(tarnovox.LibraryNotFoundError) as caught:
                    defaults(self.lib, wrong)
                self.assertIn(f"struct {struct} is {ctypes.sizeof(mirror)} bytes in this library "
                              f"but {ctypes.sizeof(wrong)} in the package", str(caught.exception))

    def test_every_field_is_where_the_library_reads_it(self):
        fields = [name for name, _ in _library.Params._fields_ if name != "size"]
        table = {s.name: s for s in tarnovox.settings()}
        self.assertEqual(sorted(fields), sorted(table))
        # Each field takes a value unlike its default and every other field's,
        # so that a field at the wrong offset reads back wrong.
        values = {"step_ms": 777, "max_utterance_ms": 4321, "endpoint_ms": 1234,
                  "sparse_live_ms": 3456, "split_context": 1, "gate": 1, "vad_threshold": 0.25,
                  "energy_threshold": 0.125, "vad_pad_ms": 250, "max_tokens": 99,
                  "language": b"de", "final_context_ms": 2345, "result_detail": 1,
                  "prompt": "Tarnovox, Ljubljana, Škofja Loka".encode(), "live_min_ms": 450,
                  "final_full_context": 1}
        texts = {"gate": "energy", "language": "de", "vad_threshold": "0.25",
                 "energy_threshold": "0.125", "prompt": "Tarnovox, Ljubljana, Škofja Loka"}
        p = _library.default_params(self.lib)
        for name in fields:
            self.assertEqual(_settings.get_setting(p, name), table[name].default, name)
        for name, value in values.items():
            setattr(p, name, value)
        for name, value in values.items():
            self.assertEqual(_settings.get_setting(p, name), texts.get(name, str(value)), name)


if __name__ == "__main__":
    unittest.main()

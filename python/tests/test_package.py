"""The package as pip builds and installs it: a wheel built offline from
pyproject.toml with Debian's setuptools, installed, transcribing."""

import email
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import support

PACKAGE = support.REPO / "python"


def pip(*arguments, cwd=None):
    # Offline: nothing may be fetched, the build uses the setuptools installed.
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return subprocess.run([sys.executable, "-m", "pip", *arguments], capture_output=True,
                          text=True, timeout=120, env=env, cwd=cwd)


class Wheel(unittest.TestCase):
    def test_the_wheel_carries_the_readme_and_every_module_and_runs_installed(self):
        if importlib.util.find_spec("pip") is None or importlib.util.find_spec("setuptools") is None:
            support._missing("pip and setuptools")
        with tempfile.TemporaryDirectory() as tmp:
            # Built from a copy: setuptools writes build/ and egg-info beside
            # the sources, which the tests run from.
            source = Path(tmp) / "source"
            shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns(
                "tests", "build", "*.egg-info", "__pycache__", "CMakeLists.txt"))
            built = pip("wheel", "--no-deps", "--no-build-isolation", "-w", str(Path(tmp) / "dist"),
                        str(source))
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            self.assertNotIn("cannot be found", built.stdout + built.stderr)
            wheel, = (Path(tmp) / "dist").glob("tarnovox-*.whl")
            with zipfile.ZipFile(wheel) as archive:
                names = set(archive.namelist())
                metadata_name, = (n for n in names if n.endswith(".dist-info/METADATA"))
                metadata = email.message_from_bytes(archive.read(metadata_name))
            modules = {f"tarnovox/{p.name}" for p in (PACKAGE / "tarnovox").glob("*.py")}
            self.assertEqual(modules - names, set())
            self.assertEqual(metadata["Name"], "tarnovox")
            # The long description is the README that pyproject.toml names.
            readme = (PACKAGE / "README.md").read_text()
            self.assertEqual(metadata["Description-Content-Type"], "text/markdown")
            self.assertEqual(metadata.get_payload().strip(), readme.strip())

            site = Path(tmp) / "site"
            installed = pip("install", "--no-deps", "--target", str(site), str(wheel))
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            env = dict(os.environ, PYTHONPATH=str(site))
            out = subprocess.run([sys.executable, "-m", "tarnovox", support.audio(), "--model",
                                  support.model(), "--language", support.LANGUAGE],
                                 capture_output=True, text=True, timeout=120, env=env, cwd=tmp)
            self.assertEqual(out.returncode, 0, out.stderr)
            for phrase in support.JFK_PHRASES:
                self.assertIn(phrase, support.words(out.stdout))
            where = subprocess.run([sys.executable, "-c", "import tarnovox; print(tarnovox.__file__)"],
                                   capture_output=True, text=True, timeout=60, env=env, cwd=tmp)
            self.assertEqual(Path(where.stdout.strip()).parent, site / "tarnovox")


if __name__ == "__main__":
    unittest.main()

"""The package as pip builds and installs it: a wheel built offline from
pyproject.toml with Debian's setuptools, installed, transcribing; and the
install commands docs/python.md gives, run as they are written."""

import email
import importlib.util
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import support

PACKAGE = support.REPO / "python"
GUIDE = support.REPO / "docs" / "python.md"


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


def documented_installs() -> list[list[str]]:
    """The commands of the Installing section of docs/python.md that make
    an environment or install the package, as argument lists."""
    section = GUIDE.read_text().split("\n## Installing\n", 1)[1].split("\n## ", 1)[0]
    commands = []
    for line in section.splitlines():
        if line.startswith("    ") and (" pip install " in line or " venv " in line):
            commands.append(shlex.split(line.split("#", 1)[0]))
    return commands


def copy_package(tmp: Path) -> None:
    """The package's sources as python/ in tmp, which the commands name
    as ./python."""
    shutil.copytree(PACKAGE, tmp / "python", ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__", "CMakeLists.txt"))


class DocumentedInstall(unittest.TestCase):
    """Each way docs/python.md installs the package, offline, then the
    installed package transcribing from a folder outside the sources."""

    def setUp(self):
        if importlib.util.find_spec("pip") is None or importlib.util.find_spec("wheel") is None:
            support._missing("pip and wheel (Debian: python3-pip)")
        self.commands = documented_installs()

    def run_in(self, tmp: Path, command: list[str], interpreter: str) -> None:
        if command[0] == "python3":
            command = [interpreter, *command[1:]]
        elif command[0].startswith("ENV/"):
            command = [str(tmp / command[0]), *command[1:]]
        command = [str(tmp / "ENV") if word == "ENV" else word for word in command]
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PYTHONPATH", None)
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env,
                              cwd=tmp)
        self.assertEqual(done.returncode, 0, f"{shlex.join(command)}:\n{done.stdout}{done.stderr}")

    def check_installed(self, tmp: Path, interpreter: str, site: Path | None) -> None:
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        if site is not None:
            env["PYTHONPATH"] = str(site)
        where = subprocess.run([interpreter, "-c", "import tarnovox; print(tarnovox.__file__)"],
                               capture_output=True, text=True, timeout=60, env=env, cwd=tmp)
        self.assertEqual(where.returncode, 0, where.stderr)
        self.assertFalse(Path(where.stdout.strip()).is_relative_to(PACKAGE), where.stdout)
        out = subprocess.run([interpreter, "-m", "tarnovox", support.audio(), "--model",
                              support.model(), "--language", support.LANGUAGE],
                             capture_output=True, text=True, timeout=120, env=env, cwd=tmp)
        self.assertEqual(out.returncode, 0, out.stderr)
        for phrase in support.JFK_PHRASES:
            self.assertIn(phrase, support.words(out.stdout))

    def test_with_debians_python3(self):
        system, = (c for c in self.commands if c[:4] == ["python3", "-m", "pip", "install"])
        self.assertIn("--no-build-isolation", system)
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            copy_package(tmp)
            # As written, but into a prefix of the test's own rather than
            # the system's site-packages.
            self.run_in(tmp, [*system, "--prefix", str(tmp / "prefix")], sys.executable)
            init, = (tmp / "prefix").rglob("tarnovox/__init__.py")
            self.check_installed(tmp, sys.executable, init.parent.parent)

    def test_in_a_fresh_virtual_environment(self):
        made = [c for c in self.commands if c[:3] == ["python3", "-m", "venv"]]
        installs = [c for c in self.commands if c[0].startswith("ENV/")]
        self.assertEqual((len(made), len(installs)), (1, 1), self.commands)
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            copy_package(tmp)
            for command in made + installs:
                self.run_in(tmp, command, sys.executable)
            self.check_installed(tmp, str(tmp / "ENV" / "bin" / "python"), None)


if __name__ == "__main__":
    unittest.main()

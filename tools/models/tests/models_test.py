#!/usr/bin/env python3
"""Tests of tarnovox-models against a stand-in for the model hub:

    models_test.py --program PATH

An HTTP server on 127.0.0.1, started here, serves the real tiny checkpoint
as the hub lays it out (/openai/whisper-tiny/resolve/REV/FILE, the large
file by a redirect) with byte ranges, and misbehaves as a case asks: it
cuts a body short, ignores ranges or alters a byte. HF_ENDPOINT points the
program at it.

The checkpoint's files are kept in $TARNOVOX_HF_CACHE, filled once from the
real hub ($HF_ENDPOINT as this test is started, else huggingface.co). When
they cannot be had, or the converter's Python modules or whisper-quantize
are missing, the run is skipped (exit 77), or fails when CI is "true".
Uses only the standard library.
"""
import argparse
import hashlib
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

SKIP = 77
REPO = "openai/whisper-tiny"
REVISION = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af"
# The hub's files at REVISION (model.safetensors: its LFS object id).
CHECKPOINT = {
    "config.json": (1983, "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98"),
    "vocab.json": (835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"),
    "model.safetensors": (151061672,
                          "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"),
}
# tiny-q8_0 as the converter and whisper-quantize build it from them.
MODEL = "tiny-q8_0"
MODEL_FILE = "ggml-tiny-q8_0.bin"
MODEL_SHA256 = "97edd25218543ec0ca534c98be343de0abf2c1e121ab22d85c869123540f7a88"
# Where the first of two runs has its download of model.safetensors cut.
CUT = 40_000_000

ARGS = None
HUB = None
CACHE = None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def give_up(why):
    if os.environ.get("CI") == "true":
        print("FAIL: " + why, file=sys.stderr)
        sys.exit(1)
    print("SKIP: " + why, file=sys.stderr)
    sys.exit(SKIP)


def fill_cache():
    """The checkpoint's files in the cache, downloaded when missing or
    wrong: the one real download of the run."""
    cache = os.environ.get("TARNOVOX_HF_CACHE")
    if not cache:
        give_up("TARNOVOX_HF_CACHE is not set")
    folder = os.path.join(cache, REPO, REVISION)
    os.makedirs(folder, exist_ok=True)
    endpoint = os.environ.get("HF_ENDPOINT", "https://huggingface.co").rstrip("/")
    for name, (size, digest) in CHECKPOINT.items():
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.path.getsize(path) == size and sha256(path) == digest:
            continue
        url = "%s/%s/resolve/%s/%s" % (endpoint, REPO, REVISION, name)
        try:
            with urllib.request.urlopen(url, timeout=60) as r, open(path + ".tmp", "wb") as f:
                shutil.copyfileobj(r, f, 1 << 20)
        except OSError as e:
            give_up("cannot fetch %s: %s" % (url, e))
        if sha256(path + ".tmp") != digest:
            give_up("%s is not the file the test expects" % url)
        os.replace(path + ".tmp", path)
    return cache


class Hub(http.server.ThreadingHTTPServer):
    """Serves ROOT/OWNER/NAME/REV/FILE as /OWNER/NAME/resolve/REV/FILE;
    model.safetensors by a redirect to /cdn/..., as the hub sends its large
    files elsewhere."""
    daemon_threads = True

    def __init__(self, root):
        super().__init__(("127.0.0.1", 0), HubHandler)
        self.root = root
        self.reset()

    def reset(self):
        self.cut_after = None    # bytes of model.safetensors sent before closing
        self.ignore_range = False
        self.alter = None        # a file served with its middle byte changed
        self.requests = []       # (path, Range header)
        self.sent = {}           # body bytes sent, by file name

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class HubHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def fail(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        hub = self.server
        wanted = self.headers.get("Range")
        hub.requests.append((self.path, wanted))
        parts = self.path.split("/")
        if len(parts) == 6 and parts[3] == "resolve":
            _, owner, name, _, rev, file = parts
            if file == "model.safetensors":
                self.send_response(302)
                self.send_header("Location", "/cdn/%s/%s/%s/%s" % (owner, name, rev, file))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        elif len(parts) == 6 and parts[1] == "cdn":
            _, _, owner, name, rev, file = parts
        else:
            return self.fail(404)
        path = os.path.join(hub.root, owner, name, rev, file)
        if not os.path.isfile(path):
            return self.fail(404)
        size = os.path.getsize(path)
        start = 0
        ranged = re.fullmatch(r"bytes=(\d+)-", wanted or "")
        if ranged and not hub.ignore_range:
            start = int(ranged.group(1))
            if start >= size:
                return self.fail(416)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            ranged = None
            self.send_response(200)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        end = size
        if hub.cut_after is not None and file == "model.safetensors":
            end = min(size, hub.cut_after)
        middle = size // 2 if hub.alter == file else -1
        try:
            with open(path, "rb") as f:
                f.seek(start)
                at = start
                while at < end:
                    block = bytearray(f.read(min(1 << 20, end - at)))
                    if at <= middle < at + len(block):
                        block[middle - at] ^= 0xFF
                    self.wfile.write(block)
                    at += len(block)
                    hub.sent[file] = hub.sent.get(file, 0) + len(block)
        except ConnectionError:
            pass  # the program gave up on the body: that is its business
        self.close_connection = True


def flip_byte(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 1]))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Case(unittest.TestCase):
    def setUp(self):
        HUB.reset()
        self.tmp = tempfile.mkdtemp(prefix="tarnovox-models-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.env = dict(os.environ, HF_ENDPOINT=HUB.url, TARNOVOX_PYTHON=sys.executable,
                        HOME=self.tmp, no_proxy="127.0.0.1")
        for name in ("TARNOVOX_MODEL_DIR", "XDG_DATA_HOME"):
            self.env.pop(name, None)

    def folder(self, name="models"):
        return os.path.join(self.tmp, name)

    def run_tool(self, *args, env=None):
        return subprocess.run([ARGS.program] + list(args), capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL, cwd=self.tmp,
                              env=env or self.env)

    def get(self, folder, name=MODEL, env=None):
        return self.run_tool("get", "--dir", folder, name, env=env)

    def assert_installed(self, done, folder):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sha256(os.path.join(folder, MODEL_FILE)), MODEL_SHA256)
        self.assertFalse(os.path.exists(os.path.join(folder, ".partial")),
                         "the work folder outlived the fetch")

    def assert_failed(self, done, folder, fragment, name=MODEL):
        """A failure: one line saying why, and nothing under the model's
        name."""
        self.assertEqual(done.returncode, 1, done.stderr)
        errors = [l for l in done.stderr.splitlines() if l.startswith("tarnovox-models:")]
        self.assertEqual(len(errors), 1, done.stderr)
        self.assertTrue(errors[0].startswith("tarnovox-models: %s: " % name), errors[0])
        self.assertIn(fragment, errors[0])
        self.assertFalse(os.path.exists(os.path.join(folder, "ggml-%s.bin" % name)))

    def safetensors_ranges(self):
        return [r for p, r in HUB.requests if p.startswith("/cdn/") and r]


class Get(Case):
    def test_get_builds_the_checked_model_and_replaces_only_a_wrong_one(self):
        folder = self.folder()
        self.assert_installed(self.get(folder), folder)
        model = os.path.join(folder, MODEL_FILE)
        cases = [
            # (what is in place, fetched again)
            ("the right file", False),
            ("a byte changed", True),
        ]
        for there, fetched in cases:
            with self.subTest(there=there):
                if fetched:
                    flip_byte(model, 1000)
                HUB.reset()
                done = self.get(folder)
                self.assert_installed(done, folder)
                self.assertEqual(bool(HUB.requests), fetched, HUB.requests)
                if not fetched:
                    self.assertIn("already installed", done.stdout)

    def test_an_interrupted_download_resumes(self):
        size = CHECKPOINT["model.safetensors"][0]
        cases = [
            # (the server honours ranges, body bytes the second run costs)
            (True, size - CUT),
            (False, size),
        ]
        for honours, second_run_bytes in cases:
            with self.subTest(honours_range=honours):
                folder = self.folder("honours" if honours else "ignores")
                HUB.reset()
                HUB.cut_after = CUT
                self.assert_failed(self.get(folder), folder, "resume")
                part = os.path.join(folder, ".partial", "whisper-tiny", "model.safetensors.part")
                self.assertEqual(os.path.getsize(part), CUT)

                HUB.reset()
                HUB.ignore_range = not honours
                self.assert_installed(self.get(folder), folder)
                self.assertEqual(self.safetensors_ranges(), ["bytes=%d-" % CUT])
                if honours:
                    self.assertEqual(HUB.sent["model.safetensors"], second_run_bytes)
                else:
                    # the refused answer's first bytes may already be on
                    # their way when the client gives it up for a fresh one
                    self.assertGreaterEqual(HUB.sent["model.safetensors"], second_run_bytes)
                    self.assertLess(HUB.sent["model.safetensors"], second_run_bytes + CUT)

    def fake_python(self, name, body):
        """An environment whose converter runs under a stand-in Python:
        a shell script given the converter, then its arguments."""
        path = os.path.join(self.tmp, "python-" + name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return dict(self.env, TARNOVOX_PYTHON=path)

    def test_failures_leave_no_model_and_say_why(self):
        plain = dict(self.env, PATH=os.pathsep.join(
            d for d in os.environ.get("PATH", "").split(os.pathsep)
            if d and not os.path.exists(os.path.join(d, "whisper-quantize"))))
        offline = dict(self.env, HF_ENDPOINT="http://127.0.0.1:%d" % closed_port())
        no_numpy = self.fake_python("no-numpy", "echo \"converter: No module named 'numpy'\" >&2\n"
                                                "exit 3\n")
        # the usage exit when asked nothing, else a wrong model file
        wrong_output = self.fake_python("wrong-output", '[ $# -lt 3 ] && exit 2\n'
                                                        'echo junk > "$3"\n')
        cases = [
            # (case, model, the server alters a byte, environment, the reason's words)
            ("altered bytes", MODEL, True, None, "does not match the table"),
            ("not on the hub", "tiny.en-q8_0", False, None, "HTTP 404"),
            ("no network", MODEL, False, offline, "no connection"),
            ("no whisper-quantize", MODEL, False, plain, "whisper.cpp-tools"),
            ("no numpy", MODEL, False, no_numpy, "converter: No module named 'numpy'"),
            ("converter output wrong", MODEL, False, wrong_output, "does not match the table"),
        ]
        for case, name, altered, env, fragment in cases:
            with self.subTest(case=case):
                folder = self.folder(case.replace(" ", "-"))
                HUB.reset()
                if altered:
                    HUB.alter = "model.safetensors"
                done = self.get(folder, name, env=env)
                self.assert_failed(done, folder, fragment, name)
                parts = [f for _, _, files in os.walk(folder) for f in files
                         if f.endswith(".part")]
                self.assertEqual(parts, [], "a partial file to resume was left")
                if case in ("no whisper-quantize", "no numpy"):
                    self.assertEqual(HUB.requests, [], "downloaded before finding the tools")

    def test_a_full_disk_fails_the_fetch(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        folder = self.folder()
        os.makedirs(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tarnovox-test",
                                  folder], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        self.assert_failed(self.get(folder), folder, "No space left on device")


class Folder(Case):
    def test_list_path_and_verify_see_the_installed_model(self):
        folder = self.folder()
        done = self.get(folder)
        self.assert_installed(done, folder)
        model = os.path.join(folder, MODEL_FILE)

        listed = self.run_tool("list", "--dir", folder)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        rows = {l.split()[0]: l for l in listed.stdout.splitlines()}
        self.assertTrue(rows[MODEL].endswith("installed: " + os.path.realpath(model)),
                        rows[MODEL])
        others = [l for n, l in rows.items() if n != MODEL and "not installed" not in l]
        self.assertEqual(others, [])

        in_folder = dict(self.env, TARNOVOX_MODEL_DIR=folder)
        found = self.run_tool("path", MODEL, env=in_folder)
        self.assertEqual((found.returncode, found.stdout), (0, model + "\n"), found.stderr)
        missing = self.run_tool("path", "no-such-model", env=in_folder)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no-such-model", missing.stderr)

        self.assertEqual(self.run_tool("verify", "--dir", folder).returncode, 0)
        flip_byte(model, 1000)
        cases = [
            # (names, the line about the model)
            ([], "%s: WRONG: %s" % (MODEL, model)),
            (["base"], "base: not installed"),
        ]
        for names, line in cases:
            with self.subTest(names=names):
                checked = self.run_tool("verify", "--dir", folder, *names)
                self.assertEqual(checked.returncode, 1, checked.stdout)
                self.assertIn(line, checked.stdout)

    def test_command_line_errors_exit_2(self):
        cases = [[], ["fetch"], ["get"], ["get", "no-such-model"], ["path"],
                 ["path", "--dir", self.tmp, MODEL], ["list", MODEL], ["--frobnicate", "list"]]
        for args in cases:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("usage:", done.stderr)


def main():
    global ARGS, HUB, CACHE
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    ready = subprocess.run([sys.executable, "-c", "import numpy, safetensors"],
                           capture_output=True, text=True)
    if ready.returncode != 0:
        give_up("the converter needs numpy and safetensors in %s: %s"
                % (sys.executable, ready.stderr.strip().splitlines()[-1:]))
    if not shutil.which("whisper-quantize"):
        give_up("whisper-quantize is not on PATH")
    CACHE = fill_cache()
    HUB = Hub(CACHE)
    threading.Thread(target=HUB.serve_forever, daemon=True).start()
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    finally:
        HUB.shutdown()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Tests of tarnovox-models against a stand-in for the model hub:

    models_test.py --program PATH

An HTTP server on 127.0.0.1, started here, serves the real tiny checkpoint
as the hub lays it out (/openai/whisper-tiny/resolve/REV/FILE, the large
file by a redirect) with byte ranges, and the Silero model when a copy of
it lies beside the cache, and misbehaves as a case asks: it cuts a body
short, ignores ranges, alters a byte, answers with a web page or announces
a wrong Content-Length. HF_ENDPOINT points the program at it.

The checkpoint's files are kept in $TARNOVOX_HF_CACHE, filled once from the
real hub ($HF_ENDPOINT as this test is started, else huggingface.co). When
they cannot be had, the run is skipped (exit 77), or fails when CI is
"true". The conversion's own checks are tried on hostile checkpoints made
here. Uses only the standard library.
"""
import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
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
# The models the program builds from them, as the catalogue pins them.
BUILT = {
    "tiny": "ca300413dd962d4665735048ed3a0bc8faa0d3982824440d24e345e43c460554",
    "tiny-q8_0": "97edd25218543ec0ca534c98be343de0abf2c1e121ab22d85c869123540f7a88",
    "tiny-q5_1": "68dd5f58b803ac60f1c035e2b0ec4be912b9b9dcd28cb99b92d53c9c74bfcdee",
}
MODEL = "tiny-q8_0"
MODEL_FILE = "ggml-tiny-q8_0.bin"
MODEL_SHA256 = BUILT[MODEL]
# The Silero model that comes with a whisper model, served from a copy
# beside the cache when there is one.
VAD_REPO, VAD_REVISION, VAD_FILE = "ggml-org/whisper-vad", "main", "ggml-silero-v6.2.0.bin"
VAD_SIZE = 885098
VAD_SHA256 = "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987"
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
    vad = os.path.join(cache, VAD_REPO, VAD_REVISION, VAD_FILE)
    if not os.path.isfile(vad):
        for there in (os.path.dirname(os.path.abspath(cache)),
                      os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "../../../../shared/models")):
            copy = os.path.join(there, VAD_FILE)
            if os.path.isfile(copy) and sha256(copy) == VAD_SHA256:
                os.makedirs(os.path.dirname(vad), exist_ok=True)
                shutil.copyfile(copy, vad + ".tmp")
                os.replace(vad + ".tmp", vad)
                break
    return cache


def have_vad():
    return os.path.isfile(os.path.join(CACHE, VAD_REPO, VAD_REVISION, VAD_FILE))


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
        self.cut_after = None    # bytes of cut_file sent before closing
        self.cut_file = "model.safetensors"
        self.ignore_range = False
        self.alter = None        # a file served with its middle byte changed
        self.html = None         # a file answered with a web page instead
        self.length = {}         # Content-Length announced, by file name
        self.hidden = set()      # files answered with 404
        self.pace = 0            # seconds of pause after each MiB sent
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
        if not os.path.isfile(path) or file in hub.hidden:
            return self.fail(404)
        if hub.html == file:
            page = b"<!doctype html><html><body>Sign in to continue</body></html>\n" * 40
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            hub.sent[file] = hub.sent.get(file, 0) + len(page)
            self.close_connection = True
            return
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
        self.send_header("Content-Length", str(hub.length.get(file, size - start)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        end = size
        if hub.cut_after is not None and file == hub.cut_file:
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
                    if hub.pace:
                        time.sleep(hub.pace)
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
        # The program builds models by itself: on its PATH only a python3
        # without numpy, as a venv first on PATH may be, and no quantiser.
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "python3"), "w") as f:
            f.write("#!/bin/sh\necho \"No module named 'numpy'\" >&2\nexit 1\n")
        os.chmod(os.path.join(bin_dir, "python3"), 0o755)
        self.env = dict(os.environ, HF_ENDPOINT=HUB.url, HOME=self.tmp, no_proxy="127.0.0.1",
                        PATH=bin_dir)
        for name in ("TARNOVOX_MODEL_DIR", "XDG_DATA_HOME"):
            self.env.pop(name, None)

    def folder(self, name="models"):
        return os.path.join(self.tmp, name)

    def run_tool(self, *args, env=None):
        return subprocess.run([ARGS.program] + list(args), capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL, cwd=self.tmp,
                              env=env or self.env)

    def get(self, folder, name=MODEL, env=None, *options):
        return self.run_tool("get", "--dir", folder, *options, name, env=env)

    def assert_installed(self, done, folder, file=MODEL_FILE, digest=MODEL_SHA256):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sha256(os.path.join(folder, file)), digest)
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

    def test_failures_leave_no_model_and_say_why(self):
        offline = dict(self.env, HF_ENDPOINT="http://127.0.0.1:%d" % closed_port())
        size = CHECKPOINT["model.safetensors"][0]
        cases = [
            # (case, model, how the server misbehaves, environment, the reason's words)
            ("altered bytes", MODEL, {"alter": "model.safetensors"}, None,
             "does not match the table"),
            ("not on the hub", MODEL, {"hidden": {"model.safetensors"}}, None, "HTTP 404"),
            ("no network", MODEL, {}, offline, "no connection"),
            # a login page with a 200: nothing of it is kept to resume from
            ("a web page", MODEL, {"html": "model.safetensors"}, None, "web page (text/html)"),
            # more announced than the file holds, and the body cut short: not
            # bytes to resume from either
            ("a huge Content-Length, cut short", MODEL,
             {"length": {"model.safetensors": 10 ** 12}, "cut_after": CUT}, None,
             "broke off after %d of %d bytes" % (CUT, size)),
            ("a short Content-Length", MODEL,
             {"length": {"model.safetensors": CUT}, "cut_after": CUT}, None,
             "the server sent %d of %d bytes" % (CUT, size)),
        ]
        for case, name, misbehaviour, env, fragment in cases:
            with self.subTest(case=case):
                folder = self.folder(case.replace(" ", "-"))
                HUB.reset()
                for attr, value in misbehaviour.items():
                    setattr(HUB, attr, value)
                done = self.get(folder, name, env=env)
                self.assert_failed(done, folder, fragment, name)
                parts = [f for _, _, files in os.walk(folder) for f in files
                         if f.endswith(".part")]
                self.assertEqual(parts, [], "a partial file to resume was left")

    def test_a_web_page_costs_no_second_failure(self):
        folder = self.folder()
        HUB.html = "model.safetensors"
        self.assert_failed(self.get(folder), folder, "web page")
        HUB.reset()
        self.assert_installed(self.get(folder), folder)
        self.assertEqual(self.safetensors_ranges(), [], "resumed after the web page")

    def test_a_whole_body_is_checked_whatever_its_content_length(self):
        if not have_vad():
            self.skipTest("no copy of %s to serve" % VAD_FILE)
        cases = [
            # (announced length, the server alters a byte, installed, words)
            (10 ** 12, False, True, "installed"),
            (VAD_SIZE * 100, True, False, "does not match the table"),
        ]
        for length, altered, installed, words in cases:
            with self.subTest(length=length, altered=altered):
                folder = self.folder("length-%d-%d" % (length, altered))
                HUB.reset()
                HUB.length = {VAD_FILE: length}
                HUB.alter = VAD_FILE if altered else None
                done = self.get(folder, "silero-v6.2.0")
                if installed:
                    self.assert_installed(done, folder, VAD_FILE, VAD_SHA256)
                    self.assertIn(words, done.stdout)
                else:
                    self.assert_failed(done, folder, words, "silero-v6.2.0")

    def test_two_gets_at_once_share_nothing(self):
        # The server ignores ranges, so that a second run sharing the first
        # one's partial file would start it again under the first one.
        folder = self.folder()
        HUB.ignore_range = True
        HUB.pace = 0.005  # the first run is still downloading when the second starts
        runs = [subprocess.Popen([ARGS.program, "get", "--dir", folder, MODEL], env=self.env,
                                 cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(2)]
        done = [(r.wait(timeout=120), r.stdout.read(), r.stderr.read()) for r in runs]
        for r in runs:
            r.stdout.close()
            r.stderr.close()
        for rc, out, err in done:
            self.assertEqual(rc, 0, err)
        outs = sorted(out for _, out, _ in done)
        self.assertIn("%s: already installed" % MODEL, outs[0])
        self.assertIn("%s: installed" % MODEL, outs[1])
        waited = [err for _, _, err in done if "waiting for another tarnovox-models" in err]
        self.assertEqual(len(waited), 1, [err for _, _, err in done])
        self.assertEqual(HUB.sent["model.safetensors"], CHECKPOINT["model.safetensors"][0],
                         "the checkpoint was downloaded twice")
        self.assert_installed(self.run_tool("verify", "--dir", folder, MODEL), folder)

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


def safetensors(tensors, header=None, tail=b""):
    """A safetensors file: tensors maps a name to (dtype, shape, offsets,
    data bytes), written in order; header replaces the JSON when given."""
    meta = {"__metadata__": {"format": "pt"}}
    data = b""
    for name, (dtype, shape, offsets, payload) in tensors.items():
        meta[name] = {"dtype": dtype, "shape": shape, "data_offsets": offsets}
        data += payload
    text = header if header is not None else json.dumps(meta).encode()
    return struct.pack("<Q", len(text)) + text + data + tail


def f32(count):
    return struct.pack("<%df" % count, *[0.5] * count)


class Convert(Case):
    """convert: a checkpoint folder into a model file, checked at every
    step."""

    def checkpoint(self):
        return os.path.join(CACHE, REPO, REVISION)

    def test_the_tiny_checkpoint_gives_the_catalogues_bytes(self):
        for name, digest in BUILT.items():
            with self.subTest(model=name):
                out = os.path.join(self.tmp, name + ".bin")
                quant = name.split("-")[1:]
                done = self.run_tool("convert", self.checkpoint(), out, *quant)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(sha256(out), digest)
                self.assertEqual(os.listdir(self.tmp).count(name + ".bin.tmp"), 0)

    def hostile(self, case, blob=None, config=None):
        folder = os.path.join(self.tmp, re.sub(r"\W+", "-", case))
        os.makedirs(folder)
        with open(os.path.join(self.checkpoint(), "config.json")) as f:
            settings = json.load(f)
        settings.update(config or {})
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(settings, f)
        shutil.copyfile(os.path.join(self.checkpoint(), "vocab.json"),
                        os.path.join(folder, "vocab.json"))
        with open(os.path.join(folder, "model.safetensors"), "wb") as f:
            f.write(blob if blob is not None else safetensors(
                {"model.encoder.conv1.bias": ("F32", [4], [0, 16], f32(4))}))
        return folder

    def test_a_hostile_checkpoint_is_one_line_and_no_file(self):
        ok_bias = ("F32", [4], [0, 16], f32(4))
        cases = [
            # (case, model.safetensors, config.json's changes, the reason's words)
            ("header length past the file",
             struct.pack("<Q", 1 << 40) + b"{}", None, "header length"),
            ("header of 0 bytes", struct.pack("<Q", 0), None, "header length"),
            ("file shorter than its length", b"\x10\x00", None, "header length"),
            ("header not JSON", safetensors({}, header=b"{not json"), None, "not a JSON object"),
            ("header a JSON list", safetensors({}, header=b"[1, 2]"), None, "not a JSON object"),
            ("offsets past the data",
             safetensors({"model.encoder.conv1.bias": ("F32", [4], [0, 16], f32(2))}), None,
             "outside the file"),
            ("offsets backwards",
             safetensors({"model.encoder.conv1.bias": ("F32", [0], [16, 0], f32(4))}), None,
             "outside the file"),
            ("offsets overlapping",
             safetensors({"model.encoder.conv1.bias": ok_bias,
                          "model.encoder.conv2.bias": ("F32", [4], [8, 24], f32(2))}), None,
             "overlap"),
            ("bytes not the shape's",
             safetensors({"model.encoder.conv1.bias": ("F32", [5], [0, 16], f32(4))}), None,
             "16 bytes for 5 elements"),
            ("absurd shape",
             safetensors({"model.encoder.conv1.bias": ("F32", [1 << 40, 1 << 40], [0, 16],
                                                       f32(4))}), None, "impossible shape"),
            ("negative dimension",
             safetensors({"model.encoder.conv1.bias": ("F32", [-4], [0, 16], f32(4))}), None,
             "impossible shape"),
            ("too many dimensions",
             safetensors({"model.encoder.conv1.bias": ("F32", [1, 1, 1, 1, 4], [0, 16],
                                                       f32(4))}), None, "5 dimensions"),
            ("wrong dtype",
             safetensors({"model.encoder.conv1.bias": ("I64", [2], [0, 16], f32(4))}), None,
             "dtype I64"),
            ("entry without offsets",
             safetensors({}, header=b'{"model.encoder.conv1.bias": {"dtype": "F32", '
                                    b'"shape": [4]}}') + f32(4), None, "no dtype, shape"),
            ("unknown layer tensor",
             safetensors({"model.encoder.layers.0.bogus.weight": ok_bias}), None,
             "unknown tensor model.encoder.layers.0.bogus.weight"),
            ("huge mel count", None, {"num_mel_bins": 10 ** 9}, "num_mel_bins"),
            ("mel count not a number", None, {"num_mel_bins": "80"}, "num_mel_bins"),
            ("no vocab size", None, {"vocab_size": None}, "vocab_size"),
        ]
        for case, blob, config, words in cases:
            with self.subTest(case=case):
                folder = self.hostile(case, blob, config)
                out = os.path.join(folder, "out.bin")
                done = self.run_tool("convert", folder, out, "q8_0")
                self.assertEqual(done.returncode, 1, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("tarnovox-models: "), lines[0])
                self.assertIn(words, lines[0])
                left = [f for f in os.listdir(folder) if f.startswith("out.bin")]
                self.assertEqual(left, [], "a partial file was left")

    def test_a_well_formed_checkpoint_converts(self):
        # the reading of a small checkpoint, tensor for tensor: 16-bit
        # rounding, the float32 vectors, dropped dimensions of 1 and the
        # names whisper.cpp gives them
        values = [1.0, 1 + 2 ** -11, 1 + 3 * 2 ** -11, 65504.0, 1e-8, -2.5]
        matrix = struct.pack("<4f", 1.0, 2.0, 3.0, 1 + 2 ** -11)
        blob = safetensors({
            "model.decoder.layers.3.fc1.weight": ("F32", [2, 1, 2], [0, 16], matrix),
            "model.encoder.conv1.bias": ("F32", [6], [16, 40], struct.pack("<6f", *values)),
            "proj_out.weight": ("F16", [1], [40, 42], b"\x00\x3c"),
        })
        folder = self.hostile("small", blob)
        out = os.path.join(folder, "out.bin")
        done = self.run_tool("convert", folder, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            data = f.read()
        tensors = {}
        at = data.index(b"decoder.blocks.3.mlp.0.weight") - 4 * 5
        while at < len(data):
            ndim, length, ftype = struct.unpack_from("<3i", data, at)
            shape = struct.unpack_from("<%di" % ndim, data, at + 12)
            name = data[at + 12 + 4 * ndim:at + 12 + 4 * ndim + length].decode()
            at += 12 + 4 * ndim + length
            count = 1
            for d in shape:
                count *= d
            fmt = "<%d%s" % (count, "f" if ftype == 0 else "e")
            tensors[name] = (shape, ftype, struct.unpack_from(fmt, data, at))
            at += struct.calcsize(fmt)
        self.assertEqual(sorted(tensors), ["decoder.blocks.3.mlp.0.weight", "encoder.conv1.bias"])
        self.assertEqual(tensors["decoder.blocks.3.mlp.0.weight"],
                         ((2, 2), 1, (1.0, 2.0, 3.0, 1.0)))
        # ties to even, the largest half, a subnormal half's value
        self.assertEqual(tensors["encoder.conv1.bias"][:2], ((1, 6), 0))
        self.assertEqual(tensors["encoder.conv1.bias"][2][:4], (1.0, 1.0, 1 + 2 ** -9, 65504.0))
        self.assertAlmostEqual(tensors["encoder.conv1.bias"][2][4], 2 ** -24 * round(1e-8 / 2 ** -24))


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
        # the Silero model came with it
        others = [l for n, l in rows.items()
                  if n not in (MODEL, "silero-v6.2.0") and "not installed" not in l]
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
                 ["path", "--dir", self.tmp, MODEL], ["list", MODEL], ["--frobnicate", "list"],
                 ["convert", self.tmp], ["convert", self.tmp, "out.bin", "q4_k"]]
        for args in cases:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("usage:", done.stderr)

    def test_an_unknown_name_is_answered_with_the_nearest_ones(self):
        cases = [
            # (name asked for, the hint, or None for a name near no model)
            ("base.en-q8", "did you mean base.en-q8_0?"),
            ("Base.en-q8", "did you mean base.en-q8_0?"),
            ("tiny q8", "did you mean tiny-q8_0?"),
            ("smal.en", "did you mean small.en?"),
            ("tiny-q5", "did you mean tiny-q5_1?"),
            ("..", None),
            ("whisper", None),
        ]
        for name, hint in cases:
            with self.subTest(name=name):
                done = self.run_tool("get", "--dir", self.folder(), name)
                self.assertEqual(done.returncode, 2, done.stderr)
                first = done.stderr.splitlines()[0]
                self.assertIn("unknown model '%s'" % name, first)
                if hint:
                    self.assertIn(hint, first)
                else:
                    self.assertNotIn("did you mean", first)
                self.assertNotIn("fetches it", done.stderr)
                self.assertEqual(HUB.requests, [])

    def test_names_match_in_any_case(self):
        folder = self.folder()
        self.assert_installed(self.get(folder, "TINY-Q8_0", None, "--no-vad"), folder)
        checked = self.run_tool("verify", "--dir", folder, "Ggml-Tiny-Q8_0.bin")
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertIn("tiny-q8_0: ok", checked.stdout)

    def test_get_finds_a_model_in_another_model_folder(self):
        first, user = self.folder("first"), os.path.join(self.tmp, "data", "tarnovox", "models")
        os.makedirs(user)
        shutil.copyfile(os.path.join(os.path.dirname(CACHE), MODEL_FILE)
                        if os.path.isfile(os.path.join(os.path.dirname(CACHE), MODEL_FILE))
                        else self.build_model(), os.path.join(user, MODEL_FILE))
        env = dict(self.env, TARNOVOX_MODEL_DIR=first, XDG_DATA_HOME=os.path.join(self.tmp, "data"))
        HUB.reset()
        done = self.run_tool("get", "--no-vad", MODEL, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("already installed in another model folder, sha256 checked: %s"
                      % os.path.join(user, MODEL_FILE), done.stdout)
        self.assertEqual(HUB.requests, [])
        self.assertFalse(os.path.exists(os.path.join(first, MODEL_FILE)))
        # a wrong copy there is no model: get builds the right one, or names
        # a right one in a later folder (a build tree's source models/)
        flip_byte(os.path.join(user, MODEL_FILE), 1000)
        done = self.run_tool("get", "--no-vad", MODEL, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        named = re.search(r"^%s: (?:installed|already installed.*checked): (.*)$" % MODEL,
                          done.stdout, re.M)
        self.assertTrue(named, done.stdout)
        self.assertNotEqual(named.group(1), os.path.join(user, MODEL_FILE))
        self.assertEqual(sha256(named.group(1)), MODEL_SHA256)

    def build_model(self):
        out = os.path.join(self.tmp, "built-" + MODEL_FILE)
        done = self.run_tool("convert", os.path.join(CACHE, REPO, REVISION), out, "q8_0")
        self.assertEqual(done.returncode, 0, done.stderr)
        return out


class Vad(Case):
    """The Silero model comes with a whisper model unless asked not to."""

    def test_the_vad_model_comes_with_a_whisper_model(self):
        if not have_vad():
            self.skipTest("no copy of %s to serve" % VAD_FILE)
        cases = [
            # (options, the server has it, the Silero model installed, words on stderr)
            ([], True, True, None),
            (["--no-vad"], True, False, None),
            ([], False, False, "silero-v6.2.0: not fetched: "),
        ]
        for options, served, installed, words in cases:
            with self.subTest(options=options, served=served):
                folder = self.folder("vad-%s-%s" % ("".join(options), served))
                HUB.reset()
                if not served:
                    HUB.hidden = {VAD_FILE}
                done = self.get(folder, MODEL, None, *options)
                self.assert_installed(done, folder)
                self.assertEqual(os.path.exists(os.path.join(folder, VAD_FILE)), installed)
                if installed:
                    self.assertEqual(sha256(os.path.join(folder, VAD_FILE)), VAD_SHA256)
                if words:
                    self.assertIn(words, done.stderr)
                    self.assertIn("tarnovox-models get silero-v6.2.0", done.stderr)
                    self.assertNotIn("tarnovox-models: ", done.stderr)

def main():
    global ARGS, HUB, CACHE
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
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

"""tarnovox-serve through real WebSocket clients, with the real model."""
import asyncio
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import websockets

from serve_support import JFK, MODEL, SERVER, Server, play, read_audio, word_errors, words

JFK_WORDS = "and so my fellow americans ask not what your country can do for you " \
            "ask what you can do for your country"


def assert_jfk(test, text):
    errors = word_errors(words(JFK_WORDS), words(text))
    test.assertLessEqual(errors, 4, text)


def stopped_cleanly(server):
    """Stops the server: it exits with 0 and no worker of it crashed."""
    check = unittest.TestCase()
    check.assertEqual(server.stop(), 0, "".join(server.log))
    check.assertEqual(server.troubles(), [])


def raw_upgrade(port, path="/v1/stream", headers=None):
    """A WebSocket upgrade request by hand, for the answers a client library
    hides: the status, the headers and the body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    h = {"Upgrade": "websocket", "Connection": "Upgrade",
         "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
    h.update(headers or {})
    conn.request("GET", path, headers=h)
    res = conn.getresponse()
    got = res.status, dict(res.getheaders()), res.read() if res.status != 101 else b""
    conn.close()
    return got


class Transcription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-streams", "8")

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.server)

    def test_float_at_16k_and_s16_at_48k_give_the_same_words(self):
        jfk, rate = read_audio(JFK)
        self.assertEqual(rate, 16000)
        with tempfile.TemporaryDirectory() as tmp:
            path48 = os.path.join(tmp, "jfk48.wav")
            subprocess.run(["sox", JFK, "-r", "48000", path48], check=True)
            jfk48, rate48 = read_audio(path48, dtype="int16")

        async def both():
            return await asyncio.gather(
                play(self.server.url, jfk, 16000, {"format": "f32le", "rate": 16000}),
                play(self.server.url, jfk48, 48000, {"format": "s16le", "rate": 48000}))

        f32, s16 = asyncio.run(both())
        for played in (f32, s16):
            self.assertEqual(played.close_code, 1000)
            assert_jfk(self, played.text)
            # every document but the last holds results; the last one, sent
            # after stop, carries the stream's statistics
            self.assertTrue(all(d["segments"] for d in played.documents[:-1]))
            self.assertIn("stats", played.documents[-1])
            ids = [s["id"] for s in played.finals]
            self.assertEqual(ids, sorted(set(ids)))
        self.assertLessEqual(word_errors(words(f32.text), words(s16.text)), 2,
                             (f32.text, s16.text))

    def test_four_clients_at_once_each_get_their_own_text(self):
        sentences = ["The weather today is sunny and warm.",
                     "Please send the report to the office by Friday.",
                     "Turn left at the next traffic light.",
                     "We will meet in the garden after lunch."]
        recordings = []
        with tempfile.TemporaryDirectory() as tmp:
            for i, s in enumerate(sentences):
                path = os.path.join(tmp, f"{i}.wav")
                subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", path, s], check=True)
                recordings.append(read_audio(path))

        async def together():
            # espeak-ng speaks at 22050 Hz: the server converts
            return await asyncio.gather(*[
                play(self.server.url, a, r, {"rate": r}) for a, r in recordings])

        results = asyncio.run(together())
        for i, played in enumerate(results):
            self.assertEqual(played.close_code, 1000)
            got = words(played.text)
            own = word_errors(words(sentences[i]), got)
            self.assertLessEqual(own, len(words(sentences[i])) // 4, played.text)
            for j, other in enumerate(sentences):
                if j != i:
                    self.assertLess(own, word_errors(words(other), got), played.text)


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-streams", "16", "--idle-seconds", "2",
                            "--allow-origin", "http://captions.example")

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.server)

    def test_each_bad_input_gets_its_close_while_others_are_served(self):
        cases = [  # name, first message, binary messages, close code, reason part
            ("not JSON", "hello", [], 1008, "not a JSON"),
            ("not an object", "[16000]", [], 1008, "not a JSON object"),
            ("a key the server does not take", {"model": "/etc/passwd"}, [], 1008, "unknown key"),
            ("unknown format", {"format": "mp3"}, [], 1003, "format"),
            ("rate out of range", {"rate": 5}, [], 1003, "rate"),
            ("language that is not a code", {"language": "../en"}, [], 1008, "language"),
            ("language the recogniser does not know", {"language": "xx"}, [], 1008,
             "unknown language code: xx"),
            ("part of a sample", {"format": "f32le"}, [b"\0" * 4000, b"\0" * 6], 1007,
             "whole samples"),
            ("part of an s16 sample", {"format": "s16le"}, [b"\0" * 3], 1007, "whole samples"),
            ("a message over 1 MiB", None, [b"\0" * (1024 * 1024 + 4)], 1009, ""),
            ("a second description", {"rate": 16000}, [json.dumps({"rate": 16000})], 1008,
             "unknown message"),
            ("no audio", {"rate": 16000}, [], 1000, "idle"),
        ]
        jfk, _ = read_audio(JFK)

        async def bad(first, messages):
            async with websockets.connect(self.server.url, compression=None,
                                          max_size=None) as ws:
                try:
                    if first is not None:
                        await ws.send(first if isinstance(first, str) else json.dumps(first))
                    for m in messages:
                        await ws.send(m)
                    async for _ in ws:
                        pass
                except websockets.ConnectionClosed:
                    pass
                await ws.wait_closed()
                return ws.close_code, ws.close_reason

        async def all_at_once():
            good = asyncio.create_task(play(self.server.url, jfk, 16000, {"language": "en"}))
            outcomes = await asyncio.gather(*[bad(f, m) for _, f, m, _, _ in cases])
            return outcomes, await good

        outcomes, good = asyncio.run(all_at_once())
        for (name, _, _, code, reason), (got_code, got_reason) in zip(cases, outcomes):
            with self.subTest(name):
                self.assertEqual(got_code, code, got_reason)
                self.assertIn(reason, got_reason)
        self.assertEqual(good.close_code, 1000)
        assert_jfk(self, good.text)
        self.assertTrue(self.server.wait_for_workers(0))

    def test_bad_settings_fail_before_the_server_listens(self):
        """The library's table checks the options (bad usage: 2), and a
        language or a Silero model the library refuses fails the start (1)."""
        cases = [  # options, status, the message after the prefix
            (["--step-ms", "10"], 2,
             "invalid value '10' for --step-ms: expected an integer from 50 to 10000"),
            (["--vad", "webrtc"], 2,
             "invalid value 'webrtc' for --vad: expected silero, energy or off"),
            (["--language", "xx"], 1, "unknown language code: xx"),
            (["--vad-model", "/nonexistent/vad.bin"], 1,
             "the Silero VAD model '/nonexistent/vad.bin' could not be loaded"),
        ]
        for options, status, message in cases:
            with self.subTest(options):
                r = subprocess.run([SERVER, "--port", "0", "--model", MODEL, *options],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertNotIn("listening", r.stderr)
                last = r.stderr.rstrip("\n").split("\n")[-1]
                self.assertTrue(last.startswith("tarnovox-serve: " + message), r.stderr)

    def test_http_paths_and_origins(self):
        port = self.server.port
        own = f"http://127.0.0.1:{port}"
        cases = [  # path, headers, status
            ("/v1/stream", {}, 101),
            ("/v1/stream", {"Origin": own}, 101),
            ("/v1/stream", {"Origin": "http://captions.example"}, 101),
            ("/v1/stream", {"Origin": "http://elsewhere.example"}, 403),
            ("/v1/stream", {"Origin": "null"}, 403),
            ("/v1/streams", {}, 404),
            ("/../v1/stream", {}, 404),
            ("/index.html/../../etc/passwd", {}, 404),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, _, _ = raw_upgrade(port, path, headers)
                self.assertEqual(got, status)
        for path, status, served in (("/", 200, "index.html"), ("/app.js", 200, "app.js"),
                                     ("/v1/stream", 426, None)):
            with self.subTest(path=path):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", path)
                res = conn.getresponse()
                body = res.read()
                conn.close()
                self.assertEqual(res.status, status)
                if served:
                    with open(os.path.join(os.path.dirname(__file__), "..", "web", served),
                              "rb") as f:
                        self.assertEqual(body, f.read())
        self.assertTrue(self.server.wait_for_workers(0))

    def test_a_client_killed_mid_stream_leaves_no_worker(self):
        client = subprocess.Popen([sys.executable, "-c", f"""
import asyncio, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from serve_support import play, read_audio, JFK
samples, _ = read_audio(JFK)
asyncio.run(play({self.server.url!r}, samples, 16000, {{"language": "en"}}))
"""])
        try:
            self.assertTrue(self.server.wait_for_workers(1), "the client's worker never started")
            time.sleep(3)
            self.assertEqual(len(self.server.workers()), 1)
        finally:
            client.send_signal(signal.SIGKILL)
            client.wait()
        self.assertTrue(self.server.wait_for_workers(0, within=5), self.server.workers())


class Limits(unittest.TestCase):
    def test_a_stream_over_the_limit_gets_503_and_the_next_one_gets_in(self):
        server = Server("--max-streams", "1")
        try:
            jfk, _ = read_audio(JFK)

            async def scenario():
                async with websockets.connect(server.url, compression=None) as held:
                    await held.send(json.dumps({"language": "en"}))
                    await held.send(jfk[:16000].tobytes())
                    status, headers, body = await asyncio.to_thread(raw_upgrade, server.port)
                    await held.send(json.dumps({"type": "stop"}))
                    async for _ in held:
                        pass
                return status, headers, body

            status, headers, body = asyncio.run(scenario())
            self.assertEqual(status, 503)
            self.assertGreater(int(headers["Retry-After"]), 0)
            self.assertIn(b"busy", body)
            self.assertTrue(server.wait_for_workers(0))
            played = asyncio.run(play(server.url, jfk, 16000, {"language": "en"}, pace=False))
            self.assertEqual(played.close_code, 1000)
            assert_jfk(self, played.text)
        finally:
            stopped_cleanly(server)

    def test_sigterm_closes_every_stream_with_1001_and_its_last_results(self):
        server = Server("--max-streams", "4")
        jfk, _ = read_audio(JFK)

        async def scenario():
            clients = [asyncio.create_task(play(server.url, jfk, 16000, {"language": "en"}))
                       for _ in range(2)]
            await asyncio.to_thread(server.wait_for_workers, 2)
            await asyncio.sleep(4)
            server.proc.send_signal(signal.SIGTERM)
            return await asyncio.gather(*clients)

        try:
            for played in asyncio.run(scenario()):
                self.assertEqual(played.close_code, 1001)
                self.assertIn("stats", played.documents[-1])
                # four seconds of jfk hold its first sentence
                self.assertIn("fellow americans", " ".join(words(played.text)))
            self.assertEqual(server.proc.wait(timeout=30), 0)
            self.assertEqual(server.workers(), [])
        finally:
            stopped_cleanly(server)


class Installed(unittest.TestCase):
    """The server as installed with cmake --install and its models with
    scripts/fetch-models.sh --install: it finds the library, the model by its
    default name and the page in its own prefix."""

    def test_installed_server_serves_the_page_and_a_stream(self):
        build, source = os.environ["TARNOVOX_BUILD_DIR"], os.environ["TARNOVOX_SOURCE_DIR"]
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                           check=True, capture_output=True)
            subprocess.run(["bash", os.path.join(source, "scripts", "fetch-models.sh"),
                            "--install", prefix], check=True, capture_output=True)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("HOME", "XDG_DATA_HOME", "TARNOVOX_MODEL", "OMP_WAIT_POLICY")}
            env["HOME"] = os.path.join(prefix, "nobody")
            proc = subprocess.Popen(
                [os.path.join(prefix, "bin", "tarnovox-serve"), "--port", "0", "-l", "en"],
                env=env, stderr=subprocess.PIPE, text=True)
            try:
                line = proc.stderr.readline()
                self.assertRegex(line, r"listening on http://127\.0\.0\.1:\d+/", line)
                port = int(line.split(":")[3].split("/")[0])
                # OpenMP reads its policy before main: the server must have
                # run itself again with it for the workers to inherit it
                with open(f"/proc/{proc.pid}/environ", "rb") as f:
                    self.assertIn(b"OMP_WAIT_POLICY=PASSIVE", f.read().split(b"\0"))
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/")
                page = conn.getresponse().read()
                with open(os.path.join(prefix, "share", "tarnovox", "web", "index.html"),
                          "rb") as f:
                    self.assertEqual(page, f.read())
                jfk, _ = read_audio(JFK)
                played = asyncio.run(play(f"ws://127.0.0.1:{port}/v1/stream", jfk, 16000,
                                          pace=False))
                self.assertEqual(played.close_code, 1000)
                assert_jfk(self, played.text)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=30), 0)
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()

"""tarnovox-serve through real WebSocket clients, with the real model."""
import asyncio
import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
import websockets
from prometheus_client.parser import text_string_to_metric_families

from serve_support import (BINARY, CLOSE, ISOLATION, JFK, MODEL, SERVER, TEXT, RawWebSocket,
                           Server, alive, client_frame, flood, play, read_audio, upgrade_request,
                           word_errors, words)

# The server is built with this sanitizer ("address"), or empty.
SANITIZED = os.environ.get("TARNOVOX_SERVE_SANITIZED", "")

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


def raw_http(port, data, shut=False):
    """Sends data as it is (then ends the sending side, with shut) and reads
    the answer to its end: (status, body), status None when the server closed
    without answering."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        if shut:
            sock.shutdown(socket.SHUT_WR)
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", head)
    return (int(m.group(1)) if m else None), body


def unacknowledged(port, client_port):
    """What the server's side of a loopback connection holds that the client
    has not acknowledged, in bytes (tx_queue in /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1].split(":"), fields[2].split(":")
            if int(local[1], 16) == port and int(remote[1], 16) == client_port:
                return int(fields[4].split(":")[0], 16)
    return 0


def page_file(name):
    with open(os.path.join(os.path.dirname(__file__), "..", "web", name), "rb") as f:
        return f.read()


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
            subprocess.run(["sox", "-R", JFK, "-r", "48000", path48], check=True)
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

    def test_raw_bytes_are_s16le_unless_the_description_says_f32le(self):
        """A WAV file's 16-bit data goes as it is, with or without a
        description; float32 samples need "format": "f32le"; and float32
        sent as if 16-bit is no speech (nothing comes of it, or other
        words)."""
        s16, _ = read_audio(JFK, dtype="int16")
        f32, _ = read_audio(JFK)
        cases = [  # name, first message, samples, the words are jfk's
            ("s16 without a first message", None, s16, True),
            ("s16 with a description without format", {"language": "en"}, s16, True),
            ("f32 described as f32le", '{"format": "f32le"}', f32, True),
            ("f32 without a first message", None, f32, False),
        ]

        async def all_at_once():
            return await asyncio.gather(*[play(self.server.url, samples, 16000, first,
                                               pace=False) for _, first, samples, _ in cases])

        for (name, _, _, jfk_words), played in zip(cases, asyncio.run(all_at_once())):
            with self.subTest(name):
                self.assertEqual(played.close_code, 1000)
                errors = word_errors(words(JFK_WORDS), words(played.text))
                if jfk_words:
                    self.assertLessEqual(errors, 4, played.text)
                else:
                    self.assertGreater(errors, 10, played.text)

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


    def test_client_settings_go_through_the_table(self):
        """The first message's settings reach the stream (its statistics
        tell them back, result_detail gives the finals their words), and
        one the table refuses comes back as the library's code and text
        before the close."""
        jfk, _ = read_audio(JFK)
        refusals = [  # first message, the library's text
            ({"max_utterance_ms": "long"},
             "max_utterance_ms: 'long' is not an integer from 1000 to 30000"),
            ({"prompt": "x" * 1001},
             "prompt: '%s' is not UTF-8 text of at most 1000 bytes" % ("x" * 64)),
            ({"result_detail": "maybe"}, "result_detail: 'maybe' is not 0 or 1"),
        ]

        async def all_at_once():
            return await asyncio.gather(
                play(self.server.url, jfk, 16000,
                     {"endpoint_ms": 200, "max_utterance_ms": "6000", "language": "en",
                      "result_detail": True, "prompt": "Kennedy"},
                     pace=False),
                *[play(self.server.url, None, 16000, first, stop=False)
                  for first, _ in refusals])

        taken, *refused = asyncio.run(all_at_once())
        self.assertEqual(taken.close_code, 1000)
        assert_jfk(self, taken.text)
        stats = taken.documents[-1]["stats"]
        self.assertEqual((stats["endpoint_ms"], stats["max_utterance_ms"]), (200, 6000))
        self.assertTrue(taken.finals)
        for seg in taken.finals:
            self.assertEqual(seg["language"], "en")
            self.assertEqual(" ".join(w["text"] for w in seg["words"]), seg["text"], seg)
        for (first, text), played in zip(refusals, refused):
            with self.subTest(first=list(first)):
                self.assertEqual(played.documents, [{"error": text, "code": -1}])
                self.assertEqual((played.close_code, played.close_reason), (1008, text))

    def test_server_options_are_the_defaults_a_client_may_change(self):
        """--words is every stream's result_detail unless the client turns
        it off; a prompt the table refuses stops the server before it
        listens."""
        first_sentence = read_audio(JFK)[0][:3 * 16000]
        server = Server("--words", "--prompt", "Kennedy", "--max-streams", "2")
        try:
            async def both():
                return await asyncio.gather(
                    play(server.url, first_sentence, 16000, {}, pace=False),
                    play(server.url, first_sentence, 16000, {"result_detail": False},
                         pace=False))

            detailed, plain = asyncio.run(both())
        finally:
            stopped_cleanly(server)
        for played in (detailed, plain):
            self.assertEqual(played.close_code, 1000)
            self.assertIn("fellow americans", " ".join(words(played.text)))
        self.assertTrue(all(seg["words"] for seg in detailed.finals), detailed.finals)
        self.assertFalse([seg for seg in plain.finals if "words" in seg], plain.finals)
        r = subprocess.run([SERVER, "--port", "0", "--model", MODEL, "--prompt", "x" * 1001],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr, "tarnovox-serve: invalid value for --prompt: prompt: '%s' is "
                         "not UTF-8 text of at most 1000 bytes\n" % ("x" * 64))

    def test_frames_in_the_same_write_as_the_upgrade_request_reach_the_stream(self):
        """The front reads the request; the frames right behind it, sent in
        one write with it, are the worker's."""
        jfk, _ = read_audio(JFK)
        port = self.server.port
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            sock.sendall(upgrade_request(port)
                         + client_frame(TEXT, json.dumps({"language": "en", "format": "f32le"}).encode())
                         + client_frame(BINARY, jfk.tobytes())
                         + client_frame(TEXT, json.dumps({"type": "stop"}).encode()))
            ws = RawWebSocket(sock)
            self.assertEqual(ws.read_answer(), 101)
            documents, code, reason = ws.read_to_close()
        self.assertEqual(code, 1000, reason)
        assert_jfk(self, " ".join(s["text"].strip() for d in documents
                                  for s in d.get("segments", []) if s["final"]))
        self.assertIn("stats", documents[-1])


    def test_every_stop_gets_the_last_document(self):
        """The stop ends the stream with its last document, then 1000, also
        when no audio has come, and even when it is the first message."""
        cases = [  # name, first message, samples before the stop
            ("stop as the first message", None, None),
            ("stop after the description", {"language": "en", "rate": 8000}, None),
            ("stop after one sample", None, np.zeros(1, np.float32)),
        ]

        async def all_at_once():
            return await asyncio.gather(*[play(self.server.url, samples, 16000, first)
                                          for _, first, samples in cases])

        for (name, _, _), played in zip(cases, asyncio.run(all_at_once())):
            with self.subTest(name):
                self.assertEqual(played.close_code, 1000)
                self.assertEqual(len(played.documents), 1, played.documents)
                self.assertEqual(played.documents[0]["segments"], [])
                self.assertIn("decode_ms", played.documents[0]["stats"])

    def test_the_servers_live_min_ms_is_600_unless_the_option_or_the_client_says_otherwise(self):
        """The first second of jfk.wav, then silence: its utterance is
        between 0.6 and 0.8 s long at the end of the second step, so the
        server's default gives it a live result there, of a window that ends
        before its final's; with --live-min-ms 800, or a client's
        live_min_ms of 800, it gets none."""
        jfk, _ = read_audio(JFK)
        start = np.concatenate([jfk[:16000], np.zeros(32000, np.float32)])
        strict = Server("--live-min-ms", "800")
        try:
            async def both():
                return await asyncio.gather(
                    play(self.server.url, start, 16000, {"language": "en"}),
                    play(strict.url, start, 16000, {"language": "en"}),
                    play(self.server.url, start, 16000, {"language": "en", "live_min_ms": 800}))

            clients = ("server default", "--live-min-ms 800", "client's 800")
            for who, played, live_wanted in zip(clients, asyncio.run(both()), (True, False, False)):
                with self.subTest(who=who):
                    self.assertEqual(played.close_code, 1000)
                    self.assertEqual(len(played.finals), 1, played.documents)
                    self.assertIn("and so", " ".join(words(played.text)))
                    # live results of a shorter window than the final's: a
                    # live result of the final's own window (at the third
                    # step, before the endpoint) can come at any setting
                    end = played.finals[0]["t1_ms"]
                    sooner = [s for d in played.documents for s in d.get("segments", [])
                              if not s["final"] and s["t1_ms"] < end]
                    self.assertEqual(bool(sooner), live_wanted, played.documents)
        finally:
            stopped_cleanly(strict)


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The table's connections come all at once, and a stream counts as
        # a quarter of a decode slot until its own decodes tell: slots for
        # them all, though one alone decodes.
        cls.server = Server("--max-streams", "32", "--decode-slots", "8", "--idle-seconds", "2",
                            "--allow-origin", "http://captions.example",
                            "--allow-host", "captions.example")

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
            ("rate below 8000 Hz", {"format": "s16le", "rate": 7999}, [], 1003,
             "from 8000 to 768000 Hz"),
            ("language that is not a code", {"language": "../en"}, [], 1008, "language"),
            ("language the recogniser does not know", {"language": "xx"}, [], 1008,
             "unknown language code: xx"),
            ("part of a sample", {"format": "f32le"}, [b"\0" * 4000, b"\0" * 6], 1007,
             "whole samples"),
            ("part of an s16 sample", {"format": "s16le"}, [b"\0" * 3], 1007, "whole samples"),
            ("a message over 1 MiB", None, [b"\0" * (1024 * 1024 + 4)], 1009,
             "message over 1 MiB"),
            ("a described message over 1 MiB", {"format": "f32le"},
             [b"\0" * 4000, b"\0" * (4 << 20)], 1009, "message over 1 MiB"),
            ("a second description", {"rate": 16000}, [json.dumps({"rate": 16000})], 1008,
             "unknown message"),
            ("no audio", {"rate": 16000}, [], 1000, "idle"),
            ("a language code in capitals is taken", {"language": "EN"}, [], 1000, "idle"),
            ("a setting out of the table's range", {"endpoint_ms": 99999}, [], 1008,
             "endpoint_ms: '99999' is not an integer from 0 to 5000"),
            ("a setting that is no number", {"endpoint_ms": [300]}, [], 1008,
             "\"endpoint_ms\" must be a whole number"),
            ("utterances longer than the server's", {"max_utterance_ms": 20000}, [], 1008,
             "max_utterance_ms must be at most 10000 on this server"),
            ("live results sooner than the server's", {"live_min_ms": 300}, [], 1008,
             "live_min_ms must be at least 600 on this server"),
            ("an endpoint as long as the utterance",
             {"max_utterance_ms": 2000, "endpoint_ms": "2000"}, [], 1008,
             "endpoint_ms must be shorter than max_utterance_ms (2000)"),
            ("a setting that names a file", {"vad_model": "/etc/passwd"}, [], 1008,
             "unknown key"),
            ("a prompt that is no text", {"prompt": ["Kennedy"]}, [], 1008,
             "\"prompt\" must be a string"),
            ("a prompt with a NUL inside", {"prompt": "Kennedy\0/etc/passwd"}, [], 1008,
             "\"prompt\" must not hold NUL characters"),
            ("a prompt is text, never a file", {"prompt": "/etc/passwd"}, [], 1000, "idle"),
            ("translate as JSON true", {"translate": True}, [], 1000, "idle"),
        ]
        jfk, _ = read_audio(JFK)

        async def bad(first, messages):
            got = []
            async with websockets.connect(self.server.url, compression=None,
                                          max_size=None) as ws:
                try:
                    if first is not None:
                        await ws.send(first if isinstance(first, str) else json.dumps(first))
                    for m in messages:
                        await ws.send(m)
                    async for message in ws:
                        got.append(json.loads(message))
                except websockets.ConnectionClosed:
                    pass
                await ws.wait_closed()
                return ws.close_code, ws.close_reason, got

        async def all_at_once():
            good = asyncio.create_task(play(self.server.url, jfk, 16000, {"language": "en"}))
            outcomes = await asyncio.gather(*[bad(f, m) for _, f, m, _, _ in cases])
            return outcomes, await good

        def closes():
            values, _ = scrape(self.server.port)
            return {int(labels[0][1]): n for (name, labels), n in values.items()
                    if name == "tarnovox_serve_stream_closes_total"}

        before = closes()
        outcomes, good = asyncio.run(all_at_once())
        for (name, _, _, code, reason), (got_code, got_reason, got) in zip(cases, outcomes):
            with self.subTest(name):
                self.assertEqual(got_code, code, got_reason)
                self.assertIn(reason, got_reason)
                # a refusal is told as a message too, the close's reason
                # with the library's code (a stream that ran sends its last
                # document after it); the idle close tells of no error
                errors = [d for d in got if "error" in d]
                if code == 1000:
                    self.assertEqual(errors, [])
                else:
                    code_wanted = -3 if "unknown language" in reason else -1
                    self.assertEqual(errors, [{"error": got_reason, "code": code_wanted}])
                    self.assertIn("error", got[0])
        self.assertEqual(good.close_code, 1000)
        assert_jfk(self, good.text)
        self.assertTrue(self.server.wait_for_workers(0))
        # /metrics counts each close by the code the client got (a worker
        # process's end is reported as it exits)
        wanted = {}
        for code in [c for _, _, _, c, _ in cases] + [1000]:
            wanted[code] = wanted.get(code, 0) + 1
        deadline = time.monotonic() + 10
        while True:
            after = closes()
            counted = {code: n - before.get(code, 0) for code, n in after.items()
                       if n > before.get(code, 0)}
            if counted == wanted or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(counted, wanted)

    def test_messages_too_small_for_speech_are_no_audio(self):
        """--idle-seconds is 2: a client that sends only empty messages,
        or one-sample messages as fast as the server reads them (several
        hundred thousand a second), is closed as idle all the same, and
        the flood leaves the server's memory as it was."""
        cases = [  # name, first message, one message, messages sent at once
            ("empty messages", {"rate": 16000}, b"", 1),
            ("one sample a message", {"rate": 16000}, np.zeros(1, np.float32).tobytes(), 4096),
            ("one s16 sample at 8000 Hz", {"rate": 8000, "format": "s16le"}, b"\0\0", 4096),
        ]
        for name, first, message, repeat in cases:
            with self.subTest(name):
                # measured from when the stream is open, so that a worker
                # process's model and state are not counted as growth
                before = peak = None

                def note():
                    nonlocal before, peak
                    if before is None:
                        if self.server.streams() >= 1:
                            before = peak = self.server.resident()
                    else:
                        peak = max(peak, self.server.resident())

                closed = flood(self.server.port, first, client_frame(BINARY, message) * repeat,
                               within=20, on_tick=note)
                self.assertEqual(closed, (1000, "idle"))
                self.assertIsNotNone(before, "the stream was never counted open")
                self.assertLess(peak - before, 32 << 20, (before, peak))
        self.assertTrue(self.server.wait_for_workers(0))

    def test_bad_settings_fail_before_the_server_listens(self):
        """The library's table checks the options (bad usage: 2), and a
        language or a Silero model the library refuses fails the start (1)."""
        cases = [  # options, status, the message after the prefix
            (["--step-ms", "10"], 2,
             "invalid value '10' for --step-ms: expected an integer from 50 to 10000"),
            (["--vad", "webrtc"], 2,
             "invalid value 'webrtc' for --vad: expected auto, silero, energy or off"),
            (["--allow-host", "captions.example:8700"], 2,
             "invalid host 'captions.example:8700' for --allow-host"),
            (["--max-connections", "0"], 2,
             "invalid value '0' for --max-connections: expected an integer from 1 to 1048576"),
            (["--live-min-ms", "50"], 2,
             "invalid value '50' for --live-min-ms: expected an integer from 100 to 5000"),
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
        evil = f"evil.example:{port}"
        cases = [  # path, headers, status
            ("/v1/stream", {}, 101),
            ("/v1/stream", {"Origin": own}, 101),
            ("/v1/stream", {"Origin": "http://captions.example"}, 101),
            ("/v1/stream", {"Origin": "http://elsewhere.example"}, 403),
            ("/v1/stream", {"Origin": "null"}, 403),
            # a plain-http server's own page has an http origin
            ("/v1/stream", {"Origin": f"https://127.0.0.1:{port}"}, 403),
            # DNS rebinding: a foreign name resolved to this server
            ("/v1/stream", {"Host": evil, "Origin": f"http://{evil}"}, 421),
            ("/v1/stream", {"Host": evil}, 421),
            ("/", {"Host": evil}, 421),
            ("/v1/stream", {"Host": f"localhost:{port}", "Origin": f"http://localhost:{port}"},
             101),
            ("/v1/stream", {"Host": f"[::1]:{port}"}, 101),
            ("/v1/stream", {"Host": "127.0.0.1"}, 101),
            ("/v1/stream", {"Host": f"Captions.Example:{port}",
                            "Origin": f"http://captions.example:{port}"}, 101),
            ("/v1/stream", {"Host": "captions.example.evil.example"}, 421),
            ("/v1/stream", {"Host": "127.0.0.1:80:80"}, 400),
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

    def test_raw_requests_get_their_answers(self):
        port = self.server.port
        index = page_file("index.html")
        upgrade_with_body = upgrade_request(port).replace(
            b"\r\n\r\n", b"\r\nContent-Length: 4\r\n\r\nabcd")
        cases = [  # name, bytes sent, then end the sending side, status, body or None
            ("absolute form", f"GET http://127.0.0.1:{port}/ HTTP/1.1\r\n"
                              f"Host: 127.0.0.1:{port}\r\n\r\n", False, 200, index),
            ("absolute form names the host in place of Host",
             f"GET http://127.0.0.1:{port}/app.js HTTP/1.1\r\nHost: evil.example\r\n\r\n",
             False, 200, page_file("app.js")),
            ("absolute form with a foreign host",
             f"GET http://evil.example:{port}/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
             False, 421, None),
            ("absolute form of another scheme",
             f"GET ftp://127.0.0.1:{port}/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
             False, 400, None),
            ("HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", False, 400, None),
            ("an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", False, 400, None),
            ("HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", False, 200, index),
            ("a TLS handshake", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", False, 400,
             None),
            ("not HTTP", "hello there\r\n\r\n", False, 400, None),
            ("lines ended by LF alone", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", False, 400, None),
            ("a request cut short", "GET / HTTP/1.1\r\nHost: 127.0", True, 400, None),
            ("an upgrade request with a body", upgrade_with_body, False, 400, None),
            # which of two is meant is a guess that a proxy in front may make
            # otherwise: the server takes neither
            ("Host twice", f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Host: 127.0.0.1:{port}\r\n\r\n", False, 400, None),
            ("Host twice, in other cases, the second foreign",
             f"GET / HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\nHOST: evil.example\r\n\r\n",
             False, 400, None),
            ("Host twice on an upgrade", upgrade_request(port).replace(
                b"\r\n\r\n", f"\r\nHost: evil.example:{port}\r\n\r\n".encode()), False, 400,
             None),
            ("Origin twice on an upgrade", upgrade_request(port).replace(
                b"\r\n\r\n", f"\r\nOrigin: http://127.0.0.1:{port}\r\n"
                               f"Origin: http://evil.example\r\n\r\n".encode()), False, 400,
             None),
            ("Origin twice, both the server's own", upgrade_request(port).replace(
                b"\r\n\r\n", f"\r\nOrigin: http://127.0.0.1:{port}\r\n"
                               f"Origin: http://127.0.0.1:{port}\r\n\r\n".encode()), False, 400,
             None),
            ("Origin once is taken", upgrade_request(port).replace(
                b"\r\n\r\n", f"\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n".encode())
             + client_frame(CLOSE, struct.pack("!H", 1000)), False, 101, None),
        ]
        for name, data, shut, status, body in cases:
            with self.subTest(name):
                got, got_body = raw_http(port, data if isinstance(data, bytes) else data.encode(),
                                         shut)
                self.assertEqual(got, status, got_body[:200])
                if body is not None:
                    self.assertEqual(got_body, body)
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
            self.assertEqual(self.server.streams(), 1)
        finally:
            client.send_signal(signal.SIGKILL)
            client.wait()
        self.assertTrue(self.server.wait_for_workers(0, within=5), self.server.health())


class Limits(unittest.TestCase):
    def test_a_stream_over_the_limit_gets_503_and_the_next_one_gets_in(self):
        server = Server("--max-streams", "1")
        try:
            jfk, _ = read_audio(JFK)

            async def scenario():
                async with websockets.connect(server.url, compression=None) as held:
                    await held.send(json.dumps({"language": "en", "format": "f32le"}))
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

    def test_each_end_signal_closes_every_stream_with_1001_and_its_last_results(self):
        """SIGTERM, SIGINT and SIGHUP alike: the clients get their last
        documents and 1001, and the server exits with 0. A terminal's
        hang-up reaches the whole process group, so SIGHUP goes to the
        workers too."""
        jfk, _ = read_audio(JFK)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                server = Server("--max-streams", "4")

                async def scenario():
                    clients = [asyncio.create_task(
                        play(server.url, jfk, 16000, {"language": "en"})) for _ in range(2)]
                    await asyncio.to_thread(server.wait_for_workers, 2)
                    await asyncio.sleep(4)
                    for pid in [server.proc.pid] + (server.workers() if sig == signal.SIGHUP
                                                     else []):
                        os.kill(pid, sig)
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

    def test_idle_connections_over_the_limit_leave_the_page_served(self):
        """Three hundred connections that never send a request, at a
        descriptor limit of 64: the soft limit is raised to the hard one, the
        oldest idle ones give way, and GET / is answered."""
        cases = [  # soft and hard descriptor limit, options
            ((64, 64), []),
            ((64, 64), ["--max-connections", "1000"]),  # more than the descriptors allow
            ((64, 4096), []),
        ]
        index = page_file("index.html")
        for nofile, options in cases:
            with self.subTest(nofile=nofile, options=options):
                server = Server(*options, nofile=nofile)
                idle = []
                try:
                    with open(f"/proc/{server.proc.pid}/limits") as f:
                        line = next(l for l in f if l.startswith("Max open files"))
                    self.assertEqual(line.split()[3:5], [str(nofile[1])] * 2, line)
                    for _ in range(300):
                        idle.append(socket.create_connection(("127.0.0.1", server.port)))
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
                    conn.request("GET", "/")
                    res = conn.getresponse()
                    self.assertEqual((res.status, res.read()), (200, index))
                    conn.close()
                finally:
                    for sock in idle:
                        sock.close()
                    stopped_cleanly(server)
                accept_lines = [l for l in server.log if "accept:" in l]
                self.assertLessEqual(len(accept_lines), 2, accept_lines)

    def test_workers_end_with_a_killed_server(self):
        """SIGKILL leaves the server no time to stop its workers: they see
        it go, and stop their streams as at SIGTERM. With the streams in the
        server's own process, its end is theirs: the connections break."""
        server = Server("--max-streams", "4")
        jfk, _ = read_audio(JFK)

        async def endless():
            async with websockets.connect(server.url, compression=None) as ws:
                await ws.send(json.dumps({"language": "en", "format": "f32le"}))
                try:
                    while True:
                        for at in range(0, len(jfk), 1600):
                            await ws.send(jfk[at:at + 1600].tobytes())
                            await asyncio.sleep(0.1)
                except websockets.ConnectionClosed:
                    return ws.close_code

        def workers_left(workers):
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and any(alive(p) for p in workers):
                time.sleep(0.05)
            return [p for p in workers if alive(p)]

        async def scenario():
            clients = [asyncio.create_task(endless()) for _ in range(2)]
            self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 2))
            workers.extend(server.workers())
            self.assertEqual(len(workers), 2 if ISOLATION == "process" else 0)
            await asyncio.sleep(1)
            server.proc.kill()
            # the clients go on sending meanwhile: only the workers can end it
            left = await asyncio.to_thread(workers_left, workers)
            try:
                codes = await asyncio.wait_for(asyncio.gather(*clients), 30)
            except asyncio.TimeoutError:
                codes = None
            return left, codes

        workers = []
        try:
            left, codes = asyncio.run(scenario())
            self.assertEqual(left, [])
            self.assertEqual(codes, [1001, 1001] if ISOLATION == "process" else [1006, 1006])
        finally:
            server.proc.wait()
            for pid in workers:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            server.drain.join(timeout=10)
            server.proc.stderr.close()

    def test_a_client_that_does_not_read_is_closed_with_1008(self):
        """A client that sends audio in real time and stops reading: a while
        behind, it catches up and gets every final made meanwhile; then it
        stops reading for good, and the worker says so in the log and closes
        it with 1008."""
        # live documents every 100 ms of audio make the backlog grow fast
        server = Server("--step-ms", "100")
        jfk, _ = read_audio(JFK)
        documents, closes, troubles = [], [], []
        reading = threading.Event()

        def reader(ws):
            try:
                while not closes:
                    reading.wait()
                    opcode, payload = ws.read_message()
                    if opcode == TEXT:
                        documents.append(json.loads(payload))
                    elif opcode == CLOSE:
                        closes.append(payload)
                        ws.sock.sendall(client_frame(CLOSE, payload[:2]))
            except OSError as e:
                troubles.append(e)

        try:
            with socket.socket() as sock:
                # a small window, so that the server's documents back up soon,
                # and small segments, so that the window opens again as soon
                # as the client reads (the receiver holds back a window
                # smaller than a segment, and loopback's are 64 KiB)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
                sock.settimeout(60)
                sock.connect(("127.0.0.1", server.port))
                sock.sendall(upgrade_request(server.port))
                ws = RawWebSocket(sock)
                self.assertEqual(ws.read_answer(), 101)
                sock.sendall(client_frame(TEXT, json.dumps({"language": "en", "format": "f32le"}).encode()))
                thread = threading.Thread(target=reader, args=(ws,), daemon=True)
                thread.start()
                client_port = sock.getsockname()[1]
                queued = lambda: unacknowledged(server.port, client_port)
                start, sent = time.monotonic(), 0

                def send_audio_until(done):
                    nonlocal sent
                    while not done() and time.monotonic() - start < 150:
                        at = sent * 1600 % (len(jfk) - 1600)
                        sock.sendall(client_frame(BINARY, jfk[at:at + 1600].tobytes()))
                        sent += 1
                        delay = start + sent * 0.1 - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
                    return done()

                # behind: more than 8 KiB wait for the client; it catches up
                # well within the 10 s the server allows
                self.assertTrue(send_audio_until(lambda: queued() > 8 * 1024))
                behind_at = time.monotonic()
                send_audio_until(lambda: time.monotonic() - behind_at > 4)
                reading.set()
                caught_up = time.monotonic()
                self.assertTrue(send_audio_until(
                    lambda: queued() < 1024 and time.monotonic() - caught_up > 3))
                self.assertFalse(closes)
                # and for good
                reading.clear()
                told = lambda: any("not read its results" in l for l in server.log)
                self.assertTrue(send_audio_until(told), "the server never gave up on the client")
                reading.set()
                thread.join(30)
            self.assertEqual(troubles, [])
            self.assertEqual(len(closes), 1)
            self.assertEqual((struct.unpack("!H", closes[0][:2])[0], closes[0][2:]),
                             (1008, b"results not read"))
            # every document counts the finals the stream has made so far:
            # the ones that came must be all of them
            finals, counted = 0, []
            for d in documents:
                finals += sum(1 for s in d["segments"] if s["final"])
                counted.append((finals, d["stats"]["final_segments"]))
            self.assertGreater(finals, 0)
            self.assertEqual([a for a, _ in counted], [b for _, b in counted])
            self.assertTrue(server.wait_for_workers(0))
        finally:
            stopped_cleanly(server)


def logfmt(line):
    """A log line's key=value pairs; the whole line must be of them."""
    body = line.rstrip("\n").removeprefix("tarnovox-serve: ")
    pairs = re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|[^\s"]+)( |$)', body)
    check = unittest.TestCase()
    check.assertEqual(" ".join(f"{k}={v}" for k, v, _ in pairs), body)
    return {k: json.loads(v) if v.startswith('"') else v for k, v, _ in pairs}


def metrics_text(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    res = conn.getresponse()
    text = res.read().decode()
    conn.close()
    assert res.status == 200, res.status
    assert res.getheader("Content-Type").startswith("text/plain; version=0.0.4")
    return text


def scrape(port):
    """/metrics through Prometheus' own parser: {(name, labels): value},
    and the families' types."""
    text = metrics_text(port)
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            values[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return values, types


def metric(values, name, **labels):
    return values.get((name, tuple(sorted(labels.items()))))


class Operations(unittest.TestCase):
    def test_metrics_while_four_streams_run_count_what_the_clients_saw(self):
        server = Server("--max-streams", "6")
        sentences = ["The weather today is sunny and warm.",
                     "Please send the report to the office by Friday.",
                     "Turn left at the next traffic light.",
                     "We will meet in the garden after lunch."]
        recordings = []
        with tempfile.TemporaryDirectory() as tmp:
            for i, text in enumerate(sentences):
                path = os.path.join(tmp, f"{i}.wav")
                subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", path, text],
                               check=True)
                # silence around the words, as a speaker leaves it
                subprocess.run(["sox", "-R", path, "-r", "16000", path + ".16k.wav",
                                "pad", "0.5", "0.5"], check=True)
                recordings.append(read_audio(path + ".16k.wav")[0])
        try:
            status, health = server.health()
            self.assertEqual(status, 200)
            self.assertEqual((health["status"], health["model"], health["capacity"],
                              health["streams"], health["isolation"]),
                             ("ok", "ggml-tiny-q8_0.bin", 6, 0, ISOLATION))
            self.assertRegex(health["version"], r"^\d+\.\d+\.\d+$")

            async def scenario():
                clients = [asyncio.create_task(play(server.url, a, 16000, {"language": "en"}))
                           for a in recordings]
                self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 4))
                during = await asyncio.to_thread(scrape, server.port)
                return during, await asyncio.gather(*clients)

            (during, types), played = asyncio.run(scenario())
            self.assertEqual(metric(during, "tarnovox_serve_streams_active"), 4)
            self.assertEqual(metric(during, "tarnovox_serve_streams_accepted_total"), 4)
            self.assertEqual(types["tarnovox_serve_final_latency_seconds"], "histogram")
            self.assertEqual(types["tarnovox_serve_streams_refused"], "counter")
            for i, p in enumerate(played):
                self.assertEqual(p.close_code, 1000)
                own = word_errors(words(sentences[i]), words(p.text))
                self.assertLessEqual(own, len(words(sentences[i])) // 3, p.text)
                for j, other in enumerate(sentences):
                    if j != i:
                        self.assertLess(own, word_errors(words(other), words(p.text)), p.text)
            # a worker process reports its end as it exits, after its close:
            # the stream stays active until then
            deadline = time.monotonic() + 10
            while True:
                after, _ = scrape(server.port)
                closed = metric(after, "tarnovox_serve_stream_closes_total", code="1000")
                active = metric(after, "tarnovox_serve_streams_active")
                if (closed == 4 and active == 0) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            finals = sum(len(p.finals) for p in played)
            self.assertEqual(closed, 4)
            self.assertEqual(metric(after, "tarnovox_serve_streams_active"), 0)
            self.assertEqual(metric(after, "tarnovox_serve_streams_accepted_total"), 4)
            self.assertEqual(metric(after, "tarnovox_serve_final_results_total"), finals)
            self.assertEqual(metric(after, "tarnovox_serve_final_latency_seconds_count"), finals)
            self.assertEqual(metric(after, "tarnovox_serve_final_latency_seconds_bucket",
                                    le="+Inf"), finals)
            self.assertAlmostEqual(metric(after, "tarnovox_serve_audio_seconds_total"),
                                   sum(len(a) for a in recordings) / 16000, places=6)
            self.assertGreater(metric(after, "tarnovox_serve_decode_seconds_total"), 0)
            self.assertGreater(metric(after, "tarnovox_serve_resident_bytes", process="server"),
                               0)
            self.assertEqual(metric(after, "tarnovox_serve_decodes_waiting"), 0)
            # each number as short as it reads back: the bound of 0.1 s is
            # 0.1, and a value is the shortest text of its double (a sum may
            # need sixteen digits, 1.200923720999999, but not seventeen)
            text = metrics_text(server.port)
            self.assertIn('tarnovox_serve_final_latency_seconds_bucket{le="0.1"}', text)
            for number in re.findall(r"(?m)^\S+ (\S+)$", text) + re.findall(r'le="([^"]+)"', text):
                if number not in ("+Inf", "-Inf", "NaN"):
                    self.assertEqual(repr(float(number)).removesuffix(".0"),
                                     number.removesuffix(".0"), text)
        finally:
            stopped_cleanly(server)

    def test_latency_ms_counts_from_the_first_audio(self):
        """A final's latency_ms is the wait the client saw: counted from the
        first audio's arrival, not from the making of the stream, whether
        that was long before the audio (a description, then a pause) or
        after it (the thread that makes streams busy with those of a crowd
        of connections that came just before). The server's figure can be
        less than the client's by the document's way back, and more by less
        than a message's length."""
        jfk, _ = read_audio(JFK)
        speech = np.concatenate([jfk, np.zeros(16000, np.float32)])
        cases = [  # name, pause before the audio (s), connections just before
            ("audio 2 s after the description", 2, 0),
            ("the first audio behind a crowd of 400 new streams", 0, 400),
        ]
        for name, wait, crowd in cases:
            with self.subTest(name):
                if crowd and ISOLATION != "thread":
                    continue  # each worker makes its own stream at once
                # on one processor, as on a small machine: one thread makes
                # the streams and converts the audio
                server = Server("--max-streams", "512", "--decode-slots", "128", cpus=1)
                # the crowd's streams are small: a short utterance, a short ring
                first = client_frame(TEXT, json.dumps({"max_utterance_ms": 1000,
                                                       "endpoint_ms": 300}).encode())
                held = []
                try:
                    for _ in range(crowd):
                        sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                        sock.sendall(upgrade_request(server.port) + first)
                        held.append(sock)
                    self.assertTrue(server.wait_for_workers(crowd, within=30))
                    played = asyncio.run(play(server.url, speech, 16000, {"language": "en"},
                                              wait=wait))
                finally:
                    for sock in held:
                        sock.close()
                    stopped_cleanly(server)
                pairs = played.latencies()
                print(f"\n{name}: (latency_ms, client's ms) {pairs}", file=sys.stderr)
                self.assertEqual(played.close_code, 1000)
                self.assertTrue(pairs, played.documents)
                for reported, measured in pairs:
                    self.assertLessEqual(reported, measured + 100, pairs)
                    # the way back grows on a busy machine (623 ms on two
                    # cores under the whole suite); a figure counted from
                    # the wrong moment is off by seconds or reads 0
                    self.assertGreaterEqual(reported, measured - max(500, measured // 2), pairs)

    def test_a_worker_that_dies_leaves_its_client_1011_and_is_counted(self):
        """A worker process killed (SIGKILL) or crashed (SIGSEGV) mid-stream:
        the server closes its client with 1011 and the reason, counts the
        death in /metrics, and serves the next stream as before."""
        if ISOLATION != "process":
            self.skipTest("a stream of the server's own process dies with the server")
        jfk, _ = read_audio(JFK)
        server = Server("--max-streams", "4")
        try:
            async def killed(sig):
                client = asyncio.create_task(play(server.url, jfk, 16000, {"language": "en"}))
                self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 1))
                await asyncio.sleep(2)
                os.kill(server.workers()[0], sig)
                return await asyncio.wait_for(client, 30)

            for n, sig in enumerate((signal.SIGKILL, signal.SIGSEGV), 1):
                with self.subTest(signal=sig.name):
                    played = asyncio.run(killed(sig))
                    self.assertEqual((played.close_code, played.close_reason),
                                     (1011, f"worker process ended by signal {int(sig)}"))
                    self.assertTrue(server.wait_for_workers(0))
                    values, types = scrape(server.port)
                    self.assertEqual(types["tarnovox_serve_worker_deaths"], "counter")
                    self.assertEqual(metric(values, "tarnovox_serve_worker_deaths_total"), n)
                    self.assertEqual(metric(values, "tarnovox_serve_stream_closes_total",
                                            code="1011"), n)
            after = asyncio.run(play(server.url, jfk, 16000, {"language": "en"}, pace=False))
            self.assertEqual(after.close_code, 1000)
            assert_jfk(self, after.text)
            values, _ = scrape(server.port)
            self.assertEqual(metric(values, "tarnovox_serve_worker_deaths_total"), 2)
        finally:
            self.assertEqual(server.stop(), 0)
        told = [l for l in server.log if "event=worker_died" in l]
        self.assertEqual(len(told), 2, server.log)

    def test_the_log_tells_what_runs_and_every_stream(self):
        """One key=value line on stderr at start (model, gate, slots,
        limits), and one a stream opened, ended or refused, the reason
        with it, from the server and from its worker processes alike."""
        server = Server("--max-streams", "1", "--idle-seconds", "5")
        jfk, _ = read_audio(JFK)
        try:
            async def scenario():
                async with websockets.connect(server.url, compression=None) as held:
                    await held.send(json.dumps({"language": "en", "format": "f32le"}))
                    await held.send(jfk[:16000].tobytes())
                    self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 1))
                    busy = await asyncio.to_thread(raw_upgrade, server.port)
                    await held.send(json.dumps({"type": "stop"}))
                    async for _ in held:
                        pass
                self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 0))
                bad = await play(server.url, None, 16000, {"model": 'my "own" model'}, stop=False)
                return busy, bad

            busy, bad = asyncio.run(scenario())
            self.assertEqual((busy[0], bad.close_code), (503, 1008))
            self.assertTrue(server.wait_for_workers(0))
        finally:
            stopped_cleanly(server)
        events = [logfmt(l) for l in server.log if l.startswith("tarnovox-serve: event=")]
        start = events[0]
        self.assertEqual(start["event"], "start")
        self.assertEqual((start["model"], start["gate"], start["language"], start["isolation"],
                          start["max_streams"], start["idle_seconds"], start["beam"],
                          start["live_min_ms"]),
                         ("ggml-tiny-q8_0.bin", "silero", "en", ISOLATION, "1", "5", "0", "600"))
        self.assertGreater(int(start["decode_slots"]), 0)
        self.assertGreater(int(start["max_connections"]), 0)
        streams = [(e["event"], e.get("stream"), e.get("code") or e.get("status"),
                    e.get("reason")) for e in events[1:]]
        self.assertEqual(streams, [
            ("stream_open", "1", None, None),
            ("stream_refused", None, "503", "capacity"),
            ("stream_end", "1", "1000", ""),
            ("stream_open", "2", None, None),
            ("stream_refused", "2", "1008", 'unknown key "model"'),
            ("stream_end", "2", "1008", 'unknown key "model"'),
        ])
        end = next(e for e in events if e["event"] == "stream_end")
        self.assertEqual((end["audio_s"], end["finals"]), ("1.00", "1"))
        self.assertRegex(end["peer"], r"^127\.0\.0\.1:\d+$")

    def test_help_says_where_the_defaults_differ_from_tarnovox_streams(self):
        """Each library option whose default here is not tarnovox-stream's
        is named with both defaults, as each program's own option line
        gives them, and why."""
        stream = os.path.join(os.environ["TARNOVOX_BUILD_DIR"], "tools", "stream",
                              "tarnovox-stream")
        helps = [subprocess.run([p, "--help"], capture_output=True, text=True, check=True,
                                timeout=30).stdout for p in (SERVER, stream)]

        def defaults(text):
            """{option: its default} of the option lines of a help."""
            found = {}
            for m in re.finditer(r"(?ms)^  (?:-\w, |    )(--[\w-]+)(.*?)"
                                 r"(?=^  (?:-\w, |    )--|^\S|\Z)", text):
                d = re.search(r"default:? (.*)\)$", " ".join(m.group(2).split()))
                if d and m.group(1) not in found:
                    found[m.group(1)] = d.group(1)
            return found

        ours, theirs = map(defaults, helps)
        differ = sorted(o for o in ours.keys() & theirs.keys() if ours[o] != theirs[o])
        self.assertEqual(differ, ["--beam", "--live-min-ms", "--threads"], (ours, theirs))
        told = {m.group(1): m.group(2) for m in
                re.finditer(r"(?m)^  (--[\w-]+) (.+?)  ", helps[0].split("Recogniser:")[0])}
        self.assertEqual(told["--beam"], f"{ours['--beam']} (tarnovox-stream: {theirs['--beam']})")
        self.assertEqual(told["--live-min-ms"],
                         f"{ours['--live-min-ms']} ({theirs['--live-min-ms']})")
        self.assertTrue(told["--threads"].startswith("1 ("), told)

    def test_refusals_are_counted_and_told_by_healthz(self):
        """Past --max-streams a stream gets 503 with the reason, /healthz
        tells it to the page, and /metrics counts it by reason."""
        server = Server("--max-streams", "1", "--allow-origin", "http://captions.example")
        jfk, _ = read_audio(JFK)
        try:
            async def scenario():
                async with websockets.connect(server.url, compression=None) as held:
                    await held.send(json.dumps({"language": "en", "format": "f32le"}))
                    await held.send(jfk[:16000].tobytes())
                    self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 1))
                    busy = await asyncio.to_thread(raw_upgrade, server.port)
                    forbidden = await asyncio.to_thread(raw_upgrade, server.port, "/v1/stream",
                                                        {"Origin": "http://evil.example"})
                    health = await asyncio.to_thread(server.health)
                    await held.send(json.dumps({"type": "stop"}))
                    async for _ in held:
                        pass
                return busy, forbidden, health

            busy, forbidden, (status, health) = asyncio.run(scenario())
            self.assertEqual(busy[0], 503)
            self.assertEqual(busy[2], b"busy: all 1 streams are taken\n")
            self.assertEqual(forbidden[0], 403)
            self.assertEqual((status, health["streams"], health["message"]),
                             (200, 1, "busy: all 1 streams are taken"))
            values, _ = scrape(server.port)
            self.assertEqual(metric(values, "tarnovox_serve_streams_refused_total",
                                    reason="capacity"), 1)
            self.assertEqual(metric(values, "tarnovox_serve_streams_refused_total",
                                    reason="origin"), 1)
        finally:
            stopped_cleanly(server)

    def test_healthz_is_503_while_draining(self):
        """After SIGTERM the server still answers: /healthz with 503 until
        its last stream is gone (here one whose client never answers the
        close), new streams with 503."""
        server = Server()
        jfk, _ = read_audio(JFK)
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
                sock.sendall(upgrade_request(server.port)
                             + client_frame(TEXT, json.dumps({"language": "en", "format": "f32le"}).encode())
                             + client_frame(BINARY, jfk[:32000].tobytes()))
                ws = RawWebSocket(sock)
                self.assertEqual(ws.read_answer(), 101)
                self.assertTrue(server.wait_for_workers(1))
                server.proc.send_signal(signal.SIGTERM)
                # the close comes once the stream's last results are out
                while ws.read_message()[0] != CLOSE:
                    pass
                status, health = server.health()
                refused, _, body = raw_upgrade(server.port)
                values, _ = scrape(server.port)
            self.assertEqual((status, health["status"], health["message"]),
                             (503, "draining", "shutting down"))
            self.assertEqual((refused, body), (503, b"shutting down\n"))
            self.assertEqual(metric(values, "tarnovox_serve_streams_refused_total",
                                    reason="draining"), 1)
            self.assertEqual(metric(values, "tarnovox_serve_draining"), 1)
        finally:
            stopped_cleanly(server)

    def test_a_stream_while_finals_wait_for_the_decode_slot_gets_503_behind(self):
        """With one decode slot and three streams fed far faster than real
        time, their finals queue for the slot (live decodes are left out
        while audio waits): a new stream then gets 503 "behind", and
        /metrics counts each such refusal. The scheduler is the shared
        model's; a worker process has its own."""
        if ISOLATION != "thread":
            self.skipTest("each worker process decodes on a scheduler of its own")
        server = Server("--decode-slots", "1", "--max-streams", "16")
        jfk, _ = read_audio(JFK)
        try:
            async def scenario():
                clients = [asyncio.create_task(play(server.url, jfk, 16000, {"language": "en"},
                                                    pace=False)) for _ in range(3)]
                answers = []
                while not all(c.done() for c in clients):
                    answers.append(await asyncio.to_thread(raw_upgrade, server.port))
                    if answers[-1][0] == 503:
                        break
                    await asyncio.sleep(0.05)
                health = await asyncio.to_thread(server.health)
                return answers, health, await asyncio.gather(*clients)

            answers, (status, health), played = asyncio.run(scenario())
            refused = [a for a in answers if a[0] == 503]
            self.assertEqual(len(refused), 1, [a[0] for a in answers])
            self.assertEqual(refused[0][2], b"busy: the decoder is behind; try again shortly\n")
            self.assertGreater(int(refused[0][1]["Retry-After"]), 0)
            self.assertEqual(status, 200)
            for p in played:
                self.assertEqual(p.close_code, 1000)
                assert_jfk(self, p.text)
            values, _ = scrape(server.port)
            self.assertEqual(metric(values, "tarnovox_serve_streams_refused_total",
                                    reason="behind"), 1)
            self.assertEqual(metric(values, "tarnovox_serve_streams_refused_total",
                                    reason="capacity"), 0)
            self.assertEqual(metric(values, "tarnovox_serve_streams_accepted_total"),
                             3 + len(answers) - 1)
        finally:
            stopped_cleanly(server)

    def test_new_streams_wait_while_the_open_ones_need_every_decode_slot(self):
        """On one decode slot, four streams that have only begun are each
        taken to need a quarter of it, so a fifth that comes at once gets
        503 "load" before any final waits; once their own decode time
        shows they need next to nothing (silence is never decoded), a fifth
        gets in."""
        if ISOLATION != "thread":
            self.skipTest("each worker process decodes on a scheduler of its own")
        server = Server("--decode-slots", "1", "--max-streams", "16")
        silence = np.zeros(1600, np.float32).tobytes()
        try:
            async def silent(done):
                async with websockets.connect(server.url, compression=None) as ws:
                    await ws.send(json.dumps({"language": "en", "format": "f32le"}))
                    while not done.is_set():
                        await ws.send(silence)
                        await asyncio.sleep(0.1)
                    await ws.send(json.dumps({"type": "stop"}))
                    async for _ in ws:
                        pass
                    return ws.close_code

            async def scenario():
                done = asyncio.Event()
                held = [asyncio.create_task(silent(done)) for _ in range(4)]
                self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 4))
                refused = await asyncio.to_thread(raw_upgrade, server.port)
                told = (await asyncio.to_thread(server.health))[1]["message"]
                deadline = time.monotonic() + 30
                while (await asyncio.to_thread(server.health))[1]["message"]:
                    if time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.25)
                taken = await asyncio.to_thread(raw_upgrade, server.port)
                done.set()
                return refused, told, taken, await asyncio.gather(*held)

            refused, told, taken, codes = asyncio.run(scenario())
            line = "busy: the streams here need every decode slot; try again shortly"
            self.assertEqual((refused[0], refused[2]), (503, (line + "\n").encode()))
            self.assertEqual(told, line)
            self.assertEqual(taken[0], 101)
            self.assertEqual(codes, [1000] * 4)
            values, _ = scrape(server.port)
            self.assertEqual(metric(values, "tarnovox_serve_streams_refused_total",
                                    reason="load"), 1)
        finally:
            stopped_cleanly(server)

    def test_clients_that_send_faster_than_real_time_hold_up_no_one(self):
        """Four clients send 48 kHz audio as fast as the server takes it, in
        1 MiB messages, while another streams speech in real time: the
        audio is converted away from the event loop, and a connection is
        read only as fast as its audio is converted, so /healthz answers
        all along, the real-time client gets its words, and the flood
        costs a bounded amount of memory."""
        server = Server("--max-streams", "8")
        jfk, _ = read_audio(JFK)
        speech = np.concatenate([jfk[:3 * 16000], np.zeros(16000, np.float32)])
        message = client_frame(BINARY, bytes(1 << 20))  # s16 silence
        done = threading.Event()
        try:
            before = peak = server.resident()
            answers = []

            def watch():
                nonlocal peak
                while not done.is_set():
                    start = time.monotonic()
                    answers.append((server.health()[0], time.monotonic() - start))
                    peak = max(peak, server.resident())
                    time.sleep(0.2)

            flooders = [threading.Thread(target=flood, args=(
                server.port, {"format": "s16le", "rate": 48000}, message, 60),
                kwargs={"until": done.is_set}) for _ in range(4)]
            for t in flooders + [threading.Thread(target=watch)]:
                t.start()
            self.assertTrue(server.wait_for_workers(4))
            played = asyncio.run(play(server.url, speech, 16000, {"language": "en"}))
            done.set()
            for t in flooders:
                t.join(30)
            latencies = [s["latency_ms"] for s in played.finals]
            print(f"\nfinal latency of the real-time client beside the flood: {latencies} ms; "
                  f"/healthz answered in {max(t for _, t in answers):.3f} s at most; memory "
                  f"{before >> 20} -> {peak >> 20} MiB", file=sys.stderr)
            self.assertEqual(played.close_code, 1000)
            self.assertIn("fellow americans", " ".join(words(played.text)))
            self.assertTrue(answers)
            self.assertEqual({status for status, _ in answers}, {200})
            self.assertLess(peak - before, 256 << 20, (before, peak))
        finally:
            done.set()
            stopped_cleanly(server)

    def test_connections_at_8000_hz_leave_no_memory_behind(self):
        """Connections at 8000 Hz, whose streams end each way a stream can
        end (a setting refused, a stop, a client that vanishes after some
        audio): the server's memory grows by far less than the 140 KB of a
        rate converter each. Under the address sanitizer its LeakSanitizer
        looks instead, at the server's exit."""
        if ISOLATION != "thread":
            self.skipTest("a worker process's memory ends with it")
        server = Server("--max-streams", "8")
        stop = client_frame(TEXT, json.dumps({"type": "stop"}).encode())
        audio = client_frame(BINARY, np.zeros(800, np.float32).tobytes())
        ends = [  # first message, what follows it, whether the client waits for the close
            ({"rate": 8000, "endpoint_ms": 99999}, b"", True),
            ({"rate": 8000, "language": "en"}, audio + stop, True),
            ({"rate": 8000}, audio, False),
        ]

        def connect(times):
            for i in range(times):
                first, then, wait = ends[i % len(ends)]
                with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
                    sock.sendall(upgrade_request(server.port)
                                 + client_frame(TEXT, json.dumps(first).encode()) + then)
                    ws = RawWebSocket(sock)
                    self.assertEqual(ws.read_answer(), 101)
                    if wait:
                        ws.read_to_close()
            self.assertTrue(server.wait_for_workers(0))

        try:
            connect(30)
            before = server.resident()
            connect(300)
            grown = server.resident() - before
            if not SANITIZED:
                self.assertLess(grown, 300 * 140 * 1024 // 4, grown)
        finally:
            stopped_cleanly(server)

    def test_the_default_gives_way_to_the_multilingual_model_for_another_language(self):
        """No model named: the English-only default takes the multilingual
        model of its size for French, and says so once before it listens;
        for English it keeps the default without a word."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARNOVOX_MODEL", "TARNOVOX_LANGUAGE")}
        note = ("tarnovox-serve: note: the default model tiny.en-q8_0 hears English only: "
                "language fr takes tiny-q8_0\n")
        for language, noted in (("fr", True), ("en", False)):
            with self.subTest(language=language):
                proc = subprocess.Popen([SERVER, "--port", "0", "--threads", "1", "-l", language],
                                        env=env, stderr=subprocess.PIPE, text=True)
                try:
                    log = []
                    for line in proc.stderr:
                        log.append(line)
                        if "listening on" in line or len(log) > 20:
                            break
                    if not noted and not any("listening on" in l for l in log):
                        self.skipTest("the default model is not installed: " + "".join(log))
                    self.assertIn("listening on", log[-1], "".join(log))
                    self.assertEqual(log.count(note), 1 if noted else 0, "".join(log))
                    self.assertFalse([l for l in log if "hears English only" in l and l != note])
                finally:
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=30), 0)
                    proc.stderr.close()


class Threads(unittest.TestCase):
    """The server's threads at work together, short enough to run under
    ThreadSanitizer (which then ends the server at its first report): the
    event loop, the audio pool converting and making streams, the decodes
    and the pool that stops them, and the shutdown."""

    def test_every_thread_of_the_server_at_once(self):
        if ISOLATION != "thread":
            self.skipTest("the threads are those of the server's own process")
        server = Server("--max-streams", "8", "--decode-slots", "2", "--idle-seconds", "5")
        jfk16, _ = read_audio(JFK)
        speech = jfk16[:3 * 16000]
        with tempfile.TemporaryDirectory() as tmp:
            path48 = os.path.join(tmp, "jfk48.wav")
            subprocess.run(["sox", "-R", JFK, "-r", "48000", path48, "trim", "0", "3"],
                           check=True)
            speech48, _ = read_audio(path48, dtype="int16")
        try:
            async def vanishing():
                """A client that leaves after a second of audio, no close."""
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                sock.sendall(upgrade_request(server.port) + client_frame(
                    TEXT, json.dumps({"language": "en", "format": "f32le"}).encode()))
                for at in range(0, 16000, 1600):
                    sock.sendall(client_frame(BINARY, speech[at:at + 1600].tobytes()))
                    await asyncio.sleep(0.1)
                sock.close()

            async def scrapes(done):
                n = 0
                while not done.is_set():
                    await asyncio.to_thread(scrape, server.port)
                    await asyncio.to_thread(server.health)
                    n += 1
                    await asyncio.sleep(0.2)
                return n

            async def scenario():
                done = asyncio.Event()
                watcher = asyncio.create_task(scrapes(done))
                clients = await asyncio.gather(
                    play(server.url, speech, 16000, {"language": "en"}),
                    play(server.url, speech48, 48000, {"rate": 48000}),
                    play(server.url, None, 16000, {"rate": 5}, stop=False),
                    vanishing())
                # one left streaming when the server is told to end
                last = asyncio.create_task(play(server.url, jfk16, 16000, {"language": "en"}))
                self.assertTrue(await asyncio.to_thread(server.wait_for_workers, 1))
                await asyncio.sleep(1.5)
                # the scrapes end first: the server exits once the stream is gone
                done.set()
                scraped = await watcher
                server.proc.send_signal(signal.SIGTERM)
                return clients, await last, scraped

            (played16, played48, refused, _), ended, scraped = asyncio.run(scenario())
        finally:
            stopped_cleanly(server)
        for played in (played16, played48):
            self.assertEqual(played.close_code, 1000)
            self.assertIn("fellow americans", " ".join(words(played.text)))
        self.assertEqual((refused.close_code, refused.documents[0]["code"]), (1003, -1))
        self.assertEqual(ended.close_code, 1001)
        self.assertGreater(scraped, 0)


class Installed(unittest.TestCase):
    """The server as installed with cmake --install and its models with
    scripts/fetch-models.sh --install: it finds the library, the model by its
    name and the page in its own prefix."""

    def test_installed_server_serves_the_page_and_a_stream(self):
        build, source = os.environ["TARNOVOX_BUILD_DIR"], os.environ["TARNOVOX_SOURCE_DIR"]
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                           check=True, capture_output=True)
            subprocess.run(["bash", os.path.join(source, "scripts", "fetch-models.sh"),
                            "--install", prefix], check=True, capture_output=True)
            # the unit names the server where it was installed, and systemd
            # takes it as it is
            unit = os.path.join(prefix, "lib", "systemd", "system", "tarnovox-serve.service")
            with open(unit) as f:
                exec_start = next(l for l in f if l.startswith("ExecStart="))
            self.assertTrue(exec_start.startswith(
                f"ExecStart={os.path.join(prefix, 'bin', 'tarnovox-serve')} "), exec_start)
            verified = subprocess.run(["systemd-analyze", "verify", unit],
                                      capture_output=True, text=True)
            self.assertEqual((verified.returncode, verified.stderr), (0, ""))
            env = {k: v for k, v in os.environ.items()
                   if k not in ("HOME", "XDG_DATA_HOME", "TARNOVOX_MODEL", "OMP_WAIT_POLICY")}
            env["HOME"] = os.path.join(prefix, "nobody")
            # the test model, by name, from the prefix's model folder
            env["TARNOVOX_MODEL"] = "tiny-q8_0"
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
                jfk, _ = read_audio(JFK, dtype="int16")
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

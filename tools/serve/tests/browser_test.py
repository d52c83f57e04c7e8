#!/usr/bin/env python3
"""The page in a real browser: headless chromium, with a fake microphone
that plays a recording, against a server whose own language is German.

    python3 browser_test.py --server BIN --model MODEL --audio jfk.wav --out DIR

First the page's .srt and .vtt writer under node, against the files
tarnovox-stream's writer makes of the same results. Then /v1/info and the
page showing it: the model, and the languages it hears as the list. Three
streams, each kept on the page: the microphone ("Start microphone") with
English picked; a German espeak-ng sentence through the file picker
("Stream a file") with the page left on the server's language and the words
box ticked; then jfk.wav through the picker, English again, muted and
unmuted on the way, with its progress bar and "done" at its end. Then the
layout in a small window (one scroll area, wrapped finals to the right of
their times), the transcript out (copy, .txt, .srt, .vtt), Clear (which
asks first), the server's refusal when every stream is taken, and a server
of an English-only model: English alone offered, and German asked anyway
refused in one sentence.

Exit 0 when all of it holds, 1 on failure, 77 (skip) when chromium,
chromedriver, espeak-ng or node is missing, unless CI is "true". DIR
receives sessions.png (the three streams' finals), browser.png (the page at
the end, also on failure), the downloads, the subtitle files compared, the
servers' standard error and the browser's console log.
"""
import argparse
import html
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import wave

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SYSTEM_PYTHON = "/usr/bin/python3"

# What the tiny model reliably gets right on jfk.wav, in every stream run
# for this test; other words of the recording vary between runs.
PHRASES = ("and so my fellow americans", "what you can do for your country")

# The server's own language, which the page follows unless told otherwise.
SERVER_LANGUAGE = "de"
# The tiny model hears this one nearly word for word in espeak-ng's voice;
# decoded as English it comes out in English words.
GERMAN_TEXT = "Ich habe heute keine Zeit. Aber ich komme morgen zu dir, und wir gehen in den Park."
# common words of each language, to tell which one a text is in
GERMAN = {"ich", "habe", "heute", "keine", "zeit", "aber", "komme", "morgen", "zu", "dir",
          "und", "wir", "gehen", "den"}
ENGLISH = {"i", "have", "today", "no", "time", "but", "come", "tomorrow", "to", "you",
           "and", "we", "go", "the", "into"}
# Digital silence after the German sentence, where the level meter must
# come to rest.
SILENCE_S = 2.5

READY_WITHIN = 30      # seconds for the server to start listening
FINALS_WITHIN = 60     # seconds for a stream's sentences to appear as finals
CLOSED_WITHIN = 20     # seconds for the server to send the last finals and close

# A meter at 0.5 is -30 dBFS: speech is above it, the fall after it is a
# second at most, and digital silence is 0.
METER_SPEECH = 0.5
METER_REST = 0.02
# What reaches the output: the peak of its last 2048 samples.
HEARD = 0.1
SILENT = 1e-4


def in_ci():
    return os.environ.get("CI") == "true"


def skip_or_fail(why):
    if in_ci():
        print(f"FAIL: {why} (CI=true, so this is not skipped)")
        sys.exit(1)
    print(f"SKIP: {why}")
    sys.exit(77)


def import_selenium():
    try:
        import selenium  # noqa: F401
        return
    except ImportError:
        pass
    # Debian's python3-selenium is only on the system interpreter's path; a
    # python3 earlier on PATH (pyenv, a venv) would not see it.
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and \
            os.access(SYSTEM_PYTHON, os.X_OK) and not os.environ.get("BROWSER_TEST_REEXEC"):
        os.environ["BROWSER_TEST_REEXEC"] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    skip_or_fail("python3-selenium not installed")


def normalised(text):
    return " ".join(re.sub(r"[^a-zäöüß]+", " ", text.lower()).split())


# The model of the second server, beside the first one's.
ENGLISH_MODEL = "ggml-tiny.en-q8_0.bin"

# Few, so that the test can take them all and see the page tell the
# server's refusal.
MAX_STREAMS = 2


def hold_stream(url):
    """A WebSocket stream that takes a place and sends nothing: an upgrade
    by hand, its socket kept open."""
    host = url.split("/")[2]
    sock = socket.create_connection((host.split(":")[0], int(host.split(":")[1])), timeout=10)
    sock.sendall((f"GET /v1/stream HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = sock.recv(4096)
    if not answer.startswith(b"HTTP/1.1 101"):
        raise AssertionError(f"a held stream was answered {answer[:40]!r}")
    return sock


class Server:
    """tarnovox-serve on a free port, its standard error kept in a log."""

    def __init__(self, binary, model, log_path, language=SERVER_LANGUAGE):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--model", model, "--threads", "2",
             "--max-streams", str(MAX_STREAMS)] + (["--language", language] if language else []),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.PIPE, text=True)
        self.url = None
        found = threading.Event()

        def drain():
            # Reads to the end so the server never blocks on a full pipe.
            for line in self.proc.stderr:
                self.log.write(line)
                self.log.flush()
                m = re.search(r"listening on (http://[^/\s]+/)", line)
                if m and not self.url:
                    self.url = m.group(1)
                    found.set()
            found.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        found.wait(READY_WITHIN)
        if not self.url:
            raise RuntimeError(f"the server did not say where it listens within {READY_WITHIN} s "
                               f"(exit status {self.proc.poll()}; see {log_path})")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.log.close()
        return self.proc.returncode


def german_recording(folder):
    """The German sentence by espeak-ng (22050 Hz, which the page converts),
    then SILENCE_S of zeros; returns its path and where the speech ends."""
    spoken = os.path.join(folder, "german-spoken.wav")
    path = os.path.join(folder, "german.wav")
    subprocess.run(["espeak-ng", "-v", "de", "-s", "150", "-w", spoken, GERMAN_TEXT],
                   check=True, capture_output=True)
    with wave.open(spoken, "rb") as w:
        params = w.getparams()
        frames = w.readframes(w.getnframes())
    assert params.sampwidth == 2 and params.nchannels == 1, params
    samples = memoryview(frames).cast("h")
    last = max(i for i, x in enumerate(samples) if abs(x) > 327)   # -40 dBFS
    with wave.open(path, "wb") as w:
        w.setparams(params)
        w.writeframes(frames + b"\0\0" * int(SILENCE_S * params.framerate))
    return path, (last + 1) / params.framerate


# Run in the page before its own script: every text the page sends first on
# a socket, the sockets, and an analyser between each audio node and its
# context's output, so that the test hears what the page plays.
PROBES = """
(() => {
  const firsts = window.__firsts = [];
  const sockets = window.__sockets = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (!sockets.includes(this)) {
      sockets.push(this);
      firsts.push(typeof data === 'string' ? JSON.parse(data) : null);
    }
    return send.call(this, data);
  };
  const probes = [];
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (target, ...rest) {
    if (!(target instanceof AudioDestinationNode)) return connect.call(this, target, ...rest);
    let probe = probes.find((p) => p.context === target.context);
    if (!probe) {
      probe = new AnalyserNode(target.context, { fftSize: 2048 });
      connect.call(probe, target);
      probes.push(probe);
    }
    connect.call(this, probe, ...rest);
    return target;
  };
  // The peak of the newest open context's output; -1 with none.
  window.__outputPeak = () => {
    const open = probes.filter((p) => p.context.state !== 'closed' &&
                                      !(p.context instanceof OfflineAudioContext));
    if (!open.length) return -1;
    const p = open[open.length - 1], b = new Float32Array(p.fftSize);
    p.getFloatTimeDomainData(b);
    return b.reduce((m, x) => Math.max(m, Math.abs(x)), 0);
  };
})();
"""

# The page's state in one read: so the status, the button and the finals
# are all of one moment.
STATE = """
const start = document.getElementById('start');
const status = document.getElementById('status').textContent;
const live = document.getElementById('live');
const progress = document.getElementById('progress');
return {
  level: document.getElementById('level').value,
  out: window.__outputPeak(),
  status,
  live: live.querySelector('.text').textContent.trim(),
  liveShown: !live.hidden && live.getClientRects().length > 0,
  liveLabel: live.querySelector('.time').textContent.trim(),
  progress: progress.hidden ? null : [progress.value, progress.max],
  start: start.textContent,
  idle: !start.disabled && start.textContent === 'Start microphone' && status !== 'finishing…',
  heads: [...document.querySelectorAll('#finals .session-head')].map((h) => h.textContent),
  sections: [...document.querySelectorAll('#finals .session')].map(
    (s) => [...s.querySelectorAll('.final')].map((l) => l.textContent)),
};
"""


class Watch:
    """Reads the page's state about ten times a second, keeping each read
    with its time."""

    def __init__(self, driver):
        self.driver = driver
        self.seen = []

    def read(self):
        state = self.driver.execute_script(STATE)
        state["t"] = time.monotonic()
        self.seen.append(state)
        return state

    def until(self, what, within, condition):
        end = time.monotonic() + within
        while time.monotonic() < end:
            state = self.read()
            if condition(state):
                return state
            time.sleep(0.1)
        raise AssertionError(f"{what} (waited {within} s)")


def start_browser(audio, downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--autoplay-policy=no-user-gesture-required",
                "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                # The microphone repeats the recording for as long as the
                # page listens; the check ends the stream once it has heard it.
                f"--use-file-for-fake-audio-capture={audio}",
                "--window-size=900,1000"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBES})
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


def pick_language(driver, value):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.ID, "language")).select_by_value(value)


STAMP = re.compile(r"^\[(\d\d):(\d\d)\.(\d\d) → (\d\d):(\d\d)\.(\d\d)\] (\S.*)$", re.S)


def shown(line):
    """(t0 ms, t1 ms, text) of a final line as the page shows it."""
    m = STAMP.match(line)
    if not m:
        raise AssertionError(f"final line {line!r} is not '[MM:SS.cc → MM:SS.cc] text'")
    mm0, ss0, cc0, mm1, ss1, cc1 = map(int, m.groups()[:6])
    return ((mm0 * 60 + ss0) * 1000 + cc0 * 10, (mm1 * 60 + ss1) * 1000 + cc1 * 10, m.group(7))


def section(state, k, source):
    """The final lines of the k-th session shown (0 the oldest)."""
    if len(state["sections"]) <= k:
        raise AssertionError(f"after the {source} stream the page shows "
                             f"{len(state['sections'])} sessions, not {k + 1}")
    return state["sections"][k]


def readings(values):
    """A list of readings, short enough for a message."""
    if not values:
        return "no readings"
    return f"{len(values)} readings from {min(values):.4f} to {max(values):.4f}"


def has_phrases(lines):
    text = normalised(" ".join(lines))
    first = text.find(PHRASES[0])
    return first >= 0 and text.find(PHRASES[1], first) > first


def wait_for_close(watch, source, within=CLOSED_WITHIN, ended="stopped"):
    """ended: the status a stream stopped by the button ends with, or the
    start of a file's that ended by itself."""
    # The button comes back only when the server has closed the socket,
    # i.e. after the last document.
    state = watch.until(f"the {source} stream did not end after stop", within,
                        lambda s: s["idle"])
    if not (state["status"] == ended or ended.endswith(": ") and
            state["status"].startswith(ended)):
        raise AssertionError(f"the {source} stream ended with status {state['status']!r}, "
                             f"not {ended!r}")
    if state["progress"] is not None or state["liveShown"]:
        raise AssertionError(f"after the {source} stream the progress bar is "
                             f"{state['progress']} and the live line shown: {state['liveShown']}")
    return state


def check_live_line(watch, source):
    """The live line is only there with text, and labelled with the time
    its words started."""
    for s in watch.seen:
        if s["liveShown"] != bool(s["live"]) or \
                (s["live"] and not re.fullmatch(r"\[\d\d:\d\d\.\d\d → …\]", s["liveLabel"])):
            raise AssertionError(f"during the {source} stream the live line was shown "
                                 f"{s['liveShown']} with {s['liveLabel']!r} {s['live']!r}")


def check_heads(driver, labels):
    """Each session's heading: its start, its source and its language named
    as the list named it when the session started."""
    heads = driver.execute_script(STATE)["heads"]
    if len(heads) != len(labels):
        raise AssertionError(f"session headings {heads} for {len(labels)} sessions")
    for head, (source, label) in zip(heads, labels):
        if not re.fullmatch(r"\d\d:\d\d:\d\d · %s · %s" % (re.escape(source), re.escape(label)),
                            head):
            raise AssertionError(f"the session heading {head!r} is not 'HH:MM:SS · {source} · "
                                 f"{label}'")


def chosen_label(driver):
    return driver.execute_script(
        "return document.getElementById('language').selectedOptions[0].textContent")


def check_finals_shape(driver, index, source, starts_with_recording):
    lines = section(driver.execute_script(STATE), index, source)
    if not lines:
        raise AssertionError(f"no .final lines after the {source} stream")
    previous_end = -1
    starts = []
    for line in lines:
        t0, t1, text = shown(line)
        # Times are from the start of the stream and the finals come in order.
        if not (previous_end - 11 <= t0 < t1):
            raise AssertionError(f"final line {line!r} is out of order or has no length")
        previous_end = t1
        if len(starts) < 2 and PHRASES[len(starts)] in normalised(text):
            starts.append(t0)
    if len(starts) < 2:
        raise AssertionError(f"the {source} stream has no final with {PHRASES[1]!r} "
                             f"after one with {PHRASES[0]!r}")
    # In jfk.wav the two phrases start 7.84 s apart; audio sent at the wrong
    # rate, or with samples lost or repeated, moves them.
    apart = (starts[1] - starts[0]) / 1000
    if abs(apart - 7.84) > 0.5:
        raise AssertionError(f"in the {source} stream the phrases start {apart:.2f} s apart, "
                             "not about 7.84 s")
    if starts_with_recording:
        # jfk's first words begin about 0.3 s in: a stream that lost or
        # doubled its start would place them elsewhere.
        t0, _, text = shown(lines[0])
        if "and so my fellow americans" not in normalised(text) or not 0 <= t0 <= 1500:
            raise AssertionError(f"the {source} stream's first final is {lines[0]!r}")
    latency = driver.execute_script("return document.getElementById('latency').textContent")
    if not re.fullmatch(r"last final \d+ ms · average \d+ ms · max \d+ ms", latency):
        raise AssertionError(f"latency readout is {latency!r}")


def check_first_message(driver, stream, source, language):
    """What the page asked of the server for its stream-th socket: the
    language picked, or none for the server's own."""
    firsts = driver.execute_script("return window.__firsts")
    if len(firsts) <= stream:
        raise AssertionError(f"the {source} stream sent no first message ({firsts})")
    first = firsts[stream]
    if first.get("language") != language or (language is None and "language" in first):
        raise AssertionError(f"the {source} stream's first message is {first}, "
                             f"its language should be {language or 'left out'}")


def check_languages(driver, index, source, language):
    """With the words box every final carries the language the server
    decoded in, as its line's lang."""
    langs = driver.execute_script(
        "return [...[...document.querySelectorAll('#finals .session')][arguments[0]]"
        ".querySelectorAll('.final')].map((l) => l.lang)", index)
    if not langs or set(langs) != {language}:
        raise AssertionError(f"the {source} stream's finals were decoded as {langs}, "
                             f"not {language!r}")


# Plays tones through the page's worklet in an offline context at a device
# rate and measures what it posts.
TONE_SCRIPT = """
const done = arguments[arguments.length - 1];
const [rate, freq] = [arguments[0], arguments[1]];
(async () => {
  const ctx = new OfflineAudioContext(1, Math.round(rate * 2.05), rate);
  await ctx.audioWorklet.addModule('/capture-worklet.js');
  const node = new AudioWorkletNode(ctx, 'capture-16k', { numberOfInputs: 1, numberOfOutputs: 1 });
  const chunks = [];
  node.port.onmessage = (e) => chunks.push(e.data.samples);
  const tone = new OscillatorNode(ctx, { frequency: freq });
  tone.connect(new GainNode(ctx, { gain: 0.5 })).connect(node).connect(ctx.destination);
  tone.start();
  await ctx.startRendering();
  const t = performance.now();
  while (chunks.length < 20 && performance.now() - t < 5000)
    await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 100));
  let sum = 0, n = 0;
  for (const c of chunks.slice(1)) for (const x of c) { sum += x * x; n++; }
  done({ sizes: chunks.map((c) => c.length), rms: Math.sqrt(sum / Math.max(1, n)) });
})().catch((e) => done({ error: String(e) }));
"""


def check_worklet(driver):
    for rate in (44100, 48000):
        for freq, low, high in ((1000, 0.34, 0.37), (12000, 0.0, 0.01)):
            got = driver.execute_async_script(TONE_SCRIPT, rate, freq)
            if "error" in got:
                raise AssertionError(f"worklet at {rate} Hz: {got['error']}")
            # 2.05 s at 16 kHz is 20.5 chunks: the last half is never posted.
            if got["sizes"] != [1600] * 20:
                raise AssertionError(f"worklet at {rate} Hz posted chunks of {got['sizes']}, "
                                     "not 20 of 1600 samples")
            # A 0.5 tone has an RMS of 0.354; 12 kHz lies above the new
            # Nyquist frequency and must be filtered out, not folded to 4 kHz.
            if not low <= got["rms"] <= high:
                raise AssertionError(f"worklet at {rate} Hz turns a {freq} Hz tone of RMS 0.354 "
                                     f"into RMS {got['rms']:.4f}")


def check_word_spans(driver, index, source, expected):
    """With the words box ticked every final is its words, each a span
    shaded by its confidence with its times and p as the tooltip; without
    it there are none."""
    from selenium.webdriver.common.by import By
    box = driver.find_elements(By.CSS_SELECTOR, "#finals .session")[index]
    spans = box.find_elements(By.CSS_SELECTOR, ".final .word")
    if not expected:
        if spans:
            raise AssertionError(f"the {source} stream shows word spans without the words box")
        return
    lines = box.find_elements(By.CSS_SELECTOR, ".final")
    if any(not line.find_elements(By.CSS_SELECTOR, ".word") for line in lines):
        raise AssertionError(f"a final of the {source} stream has no word spans")
    tooltip = re.compile(r"^(\d\d):(\d\d)\.(\d\d) → (\d\d):(\d\d)\.(\d\d) · p (\d\.\d\d)$")
    shades = set()
    for span in spans:
        title = span.get_attribute("title")
        m = tooltip.match(title or "")
        p = float(span.value_of_css_property("opacity"))
        if not m or not 0.35 - 1e-6 <= p <= 1 + 1e-6:
            raise AssertionError(f"word {span.text!r} has tooltip {title!r} and opacity {p}")
        if abs(p - (0.35 + 0.65 * float(m.group(7)))) > 0.01:
            raise AssertionError(f"word {span.text!r}: opacity {p} is not that of its p {title!r}")
        shades.add(round(p, 2))
    if len(shades) < 2:
        raise AssertionError(f"every word of the {source} stream has the same shade {shades}")
    print(f"{source} stream: {len(spans)} word spans, {len(shades)} shades")


def check_german(lines):
    said = normalised(" ".join(shown(line)[2] for line in lines)).split()
    ours = len([w for w in said if w in GERMAN])
    theirs = len([w for w in said if w in ENGLISH])
    if ours < 6 or ours <= 2 * theirs + 3:
        raise AssertionError(f"the German sentence came out as {lines}")


# Finals no recording makes the model say: the characters WebVTT must
# escape, with words (timestamp tags between them, and long enough for
# two cues) and without (and a line break, which would end a cue).
ODD_TEXTS = (" Tom & Jerry <b>not bold</b> 1 > 0 and then a sentence long enough to be laid "
             "out over more than the two lines of one cue",
             "a < b &amp; c\nnext line ")


def odd_document(t0):
    """A document with two finals of ODD_TEXTS from t0 ms, as the server
    would send it."""
    with_words = ODD_TEXTS[0].split()
    t1 = t0 + 100 * len(with_words)
    segments = [
        {"id": 900, "t0_ms": t0, "t1_ms": t1, "text": ODD_TEXTS[0], "latency_ms": 5,
         "final": True, "language": SERVER_LANGUAGE, "p": 0.9,
         "words": [{"text": w, "t0_ms": t0 + 100 * i, "t1_ms": t0 + 100 * i + 90, "p": 0.9}
                   for i, w in enumerate(with_words)]},
        {"id": 901, "t0_ms": t1 + 100, "t1_ms": t1 + 600, "text": ODD_TEXTS[1],
         "latency_ms": 5, "final": True, "language": SERVER_LANGUAGE, "p": 0.9, "words": []},
    ]
    return json.dumps({"count": 2, "segments": segments, "stats": {}})


def stream_german(driver, watch, path, speech_end):
    """The German recording through the picker, on the server's language:
    German words back, the meter up while it speaks and at rest in the
    silence after it; then the two odd finals, given to the page as if the
    server had sent them."""
    from selenium.webdriver.common.by import By
    pick_language(driver, "")
    driver.find_element(By.ID, "file").send_keys(path)
    began = watch.until("the German file stream did not start", 20,
                        lambda s: s["status"].startswith("streaming file"))["t"]
    # The file stream stops by itself once the recording has been sent.
    german = section(wait_for_close(watch, "German file", FINALS_WITHIN, "done: "), 1,
                     "German file")
    check_progress(watch, began, "German file")
    check_german(german)
    check_languages(driver, 1, "German file", SERVER_LANGUAGE)
    # after the last of the server's finals, so that the times stay in order
    driver.execute_script(
        "const ws = window.__sockets[window.__sockets.length - 1];"
        "ws.onmessage(new MessageEvent('message', { data: arguments[0] }));",
        odd_document(int(speech_end * 1000) + 800))

    streaming = [s for s in watch.seen if s["t"] >= began and s["status"].startswith("streaming")]
    speaking = [s["level"] for s in streaming if 0.3 < s["t"] - began < speech_end - 0.3]
    resting = [s["level"] for s in streaming if s["t"] - began > speech_end + 1.3]
    if not speaking or max(speaking) < METER_SPEECH:
        raise AssertionError(f"the level meter gave {readings(speaking)} while the German "
                             "sentence played")
    if len(resting) < 3 or max(resting) > METER_REST:
        raise AssertionError(f"the level meter gave {readings(resting)} in the silence after "
                             "the sentence")
    print(f"German file: {len(german)} finals {german}; meter up to {max(speaking):.2f} "
          f"while speaking, at most {max(resting):.3f} in {len(resting)} reads of the silence")
    return german


def check_playback(driver, watch, began):
    """jfk.wav through the picker is heard as it streams; mute silences the
    output (the meter, ahead of it, still moves) and unmute brings it back."""
    from selenium.webdriver.common.by import By
    mute = driver.find_element(By.ID, "mute")
    watch.until("the recording did not reach the output as it streamed", 8,
                lambda s: s["out"] > HEARD)
    mute.click()
    quiet_from = watch.until("mute did not silence the output", 3,
                             lambda s: 0 <= s["out"] < SILENT)["t"]
    while time.monotonic() < quiet_from + 0.8:
        watch.read()
        time.sleep(0.1)
    muted = [s for s in watch.seen if s["t"] >= quiet_from]
    if max(s["out"] for s in muted) >= SILENT or not muted[-1]["status"].startswith("streaming"):
        raise AssertionError(f"while muted the output gave {readings([s['out'] for s in muted])} "
                             f"({muted[-1]['status']!r})")
    if max(s["level"] for s in muted) < METER_SPEECH:
        raise AssertionError(f"the level meter gave {readings([s['level'] for s in muted])} "
                             "while muted")
    mute.click()
    watch.until("unmute did not bring the recording back", 5, lambda s: s["out"] > HEARD)
    print(f"playback heard, silent for {len(muted)} reads while muted, heard again "
          f"{time.monotonic() - began:.1f} s into the stream")


# A cue: its number (SRT), times, text.
CUE = re.compile(r"(?:(\d+)\n)?(\d\d):(\d\d):(\d\d)[,.](\d{3}) --> "
                 r"(\d\d):(\d\d):(\d\d)[,.](\d{3})\n(.*?)\n\n", re.S)
VTT_TAG = re.compile(r"<(\d\d):(\d\d):(\d\d)\.(\d{3})>")


def parse_cues(text, numbered):
    cues, at = [], 0
    for m in CUE.finditer(text):
        if m.start() != at or (m.group(1) is not None) != numbered:
            raise AssertionError(f"not a cue at {text[at:at + 80]!r}")
        at = m.end()
        g = list(map(int, m.groups()[1:9]))
        t0 = ((g[0] * 60 + g[1]) * 60 + g[2]) * 1000 + g[3]
        t1 = ((g[4] * 60 + g[5]) * 60 + g[6]) * 1000 + g[7]
        cues.append((m.group(1) and int(m.group(1)), t0, t1, m.group(10)))
    if at != len(text):
        raise AssertionError(f"not a cue at {text[at:at + 80]!r}")
    return cues


def tag_times(text):
    return [((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)
            for h, m, s, ms in VTT_TAG.findall(text)]


def one_line(text):
    """A final's text as a cue or a line of text holds it: without blanks
    around it, a line break as a space."""
    return text.strip(" \t\r\n").replace("\r", " ").replace("\n", " ")


def wait_for_download(folder, ext):
    def done():
        names = [n for n in os.listdir(folder) if n.endswith("." + ext)]
        return names if names and not any(n.endswith(".crdownload") for n in os.listdir(folder)) \
            else None
    end = time.monotonic() + 10
    while time.monotonic() < end:
        names = done()
        if names:
            with open(os.path.join(folder, names[0]), encoding="utf-8") as f:
                return names[0], f.read()
        time.sleep(0.1)
    raise AssertionError(f"no .{ext} was downloaded into {folder}: {os.listdir(folder)}")


def final_cues(cues, finals, what):
    """The cues of each final, in order: as many as together hold its
    words, each of one or two lines of at most 42 characters (or one longer
    word); the cues of a final follow each other without a gap, from its
    start to its end."""
    out, at = [], 0
    for k, t0, t1, text in finals:
        words, got, mine = text.split(), [], []
        while at < len(cues) and len(got) < len(words):
            n, c0, c1, body = cues[at]
            lines = VTT_TAG.sub("", body).split("\n")
            if what == "WebVTT":
                lines = [html.unescape(line) for line in lines]
            if len(lines) > 2 or any(len(line) > 42 and " " in line for line in lines):
                raise AssertionError(f"{what} cue {body!r} is not one or two lines of at most "
                                     "42 characters")
            got += " ".join(lines).split()
            mine.append(cues[at])
            at += 1
        if got != words:
            raise AssertionError(f"{what} cues {[c[3] for c in mine]} for the final {text!r}")
        for a, b in zip(mine, mine[1:]):
            if a[2] != b[1] or not a[1] <= a[2]:
                raise AssertionError(f"{what} cues {mine} of one final do not follow each other")
        out.append((k, t0, t1, text, mine))
    if at != len(cues):
        raise AssertionError(f"{what} has {len(cues) - at} cues more than the finals shown")
    return out


def check_export(driver, sections, downloads):
    """Copy, .txt, .srt and .vtt hold the finals shown, every session's in
    order: the same texts, the times each session shows moved by one shift
    a session (0 for the first, never back), laid out in cues of two lines
    as tarnovox-stream lays them out, WebVTT's text escaped."""
    from selenium.webdriver.common.by import By
    finals = [(k, *shown(line)) for k, lines in enumerate(sections) for line in lines]
    if driver.find_elements(By.CSS_SELECTOR, "#finals .final b"):
        raise AssertionError("a final's text was shown as markup")
    finals = [(k, t0, t1, one_line(t)) for k, t0, t1, t in finals]

    driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": driver.current_url.rstrip("/"),
        "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    driver.find_element(By.ID, "copy").click()
    copied = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "setTimeout(() => navigator.clipboard.readText().then(done, (e) => done('! ' + e)), 200);")
    expected = "\n".join("\n".join(one_line(shown(line)[2]) for line in lines) + "\n"
                         for lines in sections)
    if copied != expected:
        raise AssertionError(f"Copy gave {copied!r}, not {expected!r}")

    got = {}
    for ext in ("txt", "srt", "vtt"):
        driver.find_element(By.ID, f"save-{ext}").click()
        name, got[ext] = wait_for_download(downloads, ext)
        if not re.fullmatch(r"transcript-\d{4}-\d\d-\d\d-\d{4}\.%s" % ext, name):
            raise AssertionError(f"the .{ext} download is called {name!r}")
    if got["txt"] != copied:
        raise AssertionError(f"the .txt is {got['txt']!r}, not what Copy gave")

    srt = parse_cues(got["srt"], numbered=True)
    if not got["vtt"].startswith("WEBVTT\n\n"):
        raise AssertionError(f"the .vtt starts {got['vtt'][:20]!r}")
    vtt = parse_cues(got["vtt"][len("WEBVTT\n\n"):], numbered=False)
    if [n for n, _, _, _ in srt] != list(range(1, len(srt) + 1)):
        raise AssertionError(f"the SRT cues are numbered {[n for n, _, _, _ in srt]}")
    if [c[1:3] for c in srt] != [c[1:3] for c in vtt] or \
            [c[3] for c in srt] != [html.unescape(VTT_TAG.sub("", c[3])) for c in vtt]:
        raise AssertionError("the SRT and WebVTT cues differ in more than WebVTT's escapes "
                             "and tags")
    for _, _, _, body in vtt:
        # &, < and > become entities; the rest is the text, between tags.
        if re.search(r"[<>]|&(?!amp;|lt;|gt;)", VTT_TAG.sub("", body)):
            raise AssertionError(f"WebVTT cue {body!r} is not escaped")
    wrapped = 0
    shifts, end = {}, -1
    srt_of = final_cues(srt, finals, "SRT")
    for (k, t0, t1, text, cues), (_, _, _, _, vcues) in zip(srt_of, final_cues(vtt, finals,
                                                                               "WebVTT")):
        s0, s1 = cues[0][1], cues[-1][2]
        wrapped += len(cues) > 1 or "\n" in cues[0][3]
        for _, v0, v1, body in vcues:
            times = tag_times(body)
            if any(b >= a for b, a in zip([v0] + times, times + [v1])):
                raise AssertionError(f"WebVTT cue {v0}-{v1} {body!r} has tags out of its time")
        # the page shows centiseconds
        shift = shifts.setdefault(k, s0 - t0)
        if abs(s0 - t0 - shift) > 10 or abs(s1 - t1 - shift) > 10 or s0 < end - 20:
            raise AssertionError(f"the cues {s0}-{s1} of {text!r}, shown at {t0}-{t1}, are not "
                                 f"shifted by its session's {shift} ms after the cues before them")
        end = max(end, s1)
    if abs(shifts[0]) > 10 or sorted(shifts.values()) != list(shifts.values()):
        raise AssertionError(f"the sessions are shifted by {shifts}")
    if not any(len(cues) > 1 for *_, cues in srt_of):
        raise AssertionError("no final took more than one cue")
    # the words box was on for the two file streams, off for the microphone
    tagged = {k for k, *_, cues in final_cues(vtt, finals, "WebVTT")
              if any(VTT_TAG.search(c[3]) for c in cues)}
    if tagged != {1, 2}:
        raise AssertionError(f"WebVTT cues with word tags come from sessions {tagged}")
    print(f"export: {len(finals)} finals in {len(srt)} cues ({wrapped} wrapped), sessions "
          f"shifted by {shifts} ms")


def server_info(url):
    """/v1/info, which answers by the rules of /healthz: only GET and HEAD,
    and only for the hosts the server answers for."""
    import http.client
    host, port = url.split("/")[2].split(":")
    answers = {}
    for method, headers in (("GET", {}), ("POST", {}), ("GET", {"Host": "elsewhere.example"})):
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request(method, "/v1/info", headers=headers)
        res = conn.getresponse()
        answers[(method, bool(headers))] = (res.status, res.getheader("Content-Type"), res.read())
        conn.close()
    status, kind, body = answers[("GET", False)]
    if status != 200 or kind != "application/json" or \
            [answers[k][0] for k in (("POST", False), ("GET", True))] != [405, 421]:
        raise AssertionError(f"/v1/info answered {[(k, a[:2]) for k, a in answers.items()]}")
    return json.loads(body)


def wait_for_info(driver):
    """The page once /v1/info has come: (the model line, the list as
    [value, text] pairs)."""
    from selenium.webdriver.support.ui import WebDriverWait
    WebDriverWait(driver, 30).until(lambda d: d.execute_script(
        "return document.getElementById('model').dataset.ready === '1'"))
    return driver.execute_script(
        "return [document.getElementById('model').textContent,"
        " [...document.getElementById('language').options].map((o) => [o.value, o.text])]")


def check_info(driver, url, model, english_only):
    """What /v1/info says of the server, and the page showing it: the
    model's name, and a list of only the languages the model hears, the
    server's own first, named as such."""
    info = server_info(url)
    keys = ["model", "english_only", "languages", "translate", "gate", "defaults"]
    if list(info)[:len(keys)] != keys:
        raise AssertionError(f"/v1/info has the keys {list(info)}")
    name = os.path.basename(model)
    languages = info["languages"]
    if info["model"] != name or info["english_only"] != english_only or \
            info["translate"] is not False or info["gate"] not in ("silero", "energy", "off"):
        raise AssertionError(f"/v1/info of the server of {name} says {info}")
    if english_only and languages != ["en"] or \
            not english_only and not ({"en", "de", "fr", "zh", "yue", "haw"} <= set(languages)
                                      and len(languages) >= 99):
        raise AssertionError(f"/v1/info lists the languages {languages}")
    defaults = info["defaults"]
    want = {"language": SERVER_LANGUAGE if not english_only else "auto",
            "live_min_ms": 600, "result_detail": False, "translate": False, "prompt": "",
            "rate": 16000}
    if any(defaults.get(k) != v for k, v in want.items()) or \
            defaults.get("format") not in ("f32le", "s16le") or \
            not isinstance(defaults.get("endpoint_ms"), int):
        raise AssertionError(f"/v1/info gives the defaults {defaults}")

    line, options = wait_for_info(driver)
    if name not in line or ("English only" in line) != english_only:
        raise AssertionError(f"the page says {line!r} of the server of {name}")
    values = [v for v, _ in options]
    offered = values[2:] if not english_only else values[1:]
    if sorted(offered) != sorted(languages) or \
            values[:2] != (["", "en"] if english_only else ["", "auto"]):
        raise AssertionError(f"the page offers the languages {values} where the model hears "
                             f"{languages}")
    default = options[0][1]
    want_default = "English (server default)" if english_only else "German (server default)"
    if default != want_default:
        raise AssertionError(f"the server's language is offered as {default!r}")
    print(f"/v1/info: {name}, {len(languages)} languages, gate {info['gate']}; "
          f"the page says {line!r}")
    return info


def check_progress(watch, began, source):
    """While a file streams a progress bar fills; it is gone once the
    stream has ended."""
    bars = [s["progress"] for s in watch.seen if s["t"] >= began and s["progress"]]
    values = [v for v, _ in bars]
    if len(bars) < 5 or values != sorted(values) or values[0] > 0.5 * bars[0][1] or \
            values[-1] < 0.9 * bars[-1][1] or len(set(values)) < 4:
        raise AssertionError(f"while the {source} streamed the progress bar read "
                             f"{values[:3]} … {values[-3:]} of {bars[-1][1] if bars else '?'}")


# Every element the page scrolls, and the lines of the widest wrapped
# final: where its time ends and where each line of its text starts.
LAYOUT = """
const scrolling = [...document.querySelectorAll('*'), document.scrollingElement].filter((e) => {
  const y = getComputedStyle(e).overflowY;
  const scrolls = e === document.scrollingElement ? y !== 'hidden' && y !== 'clip'
                                                 : y === 'auto' || y === 'scroll';
  return scrolls && e.scrollHeight > e.clientHeight + 1;
}).map((e) => e.id || e.tagName.toLowerCase());
const wrapped = [...document.querySelectorAll('#finals .final')].map((line) => {
  const range = document.createRange();
  range.selectNodeContents(line.querySelector('.text'));
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  return { time: line.querySelector('.time').getBoundingClientRect().right,
           lines: [...new Set(rects.map((r) => Math.round(r.top)))].length,
           lefts: rects.map((r) => r.left) };
}).filter((w) => w.lines > 1);
return { scrolling, wrapped };
"""


def check_layout(driver):
    """In a small window: one scroll area, the transcript, and a final's
    wrapped lines all to the right of its time."""
    size = driver.get_window_size()
    driver.set_window_size(480, 640)
    try:
        time.sleep(0.3)
        layout = driver.execute_script(LAYOUT)
    finally:
        driver.set_window_size(size["width"], size["height"])
    if layout["scrolling"] != ["transcript"]:
        raise AssertionError(f"the page scrolls {layout['scrolling']}, not only the transcript")
    if not layout["wrapped"]:
        raise AssertionError("no final wrapped in a window 480 pixels wide")
    for w in layout["wrapped"]:
        if min(w["lefts"]) < w["time"]:
            raise AssertionError(f"a wrapped final's text starts at {min(w['lefts']):.0f} px, "
                                 f"under its time, which ends at {w['time']:.0f} px")
    print(f"layout: only the transcript scrolls; {len(layout['wrapped'])} wrapped finals keep "
          "to the right of their times")


def check_clear(driver, watch):
    """Clear asks first: no leaves everything, yes forgets every session,
    the latency line and the status."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    before = watch.read()
    clear = driver.find_element(By.ID, "clear")
    for answer in ("dismiss", "accept"):
        clear.click()
        alert = WebDriverWait(driver, 5).until(lambda d: d.switch_to.alert)
        if "Clear" not in alert.text:
            raise AssertionError(f"Clear asks {alert.text!r}")
        getattr(alert, answer)()
        if answer == "dismiss" and watch.read()["sections"] != before["sections"]:
            raise AssertionError("Clear cleared although the answer was no")
    left = driver.execute_script(
        "return [document.querySelectorAll('#finals .session, #finals .final').length,"
        " ['copy', 'save-txt', 'save-srt', 'save-vtt', 'clear']"
        "   .filter((id) => !document.getElementById(id).disabled),"
        " document.getElementById('latency').textContent,"
        " document.getElementById('status').textContent]")
    if left != [0, [], "", "ready"]:
        raise AssertionError(f"after Clear: {left[0]} sessions and finals, {left[1]} enabled, "
                             f"latency {left[2]!r}, status {left[3]!r}")


def is_sentence(text):
    return bool(re.fullmatch(r"[A-Z][^\n]*[^.]\.", text)) and not re.search(r"\b1\d{3}\b", text)


def check_english_only(driver, watch, args):
    """A server of an English-only model: the page offers English alone;
    a stream asked for German anyway (an old page) is refused, and the page
    tells why in one sentence."""
    from selenium.webdriver.common.by import By
    model = os.path.join(os.path.dirname(args.model), ENGLISH_MODEL)
    if not os.path.exists(model):
        raise AssertionError(f"{model} does not exist")
    server = Server(args.server, model, os.path.join(args.out, "server-en.log"), language=None)
    try:
        driver.get(server.url)
        check_info(driver, server.url, model, True)
        driver.execute_script("document.getElementById('language').add(new Option('German', 'de'));"
                              "document.getElementById('language').value = 'de';")
        watch.seen.clear()
        driver.find_element(By.ID, "start").click()
        state = watch.until("the refused German stream did not end", 20,
                            lambda s: s["idle"] and s["status"][:1].isupper())
        if not is_sentence(state["status"]) or "English only" not in state["status"] or \
                state["sections"]:
            raise AssertionError(f"German on an English-only model ends with the status "
                                 f"{state['status']!r} and the sessions {state['sections']}")
        print("English-only model: " + state["status"])
    finally:
        server.stop()


# The page's subtitle writer against tarnovox-stream's. The first rows are
# the results tools/stream/tests/subtitle_check.c gives the C writer, which
# writes them to the files named (and checks them itself); the rest, which
# that program has no case for, against the Python writer, which
# python/tests checks against the same program.
SUBTITLE_CASES = [
    ("check", [(i * 1000, i * 1000 + 500, text, []) for i, text in enumerate(
        ["AT&T", "<i>a</i> > b", "&amp; is already an entity", " two\nlines\r\n",
         "fish & chips <3"])]),
    ("words", [(1000, 2000, "Fish & chips <3, late.",
                [("Fish", 1000), ("&", 1200), ("chips", 1200), ("<3,", 1450), ("", 1500),
                 ("late.", 2000)])]),
    ("long", {"srt": [(10000, 16000, "This sound file and all text in the article are licensed "
                                     "under the Creative Commons Attribution Share Alike licence.",
                       [])],
              "vtt": [(1000, 9000, "", [(w, 1000 + 500 * i) for i, w in enumerate(
                  "one two three four five six seven eight nine ten eleven twelve thirteen "
                  "fourteen fifteen sixteen".split())])]}),
    # a line's length is in characters, not bytes nor UTF-16 units: 21 ä
    # and 20 😀 fit a line
    ("utf8", [(0, 4000, "ä" * 21 + " " + "😀" * 20 + " " + "ü" * 21 + " " + "ß", [])]),
    # blank results make no cue, numbering goes on across results, a word
    # longer than a line has a line of its own, a tag at the cue's end is
    # left out
    ("results", [(0, 500, " \n", []),
                 (500, 1500, "x" * 50 + " tail", []),
                 (2000, 2600, "", [("early", 2000), ("end", 2600), ("  ", 2300)]),
                 (3000, 9000, "spoken in " + "many words " * 12 + "and the end.", [])]),
]


def python_writer(source_dir):
    """python/tarnovox/_subtitles.py, loaded alone (the package would load
    the library)."""
    import importlib.util
    path = os.path.join(source_dir, "python", "tarnovox", "_subtitles.py")
    found = importlib.util.spec_from_file_location("tarnovox_subtitles", path)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module   # for its dataclasses
    found.loader.exec_module(module)
    return module


def reference_files(folder, source_dir):
    """{(case, kind): file text}: the C writer's files for its cases, the
    Python writer's for the others."""
    check = os.path.join(os.environ.get("TARNOVOX_BUILD_DIR", ""), "tools", "stream", "tests",
                         "tarnovox_stream_subtitle_check")
    if not os.access(check, os.X_OK):
        raise AssertionError(f"{check} is not built")
    out = subprocess.run([check, folder], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError(f"the C subtitle writer fails its own check:\n{out.stderr}")
    writer = python_writer(source_dir)
    files = {}
    for name, results in SUBTITLE_CASES:
        for kind in ("srt", "vtt"):
            path = os.path.join(folder, f"{name}.{kind}")
            if name not in ("check", "words", "long"):
                sub = writer.SubtitleFile(path, kind)
                for t0, t1, text, words in results:
                    sub.add(t0, t1, text, [writer_word(w, t) for w, t in words])
                sub.close()
            with open(path, encoding="utf-8") as f:
                files[(name, kind)] = f.read()
    return files


def writer_word(text, t0):
    class Word:
        pass
    w = Word()
    w.text, w.t0_ms = text, t0
    return w


NODE_WRITER = """
const subtitles = require(process.argv[1]);
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = {};
for (const [name, kind, results] of cases)
  out[name + '.' + kind] = subtitles.file(kind, results.map(([t0_ms, t1_ms, text, words]) =>
    ({ t0_ms, t1_ms, text, words: words.map(([text, t0_ms]) => ({ text, t0_ms })) })));
process.stdout.write(JSON.stringify(out));
"""


def check_subtitle_writer(folder, source_dir):
    """The page's .srt and .vtt writer (app.js under node) gives the files
    of tarnovox-stream's writer for every case, byte for byte."""
    node = shutil.which("node")
    if not node:
        skip_or_fail("node not installed")
    os.makedirs(folder, exist_ok=True)
    want = reference_files(folder, source_dir)
    table = []
    for name, results in SUBTITLE_CASES:
        for kind in ("srt", "vtt"):
            rows = results[kind] if isinstance(results, dict) else results
            table.append([name, kind, [[t0, t1, text, [list(w) for w in words]]
                                       for t0, t1, text, words in rows]])
    app = os.path.join(source_dir, "tools", "serve", "web", "app.js")
    out = subprocess.run([node, "-e", NODE_WRITER, app], input=json.dumps(table),
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"app.js's writer under node failed:\n{out.stderr}")
    got = json.loads(out.stdout)
    for (name, kind), text in want.items():
        if got[f"{name}.{kind}"] != text:
            raise AssertionError(f"the page writes {name}.{kind} as\n{got[f'{name}.{kind}']!r}\n"
                                 f"where tarnovox-stream's writer gives\n{text!r}")
    print(f"subtitle writer: {len(want)} files as tarnovox-stream's writer makes them")


def run(args):
    from selenium.webdriver.common.by import By

    os.makedirs(args.out, exist_ok=True)
    downloads = os.path.join(args.out, "downloads")
    shutil.rmtree(downloads, ignore_errors=True)
    os.makedirs(downloads)
    check_subtitle_writer(os.path.join(args.out, "subtitles"),
                          os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
    german, speech_end = german_recording(args.out)
    server = Server(args.server, args.model, os.path.join(args.out, "server.log"))
    driver = None
    failed = None
    try:
        driver = start_browser(os.path.abspath(args.audio), downloads)
        driver.get(server.url)
        driver.set_script_timeout(30)
        check_worklet(driver)
        watch = Watch(driver)
        check_info(driver, server.url, args.model, False)
        start = driver.find_element(By.ID, "start")
        actions = [b.text for b in driver.find_elements(By.CSS_SELECTOR, ".controls button")]
        if actions != ["Start microphone", "Stream a file"]:
            raise AssertionError(f"the page's actions are {actions}")
        # the second opens the file picker
        picked = driver.execute_script(
            "const file = document.getElementById('file'); let picked = false;"
            "const look = (e) => { picked = true; e.preventDefault(); };"
            "file.addEventListener('click', look);"
            "document.getElementById('stream-file').click();"
            "file.removeEventListener('click', look); return picked;")
        if not picked:
            raise AssertionError("Stream a file does not open the file picker")
        labels = []

        # 1. the microphone, English picked on a German server
        t = time.monotonic()
        pick_language(driver, "en")
        labels.append(("microphone", chosen_label(driver)))
        start.click()
        state = watch.until(f"the finals of the microphone stream never held {PHRASES[0]!r} "
                            f"followed by {PHRASES[1]!r}", FINALS_WITHIN,
                            lambda s: s["sections"] and has_phrases(s["sections"][0]))
        listening = [s for s in watch.seen if s["status"].startswith("listening")]
        if not state["status"].startswith("listening") or state["start"] != "Stop microphone":
            raise AssertionError(f"while the microphone streams the status is "
                                 f"{state['status']!r} and the button {state['start']!r}")
        if not any(s["live"] for s in watch.seen):
            raise AssertionError("no live text was shown while the microphone streamed")
        check_live_line(watch, "microphone")
        start.click()
        wait_for_close(watch, "microphone")
        # The fake microphone starts playing before the page's stream does.
        check_finals_shape(driver, 0, "microphone", False)
        check_word_spans(driver, 0, "microphone", False)
        check_first_message(driver, 0, "microphone", "en")
        levels = [s["level"] for s in listening]
        if max(levels) < METER_SPEECH:
            raise AssertionError(f"the level meter gave {readings(levels)} while the microphone "
                             "spoke")
        # the microphone is never played back: that would feed back
        outs = [s["out"] for s in listening]
        if min(outs) < 0 or max(outs) >= SILENT:
            raise AssertionError(f"the output gave {readings(outs)} while the microphone "
                             "streamed")
        print(f"microphone stream: {time.monotonic() - t:.1f} s, meter up to {max(levels):.2f}")

        # 2. German on the server's language, with the words box
        t = time.monotonic()
        driver.find_element(By.ID, "words").click()
        pick_language(driver, "")
        labels.append((os.path.basename(german), chosen_label(driver)))
        stream_german(driver, watch, german, speech_end)
        check_first_message(driver, 1, "German file", None)
        print(f"German file stream: {time.monotonic() - t:.1f} s")

        # 3. jfk.wav through the picker, English picked again, heard
        t = time.monotonic()
        pick_language(driver, "en")
        labels.append((os.path.basename(args.audio), chosen_label(driver)))
        driver.find_element(By.ID, "file").send_keys(os.path.abspath(args.audio))
        began = watch.until("the file stream did not start", 20,
                            lambda s: s["status"].startswith("streaming file"))["t"]
        check_playback(driver, watch, began)
        watch.until(f"the finals of the file stream never held {PHRASES[0]!r} "
                    f"followed by {PHRASES[1]!r}", FINALS_WITHIN,
                    lambda s: len(s["sections"]) == 3 and has_phrases(s["sections"][2]))
        # The file stream stops by itself once the recording has been sent.
        state = wait_for_close(watch, "file", ended="done: ")
        check_progress(watch, began, "file")
        check_live_line(watch, "file")
        check_finals_shape(driver, 2, "file", True)
        check_word_spans(driver, 2, "file", True)
        check_languages(driver, 2, "file", "en")
        check_first_message(driver, 2, "file", "en")
        print(f"file stream: {time.monotonic() - t:.1f} s")

        # every stream kept, each its own section, in order, its language
        # named as the list names it
        sections = state["sections"]
        if len(sections) != 3 or not has_phrases(sections[0]) or not has_phrases(sections[2]) \
                or not any(ODD_TEXTS[0].strip() in line for line in sections[1]):
            raise AssertionError(f"the three streams left {sections}")
        check_heads(driver, labels)
        for head, lines in zip(state["heads"], sections):
            print(f"{head}:\n  " + "\n  ".join(lines))
        driver.save_screenshot(os.path.join(args.out, "sessions.png"))
        check_layout(driver)
        check_export(driver, sections, downloads)
        check_clear(driver, watch)

        # every stream taken: the page shows why the server refused it, in
        # a sentence, and the stream that never began leaves no section
        held = [hold_stream(server.url) for _ in range(MAX_STREAMS)]
        try:
            start.click()
            refusal = f"all {MAX_STREAMS} streams are taken"
            state = watch.until("the page did not show the server's refusal", 10,
                                lambda s: refusal in s["status"])
            if state["sections"] or not is_sentence(state["status"]):
                raise AssertionError(f"the refused stream left {state['sections']} and the "
                                     f"status {state['status']!r}")
            print("refused: " + state["status"])
        finally:
            for sock in held:
                sock.close()

        check_english_only(driver, watch, args)
    except Exception as e:
        failed = e
    finally:
        if driver is not None:
            try:
                driver.save_screenshot(os.path.join(args.out, "browser.png"))
            except Exception as e:
                print(f"no screenshot: {e}")
            if failed is not None:
                report_page(driver)
            entries = save_console(driver, os.path.join(args.out, "console.log"))
            if failed is not None:
                print("browser console:")
                for e in entries:
                    print(f"  {e.get('level')} {e.get('message')}")
            driver.quit()
        status = server.stop()
        if failed is None and status != 0:
            failed = AssertionError(f"the server exited with status {status} after SIGTERM")

    if failed is not None:
        print(f"FAIL: {failed}")
        print(f"(server log: {os.path.join(args.out, 'server.log')})")
        return 1
    print(f"PASS (screenshot: {os.path.join(args.out, 'browser.png')})")
    return 0


def report_page(driver):
    for element_id in ("status", "live", "finals", "latency"):
        try:
            text = driver.execute_script(f"return document.getElementById('{element_id}')"
                                         ".innerText")
            print(f"#{element_id}: {text!r}")
        except Exception as e:  # the page may be gone
            print(f"#{element_id}: unreadable ({e})")


def save_console(driver, path):
    try:
        entries = driver.get_log("browser")
    except Exception as e:
        entries = [{"level": "-", "message": f"console log unreadable: {e}"}]
    with open(path, "w") as f:
        for e in entries:
            f.write(f"{e.get('level')} {e.get('message')}\n")
    return entries


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True, help="the tarnovox-serve program")
    ap.add_argument("--model", required=True, help="the whisper model file")
    ap.add_argument("--audio", required=True, help="jfk.wav")
    ap.add_argument("--out", required=True, help="folder for browser.png and the logs")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)

    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        skip_or_fail("chromium or chromedriver not installed")
    if not shutil.which("espeak-ng"):
        skip_or_fail("espeak-ng not installed")
    import_selenium()
    for path in (args.server, args.model, args.audio):
        if not os.path.exists(path):
            print(f"FAIL: {path} does not exist")
            return 1
    return run(args)


if __name__ == "__main__":
    sys.exit(main())

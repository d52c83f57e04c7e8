#!/usr/bin/env python3
"""The page in a real browser: headless chromium, with a fake microphone
that plays a recording, against a server whose own language is German.

    python3 browser_test.py --server BIN --model MODEL --audio jfk.wav --out DIR

Three streams, each kept on the page: the microphone with English picked;
a German espeak-ng sentence through the file picker with the page left on
the server's language and the words box ticked; then jfk.wav through the
picker, English again, muted and unmuted on the way. Then the transcript
out (copy, .txt, .srt, .vtt), Clear, and the server's refusal when every
stream is taken.

Exit 0 when all of it holds, 1 on failure, 77 (skip) when chromium,
chromedriver or espeak-ng is missing, unless CI is "true". DIR receives
sessions.png (the three streams' finals), browser.png (the page at the
end, also on failure), the downloads, the
server's standard error and the browser's console log.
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

    def __init__(self, binary, model, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--model", model, "--language", SERVER_LANGUAGE,
             "--threads", "2", "--max-streams", str(MAX_STREAMS)],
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
return {
  level: document.getElementById('level').value,
  out: window.__outputPeak(),
  status,
  live: document.getElementById('live').textContent.trim(),
  idle: !start.disabled && start.textContent === 'Start' && status !== 'finishing…',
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


def wait_for_close(watch, source, within=CLOSED_WITHIN):
    # The button comes back only when the server has closed the socket,
    # i.e. after the last document.
    state = watch.until(f"the {source} stream did not end after stop", within,
                        lambda s: s["idle"])
    if state["status"] != "stopped":
        raise AssertionError(f"the {source} stream ended with status {state['status']!r}, "
                             "not 'stopped'")
    return state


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
# escape, with words (timestamp tags between them) and without (and a line
# break, which would end a cue).
ODD_TEXTS = (" Tom & Jerry <b>not bold</b> 1 > 0", "a < b &amp; c\nnext line ")


def odd_document(t0):
    """A document with two finals of ODD_TEXTS from t0 ms, as the server
    would send it."""
    with_words = ODD_TEXTS[0].split()
    segments = [
        {"id": 900, "t0_ms": t0, "t1_ms": t0 + 900, "text": ODD_TEXTS[0], "latency_ms": 5,
         "final": True, "language": SERVER_LANGUAGE, "p": 0.9,
         "words": [{"text": w, "t0_ms": t0 + 100 * i, "t1_ms": t0 + 100 * i + 90, "p": 0.9}
                   for i, w in enumerate(with_words)]},
        {"id": 901, "t0_ms": t0 + 1000, "t1_ms": t0 + 1500, "text": ODD_TEXTS[1],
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
    german = section(wait_for_close(watch, "German file", FINALS_WITHIN), 1, "German file")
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


def check_export(driver, sections, downloads):
    """Copy, .txt, .srt and .vtt hold the finals shown, every session's in
    order: the same texts, the times each session shows moved by one shift
    a session (0 for the first, never back), WebVTT's text escaped."""
    from selenium.webdriver.common.by import By
    finals = [(k, *shown(line)) for k, lines in enumerate(sections) for line in lines]
    if driver.find_elements(By.CSS_SELECTOR, "#finals .final b"):
        raise AssertionError("a final's text was shown as markup")
    texts = [one_line(t) for _, _, _, t in finals]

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
    if [n for n, _, _, _ in srt] != list(range(1, len(finals) + 1)) or len(vtt) != len(finals):
        raise AssertionError(f"{len(srt)} SRT and {len(vtt)} WebVTT cues for {len(finals)} "
                             "finals shown")
    shifts, end = {}, -1
    for (k, t0, t1, _), text, (_, s0, s1, stext), (_, v0, v1, vtext) in zip(finals, texts, srt,
                                                                            vtt):
        if stext != text:
            raise AssertionError(f"SRT cue {stext!r} for the final {text!r}")
        # &, < and > become entities; the rest is the text, between tags.
        plain = VTT_TAG.sub("", vtext)
        if re.search(r"[<>]|&(?!amp;|lt;|gt;)", plain) or html.unescape(plain) != text:
            raise AssertionError(f"WebVTT cue {vtext!r} for the final {text!r}")
        times = tag_times(vtext)
        if (s0, s1) != (v0, v1) or any(b >= a for b, a in zip([v0] + times, times + [v1])):
            raise AssertionError(f"cue times {s0}-{s1} (SRT), {v0}-{v1} (WebVTT) with tags "
                                 f"{times}")
        # the page shows centiseconds
        shift = shifts.setdefault(k, s0 - t0)
        if abs(s0 - t0 - shift) > 10 or abs(s1 - t1 - shift) > 10 or s0 < end - 20:
            raise AssertionError(f"the cue {s0}-{s1} of {text!r}, shown at {t0}-{t1}, is not "
                                 f"shifted by its session's {shift} ms after the cues before it")
        end = max(end, s1)
    if abs(shifts[0]) > 10 or sorted(shifts.values()) != list(shifts.values()):
        raise AssertionError(f"the sessions are shifted by {shifts}")
    # the words box was on for the two file streams, off for the microphone
    tagged = {k for (k, *_), (_, _, _, v) in zip(finals, vtt) if VTT_TAG.search(v)}
    if tagged != {1, 2}:
        raise AssertionError(f"WebVTT cues with word tags come from sessions {tagged}")
    print(f"export: {len(finals)} cues, sessions shifted by {shifts} ms")


def run(args):
    from selenium.webdriver.common.by import By

    os.makedirs(args.out, exist_ok=True)
    downloads = os.path.join(args.out, "downloads")
    shutil.rmtree(downloads, ignore_errors=True)
    os.makedirs(downloads)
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
        start = driver.find_element(By.ID, "start")
        chosen = driver.execute_script("const l = document.getElementById('language');"
                                       "return [l.value, l.selectedOptions[0].textContent];")
        if chosen != ["", "server default"]:
            raise AssertionError(f"the page starts with the language {chosen}")

        # 1. the microphone, English picked on a German server
        t = time.monotonic()
        pick_language(driver, "en")
        start.click()
        state = watch.until(f"the finals of the microphone stream never held {PHRASES[0]!r} "
                            f"followed by {PHRASES[1]!r}", FINALS_WITHIN,
                            lambda s: s["sections"] and has_phrases(s["sections"][0]))
        listening = [s for s in watch.seen if s["status"].startswith("listening")]
        if not state["status"].startswith("listening"):
            raise AssertionError(f"status while the microphone streams is {state['status']!r}")
        if not any(s["live"] for s in watch.seen):
            raise AssertionError("no live text was shown while the microphone streamed")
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
        stream_german(driver, watch, german, speech_end)
        check_first_message(driver, 1, "German file", None)
        print(f"German file stream: {time.monotonic() - t:.1f} s")

        # 3. jfk.wav through the picker, English picked again, heard
        t = time.monotonic()
        pick_language(driver, "en")
        driver.find_element(By.ID, "file").send_keys(os.path.abspath(args.audio))
        began = watch.until("the file stream did not start", 20,
                            lambda s: s["status"].startswith("streaming file"))["t"]
        check_playback(driver, watch, began)
        watch.until(f"the finals of the file stream never held {PHRASES[0]!r} "
                    f"followed by {PHRASES[1]!r}", FINALS_WITHIN,
                    lambda s: len(s["sections"]) == 3 and has_phrases(s["sections"][2]))
        # The file stream stops by itself once the recording has been sent.
        state = wait_for_close(watch, "file")
        check_finals_shape(driver, 2, "file", True)
        check_word_spans(driver, 2, "file", True)
        check_languages(driver, 2, "file", "en")
        check_first_message(driver, 2, "file", "en")
        print(f"file stream: {time.monotonic() - t:.1f} s")

        # every stream kept, each its own section, in order
        sections = state["sections"]
        if len(sections) != 3 or not has_phrases(sections[0]) or not has_phrases(sections[2]) \
                or not any(ODD_TEXTS[0].strip() in line for line in sections[1]):
            raise AssertionError(f"the three streams left {sections}")
        for k, lines in enumerate(sections):
            print(f"session {k + 1}:\n  " + "\n  ".join(lines))
        driver.save_screenshot(os.path.join(args.out, "sessions.png"))
        check_export(driver, sections, downloads)

        driver.find_element(By.ID, "clear").click()
        left = driver.execute_script(
            "return [document.querySelectorAll('#finals .session, #finals .final').length,"
            " ['copy', 'save-txt', 'save-srt', 'save-vtt', 'clear']"
            "   .filter((id) => !document.getElementById(id).disabled)]")
        if left != [0, []]:
            raise AssertionError(f"after Clear: {left[0]} sessions and finals, {left[1]} enabled")

        # every stream taken: the page shows why the server refused it, and
        # the stream that never began leaves no section
        held = [hold_stream(server.url) for _ in range(MAX_STREAMS)]
        try:
            start.click()
            refusal = f"busy: all {MAX_STREAMS} streams are taken"
            state = watch.until("the page did not show the server's refusal", 10,
                                lambda s: refusal in s["status"])
            if state["sections"]:
                raise AssertionError(f"the refused stream left {state['sections']}")
            print("refused: " + state["status"])
        finally:
            for sock in held:
                sock.close()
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

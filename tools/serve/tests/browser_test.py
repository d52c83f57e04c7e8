#!/usr/bin/env python3
"""The page in a real browser: headless chromium with a fake microphone that
plays a recording, then the same recording through the page's file picker
with the words box ticked.

    python3 browser_test.py --server BIN --model MODEL --audio jfk.wav --out DIR

Exit 0 when both streams show the recording's sentences as final text, 1 on
failure, 77 (skip) when chromium or chromedriver is missing, unless CI is
"true". DIR receives browser.png (the page at the end, also on failure), the
server's standard error and the browser's console log.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SYSTEM_PYTHON = "/usr/bin/python3"

# What the tiny model reliably gets right on jfk.wav, in every stream run
# for this test; other words of the recording vary between runs.
PHRASES = ("and so my fellow americans", "what you can do for your country")

READY_WITHIN = 30      # seconds for the server to start listening
FINALS_WITHIN = 60     # seconds for a stream's sentences to appear as finals
CLOSED_WITHIN = 20     # seconds for the server to send the last finals and close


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
    return " ".join(re.sub(r"[^a-z]+", " ", text.lower()).split())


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
            [binary, "--port", "0", "--model", model, "--language", "en", "--threads", "2",
             "--max-streams", str(MAX_STREAMS)],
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


def start_browser(audio):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-gpu", "--no-first-run",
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
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def page_text(driver, element_id):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.ID, element_id).text


def wait_for(what, within, condition):
    end = time.monotonic() + within
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(f"{what} (waited {within} s)")


def wait_for_phrases(driver, source):
    """Waits for the finals; returns the live texts seen on the way."""
    live = set()

    def heard():
        text = page_text(driver, "live").strip()
        if text:
            live.add(text)
        finals = normalised(page_text(driver, "finals"))
        first = finals.find(PHRASES[0])
        return first >= 0 and finals.find(PHRASES[1], first) > first
    wait_for(f"the finals of the {source} stream never held {PHRASES[0]!r} "
             f"followed by {PHRASES[1]!r}", FINALS_WITHIN, heard)
    return live


def wait_for_close(driver, source):
    # The button comes back only when the server has closed the socket,
    # i.e. after the last document.
    def closed():
        # one script, so the button and the status are read in one state
        return driver.execute_script(
            "const b = document.getElementById('start');"
            "return !b.disabled && b.textContent === 'Start' &&"
            " document.getElementById('status').textContent !== 'finishing…';")
    wait_for(f"the {source} stream did not end after stop", CLOSED_WITHIN, closed)
    status = page_text(driver, "status")
    if status != "stopped":
        raise AssertionError(f"the {source} stream ended with status {status!r}, not 'stopped'")


def check_finals_shape(driver, source, starts_with_recording):
    from selenium.webdriver.common.by import By
    lines = driver.find_elements(By.CSS_SELECTOR, "#finals .final")
    if not lines:
        raise AssertionError(f"no .final lines after the {source} stream")
    stamp = re.compile(r"^\[(\d\d):(\d\d)\.(\d\d) → (\d\d):(\d\d)\.(\d\d)\] \S")
    previous_end = -1.0
    starts = []
    for line in lines:
        m = stamp.match(line.text)
        if not m:
            raise AssertionError(f"final line {line.text!r} is not '[MM:SS.cc → MM:SS.cc] text'")
        mm0, ss0, cc0, mm1, ss1, cc1 = map(int, m.groups())
        t0, t1 = mm0 * 60 + ss0 + cc0 / 100, mm1 * 60 + ss1 + cc1 / 100
        # Times are from the start of the stream and the finals come in order.
        if not (previous_end - 0.011 <= t0 < t1):
            raise AssertionError(f"final line {line.text!r} is out of order or has no length")
        previous_end = t1
        if len(starts) < 2 and PHRASES[len(starts)] in normalised(line.text):
            starts.append(t0)
    if len(starts) < 2:
        raise AssertionError(f"the {source} stream has no final with {PHRASES[1]!r} "
                             f"after one with {PHRASES[0]!r}")
    # In jfk.wav the two phrases start 7.84 s apart; audio sent at the wrong
    # rate, or with samples lost or repeated, moves them.
    apart = starts[1] - starts[0]
    if abs(apart - 7.84) > 0.5:
        raise AssertionError(f"in the {source} stream the phrases start {apart:.2f} s apart, "
                             "not about 7.84 s")
    if starts_with_recording:
        # jfk's first words begin about 0.3 s in: a stream that lost or
        # doubled its start would place them elsewhere.
        first = lines[0].text
        t0 = int(first[1:3]) * 60 + float(first[4:9])
        if "and so my fellow americans" not in normalised(first) or not 0.0 <= t0 <= 1.5:
            raise AssertionError(f"the {source} stream's first final is {first!r}")
    latency = page_text(driver, "latency")
    if not re.fullmatch(r"last final \d+ ms · average \d+ ms · max \d+ ms", latency):
        raise AssertionError(f"latency readout is {latency!r}")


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


def check_word_spans(driver, source, expected):
    """With the words box ticked every final is its words, each a span
    shaded by its confidence with its times and p as the tooltip; without
    it there are none."""
    from selenium.webdriver.common.by import By
    spans = driver.find_elements(By.CSS_SELECTOR, "#finals .final .word")
    if not expected:
        if spans:
            raise AssertionError(f"the {source} stream shows word spans without the words box")
        return
    lines = driver.find_elements(By.CSS_SELECTOR, "#finals .final")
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


def report_page(driver):
    for element_id in ("status", "live", "finals", "latency"):
        try:
            print(f"#{element_id}: {page_text(driver, element_id)!r}")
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


def run(args):
    from selenium.webdriver.common.by import By

    os.makedirs(args.out, exist_ok=True)
    server = Server(args.server, args.model, os.path.join(args.out, "server.log"))
    driver = None
    failed = None
    try:
        driver = start_browser(os.path.abspath(args.audio))
        driver.get(server.url)
        driver.set_script_timeout(30)
        check_worklet(driver)
        start = driver.find_element(By.ID, "start")

        t = time.monotonic()
        start.click()
        live = wait_for_phrases(driver, "microphone")
        if not live:
            raise AssertionError("no live text was shown while the microphone streamed")
        status = page_text(driver, "status")
        if not status.startswith("listening"):
            raise AssertionError(f"status while the microphone streams is {status!r}")
        start.click()
        wait_for_close(driver, "microphone")
        # The fake microphone starts playing before the page's stream does.
        check_finals_shape(driver, "microphone", False)
        check_word_spans(driver, "microphone", False)
        print(f"microphone stream: {time.monotonic() - t:.1f} s")
        print("finals:\n" + page_text(driver, "finals"))
        print("latency: " + page_text(driver, "latency"))

        t = time.monotonic()
        driver.find_element(By.ID, "words").click()
        driver.find_element(By.ID, "file").send_keys(os.path.abspath(args.audio))
        # The finals are those of the new stream: the page clears them at a start.
        wait_for("the file stream did not start",
                 10, lambda: page_text(driver, "status").startswith("streaming file"))
        if "and so my fellow americans" in normalised(page_text(driver, "finals")):
            raise AssertionError("the microphone stream's finals were still shown")
        wait_for_phrases(driver, "file")
        # The file stream stops by itself once the recording has been sent.
        wait_for_close(driver, "file")
        check_finals_shape(driver, "file", True)
        check_word_spans(driver, "file", True)
        print(f"file stream: {time.monotonic() - t:.1f} s")
        print("finals:\n" + page_text(driver, "finals"))
        print("latency: " + page_text(driver, "latency"))

        # every stream taken: the page shows why the server refused it
        held = [hold_stream(server.url) for _ in range(MAX_STREAMS)]
        try:
            start.click()
            refusal = f"busy: all {MAX_STREAMS} streams are taken"
            wait_for("the page did not show the server's refusal", 10,
                     lambda: refusal in page_text(driver, "status"))
            print("refused: " + page_text(driver, "status"))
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
    import_selenium()
    for path in (args.server, args.model, args.audio):
        if not os.path.exists(path):
            print(f"FAIL: {path} does not exist")
            return 1
    return run(args)


if __name__ == "__main__":
    sys.exit(main())

// The page: one stream at a time, from the microphone or from a recording,
// sent to /v1/stream; the documents coming back fill the live line, the
// final lines and the latency readout. Every stream's finals stay on the
// page, a section each, until Clear, and can be copied or saved as text,
// SRT or WebVTT.
'use strict';

const RATE = 16000;
const CHUNK = 1600;           // 100 ms, the size the server expects
const CHUNK_MS = 1000 * CHUNK / RATE;
// The worklet answers a flush within a render quantum or two; this only
// bounds the wait when the audio context has stalled.
const FLUSH_WAIT_MS = 500;
// The level meter: the peak of the last analyser frame in dBFS, from
// FLOOR_DB (empty) to 0 (full); it falls back at FALL_DB_PER_S.
const FLOOR_DB = -60;
const FALL_DB_PER_S = 60;
// Mute and unmute ramp the playback's gain over this long, without a click.
const MUTE_RAMP_S = 0.03;

const ui = {
  start: document.getElementById('start'),
  file: document.getElementById('file'),
  language: document.getElementById('language'),
  words: document.getElementById('words'),
  mute: document.getElementById('mute'),
  level: document.getElementById('level'),
  copy: document.getElementById('copy'),
  saveTxt: document.getElementById('save-txt'),
  saveSrt: document.getElementById('save-srt'),
  saveVtt: document.getElementById('save-vtt'),
  clear: document.getElementById('clear'),
  live: document.getElementById('live'),
  finals: document.getElementById('finals'),
  latency: document.getElementById('latency'),
  status: document.getElementById('status'),
};

// The stream in progress, or null. kind: 'mic' or 'file'.
let session = null;
// The sessions shown, oldest first: the one in progress among them.
let kept = [];

function setStatus(text, isError) {
  ui.status.textContent = text;
  ui.status.classList.toggle('error', !!isError);
}

function showIdle() {
  ui.start.textContent = 'Start';
  ui.start.disabled = false;
  ui.file.disabled = false;
  ui.language.disabled = false;
  ui.words.disabled = false;
}

function showBusy() {
  ui.start.textContent = 'Stop';
  ui.start.disabled = false;
  ui.file.disabled = true;
  ui.language.disabled = true;
  ui.words.disabled = true;
}

function clock(ms) {
  const cs = Math.max(0, Math.round(ms / 10));
  const mm = Math.floor(cs / 6000);
  const ss = Math.floor(cs / 100) % 60;
  const cc = cs % 100;
  const two = (n) => String(n).padStart(2, '0');
  return `${two(mm)}:${two(ss)}.${two(cc)}`;
}

function timeOfDay(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

const languageNames = (() => {
  try {
    // in the page's language, as the list names them
    return new Intl.DisplayNames([document.documentElement.lang || 'en'], { type: 'language' });
  } catch (e) {
    return null;
  }
})();

function languageName(code) {
  try {
    return (languageNames && languageNames.of(code)) || code;
  } catch (e) {
    return code;
  }
}

// The session's line above its finals: when it started, what it streams
// and in which language; the server's own is named once a result with
// detail tells it.
function showHead(s) {
  const decoded = s.decoded ? languageName(s.decoded) : null;
  let language;
  if (s.asked === 'auto') language = decoded ? `${decoded} (detected)` : 'language detected';
  else if (s.asked) language = languageName(s.asked);
  else language = decoded ? `${decoded} (server default)` : "the server's language";
  s.head.textContent = `${timeOfDay(s.startedAt)} · ${s.name} · ${language}`;
}

// A new section at the end of the transcript; the finals above it stay.
function openSection(s) {
  ui.live.textContent = '';
  ui.latency.textContent = '';
  s.el = document.createElement('section');
  s.el.className = 'session';
  s.head = document.createElement('h3');
  s.head.className = 'session-head';
  s.el.append(s.head);
  showHead(s);
  const f = ui.finals;
  const atEnd = f.scrollHeight - f.scrollTop - f.clientHeight < 8;
  f.append(s.el);
  if (atEnd) f.scrollTop = f.scrollHeight;
  kept.push(s);
  showTools();
}

// A session that ended without a final leaves nothing behind.
function closeSection(s) {
  if (s.finals.length || !s.el) return;
  s.el.remove();
  kept = kept.filter((k) => k !== s);
  showTools();
}

function showTools() {
  const any = kept.some((s) => s.finals.length);
  for (const b of [ui.copy, ui.saveTxt, ui.saveSrt, ui.saveVtt]) b.disabled = !any;
  ui.clear.disabled = !any;
}

// Below this confidence a word is marked as unsure.
const UNSURE_P = 0.5;

// The words of a final (result_detail), each a span shaded by its
// confidence, with its times and p as its tooltip.
function wordSpans(words) {
  const out = [];
  for (const w of words) {
    const text = (w.text || '').trim();
    if (!text) continue;
    const span = document.createElement('span');
    span.className = 'word' + (w.p < UNSURE_P ? ' unsure' : '');
    span.style.setProperty('--p', String(Math.min(1, Math.max(0, w.p))));
    span.title = `${clock(w.t0_ms)} → ${clock(w.t1_ms)} · p ${w.p.toFixed(2)}`;
    span.textContent = text;
    if (out.length) out.push(' ');
    out.push(span);
  }
  return out;
}

function addFinal(s, r) {
  const text = (r.text || '').trim();
  if (!text) return;
  s.finals.push({
    t0_ms: r.t0_ms, t1_ms: r.t1_ms, text: r.text,
    words: Array.isArray(r.words) ? r.words.map((w) => ({ text: w.text || '', t0_ms: w.t0_ms })) : [],
  });
  if (r.language && r.language !== s.decoded) {
    s.decoded = r.language;
    showHead(s);
  }
  const line = document.createElement('div');
  line.className = 'final';
  const time = document.createElement('span');
  time.className = 'time';
  time.textContent = `[${clock(r.t0_ms)} → ${clock(r.t1_ms)}]`;
  const words = Array.isArray(r.words) ? wordSpans(r.words) : [];
  if (words.length) {
    line.append(time, ' ', ...words);
    if (r.language) line.lang = r.language;
  } else {
    line.append(time, ' ' + text);
  }
  // Follow the newest line only when the reader has not scrolled back.
  const f = ui.finals;
  const atEnd = f.scrollHeight - f.scrollTop - f.clientHeight < 8;
  s.el.append(line);
  if (atEnd) f.scrollTop = f.scrollHeight;
  showTools();
}

function showLatency(s, stats) {
  const parts = [];
  if (s.lastFinalMs !== null) parts.push(`last final ${s.lastFinalMs} ms`);
  if (stats && stats.lat_samples > 0) {
    parts.push(`average ${stats.lat_avg_ms} ms`);
    parts.push(`max ${stats.lat_max_ms} ms`);
  }
  if (parts.length) ui.latency.textContent = parts.join(' · ');
}

function onDocument(s, text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    setStatus('error: the server sent a message that is not JSON', true);
    return;
  }
  if (doc.error) {
    setStatus('error: ' + doc.error, true);
    return;
  }
  for (const r of doc.segments || []) {
    if (r.final) {
      addFinal(s, r);
      if (r.latency_ms >= 0) s.lastFinalMs = r.latency_ms;
      // The live text belonged to this utterance (or an earlier one).
      if (s.liveId !== null && s.liveId <= r.id) {
        s.liveId = null;
        ui.live.textContent = '';
      }
    } else if (s.liveId === null || r.id >= s.liveId) {
      s.liveId = r.id;
      ui.live.textContent = (r.text || '').trim();
    }
  }
  showLatency(s, doc.stats);
}

function socketUrl() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/v1/stream`;
}

// Opens the socket and sends the stream's description; resolves once the
// server has accepted the connection.
function connect(s) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(socketUrl());
    ws.binaryType = 'arraybuffer';
    s.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      // No language: the server's own, as it was started.
      const first = { format: 'f32le', rate: RATE };
      if (s.asked) first.language = s.asked;
      if (ui.words.checked) first.result_detail = true;
      ws.send(JSON.stringify(first));
      for (const samples of s.waiting) ws.send(samples);
      s.waiting = [];
      resolve();
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') onDocument(s, e.data);
    };
    ws.onclose = (e) => {
      onClosed(s, e, opened);
      if (!opened) reject(new Error('closed before it opened'));
    };
  });
}

function onClosed(s, e, opened) {
  releaseAudio(s);
  if (s.timer) clearTimeout(s.timer);
  s.closed = true;
  if (session === s) session = null;
  closeSection(s);
  ui.live.textContent = '';
  showIdle();
  if (!opened && s.stopSent) {
    setStatus('stopped');
  } else if (!opened) {
    // The browser hides why a handshake failed; the server tells it again
    // on /healthz: all streams taken, decodes behind, or shutting down.
    setStatus(`closed ${e.code}: could not connect`, true);
    serverMessage().then((message) => {
      if (!session) setStatus(`could not connect: ${message || 'server unreachable'}`, true);
    });
  } else if (e.code === 1000 && s.stopSent) {
    setStatus('stopped');
  } else {
    setStatus(`closed ${e.code}` + (e.reason ? `: ${e.reason}` : ''), e.code !== 1000);
  }
}

// Why the server would refuse a stream now, from /healthz; empty when it
// would not, or when it cannot be asked.
async function serverMessage() {
  try {
    const res = await fetch('/healthz', { cache: 'no-store' });
    const health = await res.json();
    return health.message || '';
  } catch (err) {
    return '';
  }
}

function send(s, samples) {
  if (s.stopSent || !samples.length) return;
  if (s.ws && s.ws.readyState === WebSocket.OPEN) s.ws.send(samples);
  // Speech that starts while the socket is still opening is kept for it.
  else if (!s.ws || s.ws.readyState === WebSocket.CONNECTING) s.waiting.push(samples);
}

// Ends the input; the socket stays open until the server has sent the last
// results and closed it.
function sendStop(s) {
  if (s.stopSent || s.closed) return;
  if (s.timer) clearTimeout(s.timer);
  if (s.ws && s.ws.readyState === WebSocket.OPEN) {
    s.ws.send(JSON.stringify({ type: 'stop' }));
    s.stopSent = true;
    setStatus('finishing…');
  } else if (s.ws) {
    s.stopSent = true;
    s.ws.close();
  } else {
    // Nothing reached the server yet: the stream just ends here.
    s.stopSent = true;
    s.closed = true;
    releaseAudio(s);
    if (session === s) session = null;
    closeSection(s);
    showIdle();
    setStatus('stopped');
    return;
  }
  // A new stream would find the server still busy with this one.
  ui.start.textContent = 'Start';
  ui.start.disabled = true;
}

function releaseAudio(s) {
  if (s.tracks) for (const t of s.tracks) t.stop();
  s.tracks = null;
  if (s.node) s.node.port.onmessage = null;
  s.node = null;
  stopPlayback(s);
  stopMeter(s);
  if (s.ctx) s.ctx.close().catch(() => {});
  s.ctx = null;
  s.gain = null;
}

// The level of what is sent, from an analyser on the input: the
// microphone's source, or a recording's player ahead of its mute.
function startMeter(s, analyser) {
  const buf = new Float32Array(analyser.fftSize);
  let db = FLOOR_DB;
  let then = performance.now();
  s.analyser = analyser;
  const frame = (now) => {
    if (s.analyser !== analyser) return;
    analyser.getFloatTimeDomainData(buf);
    let peak = 0;
    for (let i = 0; i < buf.length; i++) peak = Math.max(peak, Math.abs(buf[i]));
    const fallen = db - FALL_DB_PER_S * Math.max(0, now - then) / 1000;
    then = now;
    db = Math.max(FLOOR_DB, fallen, peak > 0 ? 20 * Math.log10(peak) : FLOOR_DB);
    ui.level.value = Math.min(1, (db - FLOOR_DB) / -FLOOR_DB);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function stopMeter(s) {
  if (!s.analyser) return;
  s.analyser = null;
  ui.level.value = 0;
}

function stopPlayback(s) {
  if (!s.player) return;
  try {
    s.player.stop();
  } catch (e) {
    // never started
  }
  s.player = null;
}

function setMuted(s, muted) {
  if (!s || !s.gain || !s.ctx) return;
  const g = s.gain.gain, now = s.ctx.currentTime;
  g.cancelScheduledValues(now);
  g.setValueAtTime(g.value, now);
  g.linearRampToValueAtTime(muted ? 0 : 1, now + MUTE_RAMP_S);
}

function newSession(kind, name) {
  return {
    kind, name, liveId: null, lastFinalMs: null, waiting: [], stopSent: false, closed: false,
    // The language asked for ('' for the server's) and the one decoded.
    asked: ui.language.value, decoded: null,
    // The wall-clock time of the stream's 0 ms: set again when the
    // audio really starts.
    startedAt: Date.now(), finals: [],
  };
}

async function startMic() {
  if (!window.isSecureContext || !navigator.mediaDevices || !window.AudioWorkletNode) {
    setStatus('error: the microphone needs https or localhost', true);
    return;
  }
  const s = newSession('mic', 'microphone');
  session = s;
  showBusy();
  openSection(s);
  setStatus('asking for the microphone');
  try {
    const media = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    s.tracks = media.getTracks();
    if (s.stopSent) return releaseAudio(s);
    // The device's own rate: the worklet does the conversion, with a
    // proper low-pass, instead of whatever the browser would pick.
    s.ctx = new AudioContext();
    await s.ctx.audioWorklet.addModule('/capture-worklet.js');
    if (s.stopSent) return releaseAudio(s);
    const source = s.ctx.createMediaStreamSource(media);
    s.node = new AudioWorkletNode(s.ctx, 'capture-16k', { numberOfInputs: 1, numberOfOutputs: 1 });
    s.node.port.onmessage = (e) => {
      send(s, e.data.samples);
      if (e.data.last && s.flushed) s.flushed();
    };
    source.connect(s.node);
    // Connected to the output only so the graph pulls it; it writes silence.
    s.node.connect(s.ctx.destination);
    const analyser = new AnalyserNode(s.ctx, { fftSize: 2048 });
    source.connect(analyser);
    await s.ctx.resume();
    s.startedAt = Date.now();
    showHead(s);
    startMeter(s, analyser);
    setStatus('connecting');
    await connect(s);
    if (s.stopSent) return;
    setStatus(`listening (device at ${s.ctx.sampleRate} Hz)`);
  } catch (err) {
    if (s.closed) return;   // the close already said what happened
    releaseAudio(s);
    if (s.ws) s.ws.close();
    if (session === s) session = null;
    closeSection(s);
    showIdle();
    setStatus('error: ' + (err && err.message ? err.message : err), true);
  }
}

async function stopMic(s) {
  if (s.node && s.ws && s.ws.readyState === WebSocket.OPEN) {
    // The last part of a chunk is still in the worklet.
    await new Promise((resolve) => {
      s.flushed = resolve;
      s.node.port.postMessage('flush');
      setTimeout(resolve, FLUSH_WAIT_MS);
    });
  }
  releaseAudio(s);
  sendStop(s);
}

// Decoded and mixed to 16 kHz mono by the browser's own resampler; the
// buffer is both what is sent and what plays.
async function decodeFile(file) {
  const bytes = await file.arrayBuffer();
  const decoded = await new OfflineAudioContext(1, 1, RATE).decodeAudioData(bytes);
  const length = Math.ceil(decoded.duration * RATE);
  const offline = new OfflineAudioContext(1, Math.max(1, length), RATE);
  const src = offline.createBufferSource();
  src.buffer = decoded;
  src.connect(offline.destination);
  src.start();
  return offline.startRendering();
}

// The recording as it streams: player, then the analyser of the level
// meter, then the mute, then the output.
function preparePlayback(s, buffer) {
  s.ctx = new AudioContext();
  s.player = new AudioBufferSourceNode(s.ctx, { buffer });
  const analyser = new AnalyserNode(s.ctx, { fftSize: 2048 });
  s.gain = new GainNode(s.ctx, { gain: ui.mute.checked ? 0 : 1 });
  s.player.connect(analyser).connect(s.gain).connect(s.ctx.destination);
  return analyser;
}

async function startFile(file) {
  const s = newSession('file', file.name);
  session = s;
  showBusy();
  openSection(s);
  setStatus(`decoding ${file.name}`);
  try {
    const buffer = await decodeFile(file);
    const samples = buffer.getChannelData(0);
    if (s.stopSent) return;
    const analyser = preparePlayback(s, buffer);
    setStatus('connecting');
    await connect(s);
    if (s.stopSent) return;
    setStatus(`streaming file ${file.name} (${(samples.length / RATE).toFixed(1)} s)`);
    // Not awaited: a context the browser keeps suspended must not hold
    // the stream up.
    s.ctx.resume().catch(() => {});
    s.player.start();
    s.startedAt = Date.now();
    showHead(s);
    startMeter(s, analyser);
    paceFile(s, samples);
  } catch (err) {
    if (s.closed) return;
    releaseAudio(s);
    if (s.ws) s.ws.close();
    if (session === s) session = null;
    closeSection(s);
    showIdle();
    setStatus('error: ' + (err && err.message ? err.message : err), true);
  } finally {
    ui.file.value = '';
  }
}

// Chunk i is due at t0 + i * 100 ms: each wait is measured from the start,
// so late timers (a busy or hidden tab) are caught up and never add up.
function paceFile(s, samples) {
  const t0 = performance.now();
  let next = 0;
  const total = Math.ceil(samples.length / CHUNK);
  const tick = () => {
    s.timer = null;
    if (s.stopSent || s.closed) return;
    const due = Math.floor((performance.now() - t0) / CHUNK_MS) + 1;
    while (next < total && next < due) {
      send(s, samples.subarray(next * CHUNK, (next + 1) * CHUNK));
      next++;
    }
    if (next >= total) {
      sendStop(s);
      return;
    }
    s.timer = setTimeout(tick, Math.max(0, t0 + next * CHUNK_MS - performance.now()));
  };
  tick();
}

ui.start.addEventListener('click', () => {
  if (!session) {
    startMic();
  } else if (!session.stopSent && !session.stopping) {
    session.stopping = true;
    // The microphone's last samples are flushed first; the button stays
    // off until the server has closed the stream.
    ui.start.disabled = true;
    setStatus('finishing…');
    if (session.kind === 'mic') {
      stopMic(session);
    } else {
      stopPlayback(session);
      stopMeter(session);
      sendStop(session);
    }
  }
});

ui.mute.addEventListener('change', () => setMuted(session, ui.mute.checked));

ui.file.addEventListener('change', () => {
  const file = ui.file.files && ui.file.files[0];
  if (file && !session) startFile(file);
});

// The transcript out: the finals of every session kept, in order.

// A text as the final lines show it: without blanks around it, and on one
// line.
function oneLine(text) {
  return String(text || '').replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '').replace(/[\r\n]/g, ' ');
}

// In WebVTT, & and < open entities and tags, and > cannot stand alone.
function vttEscaped(text) {
  return text.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
}

function cueTime(ms, mark) {
  ms = Math.max(0, Math.round(ms));
  const pad = (n, w) => String(n).padStart(w, '0');
  return `${pad(Math.floor(ms / 3600000), 2)}:${pad(Math.floor(ms / 60000) % 60, 2)}:` +
    `${pad(Math.floor(ms / 1000) % 60, 2)}${mark}${pad(ms % 1000, 3)}`;
}

// One line a final, a blank line between sessions.
function transcriptText() {
  return kept.filter((s) => s.finals.length)
    .map((s) => s.finals.map((f) => oneLine(f.text)).join('\n') + '\n')
    .join('\n');
}

// The finals as cues on one clock: the first session's start is 0, each
// later one at its own start by the wall clock, and never before the end
// of the cues ahead of it.
function cues() {
  const out = [];
  let base = null, end = 0;
  for (const s of kept) {
    if (!s.finals.length) continue;
    if (base === null) base = s.startedAt;
    const shift = Math.max(s.startedAt - base, end);
    for (const f of s.finals) {
      out.push({
        t0: f.t0_ms + shift, t1: f.t1_ms + shift, text: f.text,
        words: f.words.map((w) => ({ text: w.text, t0: w.t0_ms + shift })),
      });
      end = Math.max(end, f.t1_ms + shift);
    }
  }
  return out;
}

function srtText() {
  return cues().map((c, i) =>
    `${i + 1}\n${cueTime(c.t0, ',')} --> ${cueTime(c.t1, ',')}\n${oneLine(c.text)}\n\n`).join('');
}

// A cue of words: a timestamp tag before each word that starts after the
// cue's start and the tag before it, and before the cue's end.
function timedWords(c) {
  let last = c.t0;
  const parts = [];
  for (const w of c.words) {
    const text = oneLine(w.text);
    if (!text) continue;
    let tag = '';
    if (w.t0 > last && w.t0 < c.t1) {
      tag = `<${cueTime(w.t0, '.')}>`;
      last = w.t0;
    }
    parts.push(tag + vttEscaped(text));
  }
  return parts.join(' ');
}

function vttText() {
  return 'WEBVTT\n\n' + cues().map((c) => {
    const body = c.words.some((w) => oneLine(w.text)) ? timedWords(c) : vttEscaped(oneLine(c.text));
    return `${cueTime(c.t0, '.')} --> ${cueTime(c.t1, '.')}\n${body}\n\n`;
  }).join('');
}

// transcript-YYYY-MM-DD-HHMM, from the first session's start.
function fileName(ext) {
  const first = kept.find((s) => s.finals.length);
  const d = new Date(first ? first.startedAt : Date.now());
  const two = (n) => String(n).padStart(2, '0');
  return `transcript-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}-` +
    `${two(d.getHours())}${two(d.getMinutes())}.${ext}`;
}

function download(ext, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName(ext);
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The button says how the copy went for a moment.
function flash(button, text) {
  clearTimeout(button.flashTimer);
  button.textContent = text;
  button.flashTimer = setTimeout(() => { button.textContent = 'Copy'; }, 1500);
}

// The clipboard API where the page may use it, else a selected text area.
async function copyTranscript() {
  const text = transcriptText();
  try {
    await navigator.clipboard.writeText(text);
    flash(ui.copy, 'Copied');
    return;
  } catch (e) {
    // below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand('copy');
  } catch (e) {
    done = false;
  }
  area.remove();
  flash(ui.copy, done ? 'Copied' : 'Copy failed');
}

// Forgets every session shown; one in progress keeps its section and goes
// on from an empty one.
function clearTranscript() {
  for (const s of kept) {
    if (s === session) {
      s.finals = [];
      s.el.replaceChildren(s.head);
    } else {
      s.el.remove();
    }
  }
  kept = kept.filter((s) => s === session);
  showTools();
}

ui.copy.addEventListener('click', copyTranscript);
ui.saveTxt.addEventListener('click', () => download('txt', 'text/plain;charset=utf-8', transcriptText()));
ui.saveSrt.addEventListener('click', () => download('srt', 'application/x-subrip;charset=utf-8', srtText()));
ui.saveVtt.addEventListener('click', () => download('vtt', 'text/vtt;charset=utf-8', vttText()));
ui.clear.addEventListener('click', clearTranscript);

// The page: one stream at a time, from the microphone or from a recording,
// sent to /v1/stream; the documents coming back fill the live line, the
// final lines and the latency readout.
'use strict';

const RATE = 16000;
const CHUNK = 1600;           // 100 ms, the size the server expects
const CHUNK_MS = 1000 * CHUNK / RATE;
// The worklet answers a flush within a render quantum or two; this only
// bounds the wait when the audio context has stalled.
const FLUSH_WAIT_MS = 500;

const ui = {
  start: document.getElementById('start'),
  file: document.getElementById('file'),
  language: document.getElementById('language'),
  words: document.getElementById('words'),
  live: document.getElementById('live'),
  finals: document.getElementById('finals'),
  latency: document.getElementById('latency'),
  status: document.getElementById('status'),
};

// The stream in progress, or null. kind: 'mic' or 'file'.
let session = null;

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

function clearTranscript() {
  ui.live.textContent = '';
  ui.finals.replaceChildren();
  ui.latency.textContent = '';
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

function addFinal(r) {
  const text = (r.text || '').trim();
  if (!text) return;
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
  f.append(line);
  if (atEnd) f.scrollTop = f.scrollHeight;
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
      addFinal(r);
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
      const first = { format: 'f32le', rate: RATE, language: ui.language.value };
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
  if (s.ctx) s.ctx.close().catch(() => {});
  s.ctx = null;
}

function newSession(kind) {
  return { kind, liveId: null, lastFinalMs: null, waiting: [], stopSent: false, closed: false };
}

async function startMic() {
  if (!window.isSecureContext || !navigator.mediaDevices || !window.AudioWorkletNode) {
    setStatus('error: the microphone needs https or localhost', true);
    return;
  }
  const s = newSession('mic');
  session = s;
  showBusy();
  clearTranscript();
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
    await s.ctx.resume();
    setStatus('connecting');
    await connect(s);
    if (s.stopSent) return;
    setStatus(`listening (device at ${s.ctx.sampleRate} Hz)`);
  } catch (err) {
    if (s.closed) return;   // the close already said what happened
    releaseAudio(s);
    if (s.ws) s.ws.close();
    if (session === s) session = null;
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

// Decoded and mixed to 16 kHz mono by the browser's own resampler.
async function decodeFile(file) {
  const bytes = await file.arrayBuffer();
  const decoded = await new OfflineAudioContext(1, 1, RATE).decodeAudioData(bytes);
  const length = Math.ceil(decoded.duration * RATE);
  const offline = new OfflineAudioContext(1, Math.max(1, length), RATE);
  const src = offline.createBufferSource();
  src.buffer = decoded;
  src.connect(offline.destination);
  src.start();
  const mixed = await offline.startRendering();
  return mixed.getChannelData(0);
}

async function startFile(file) {
  const s = newSession('file');
  session = s;
  showBusy();
  clearTranscript();
  setStatus(`decoding ${file.name}`);
  try {
    const samples = await decodeFile(file);
    if (s.stopSent) return;
    setStatus('connecting');
    await connect(s);
    if (s.stopSent) return;
    setStatus(`streaming file ${file.name} (${(samples.length / RATE).toFixed(1)} s)`);
    paceFile(s, samples);
  } catch (err) {
    if (s.closed) return;
    if (s.ws) s.ws.close();
    if (session === s) session = null;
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
    if (session.kind === 'mic') stopMic(session);
    else sendStop(session);
  }
});

ui.file.addEventListener('change', () => {
  const file = ui.file.files && ui.file.files[0];
  if (file && !session) startFile(file);
});

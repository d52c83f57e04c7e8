// The page: one stream at a time, from the microphone or from a file,
// sent to /v1/stream; the documents coming back fill the live line, the
// final lines and the latency readout. Every stream's finals stay on the
// page, a section each, until Clear, and can be copied or saved as text,
// SRT or WebVTT. /v1/info says which model the server runs and which
// languages it hears.
//
// The subtitle writer comes first and touches no page: node runs it in
// the tests, against the cues tarnovox-stream writes for the same results.
'use strict';

// SRT and WebVTT, laid out as tarnovox-stream lays them out: lines of at
// most LINE_CHARS characters, CUE_LINES lines a cue; a longer result takes
// several cues that share its time.
const subtitles = (() => {
  const LINE_CHARS = 42;
  const CUE_LINES = 2;
  const SPACE = 0, NEW_LINE = 1, NEW_CUE = 2;   // what comes before a word
  const BLANKS = /^[ \t\r\n]+|[ \t\r\n]+$/g;

  function shown(text) {
    return String(text || '').replace(BLANKS, '');
  }

  // Characters, not UTF-16 units: a line's length is what a reader sees.
  function chars(text) {
    return Array.from(text).length;
  }

  function cueTime(ms, mark) {
    ms = Math.max(0, Math.round(ms));
    const pad = (n, w) => String(n).padStart(w, '0');
    return `${pad(Math.floor(ms / 3600000), 2)}:${pad(Math.floor(ms / 60000) % 60, 2)}:` +
      `${pad(Math.floor(ms / 1000) % 60, 2)}${mark}${pad(ms % 1000, 3)}`;
  }

  // What comes before each word of chars[i] characters (SPACE for the
  // first): lines filled word by word up to LINE_CHARS (a longer word has
  // a line of its own), CUE_LINES to a cue.
  function breaks(lengths) {
    const out = [];
    let line = 0, lines = 1;
    lengths.forEach((n, i) => {
      if (i === 0) {
        out.push(SPACE);
        line = n;
      } else if (line + 1 + n <= LINE_CHARS) {
        out.push(SPACE);
        line += 1 + n;
      } else if (lines < CUE_LINES) {
        out.push(NEW_LINE);
        lines++;
        line = n;
      } else {
        out.push(NEW_CUE);
        lines = 1;
        line = n;
      }
    });
    return out;
  }

  // The shown words of a result, each with the time it is spoken from
  // (-1 when not known): its timed words when there are any, else its
  // text split at blanks.
  function pieces(result) {
    const timed = (result.words || [])
      .map((w) => ({ text: shown(w.text), t0: Math.round(w.t0_ms) }))
      .filter((p) => p.text);
    if (timed.length) return timed;
    return shown(result.text).split(/[ \t\r\n]+/).filter((w) => w).map((w) => ({ text: w, t0: -1 }));
  }

  // In WebVTT, & and < open entities and tags, and > cannot stand alone;
  // in both, a line break inside a word would end the cue.
  function cueText(text, kind) {
    text = text.replace(/[\r\n]/g, ' ');
    if (kind !== 'vtt') return text;
    return text.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
  }

  // The cues of one result: [{start, end, text}], the text with its line
  // breaks and, in WebVTT, a timestamp tag before each word that starts
  // after the cue's start and the tag before it and before the cue's end.
  function resultCues(result, kind) {
    const p = pieces(result);
    if (!p.length) return [];
    const t0 = Math.round(result.t0_ms), t1 = Math.round(result.t1_ms);
    const timed = p[0].t0 >= 0;
    const n = p.map((x) => chars(x.text));
    const layout = breaks(n);
    const all = n.reduce((a, b) => a + b, 0) + n.length - 1;
    const out = [];
    let start = t0, from = 0, before = 0;
    for (let i = 1; i <= p.length; i++) {
      if (i < p.length && layout[i] !== NEW_CUE) continue;
      let end = t1;
      if (i < p.length) {
        for (let k = from; k < i; k++) before += n[k] + 1;
        end = p[i].t0 >= 0 ? p[i].t0 : t0 + Math.trunc((t1 - t0) * before / (all || 1));
        end = Math.min(Math.max(end, start), t1);
      }
      let text = '', last = start;
      for (let k = from; k < i; k++) {
        if (k > from) text += layout[k] === NEW_LINE ? '\n' : ' ';
        if (timed && kind === 'vtt' && p[k].t0 > last && p[k].t0 < end) {
          text += `<${cueTime(p[k].t0, '.')}>`;
          last = p[k].t0;
        }
        text += cueText(p[k].text, kind);
      }
      out.push({ start, end, text });
      from = i;
      start = end;
    }
    return out;
  }

  // The whole file of results ({t0_ms, t1_ms, text, words: [{text,
  // t0_ms}]}, in order): kind 'srt' or 'vtt'.
  function file(kind, results) {
    const mark = kind === 'srt' ? ',' : '.';
    let out = kind === 'vtt' ? 'WEBVTT\n\n' : '';
    let number = 0;
    for (const r of results) {
      for (const c of resultCues(r, kind)) {
        number++;
        if (kind === 'srt') out += `${number}\n`;
        out += `${cueTime(c.start, mark)} --> ${cueTime(c.end, mark)}\n${c.text}\n\n`;
      }
    }
    return out;
  }

  return { file, breaks, cueTime, LINE_CHARS, CUE_LINES };
})();

if (typeof document === 'undefined') {
  module.exports = subtitles;
} else {
  page();
}

function page() {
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
  // Below this confidence a word is marked as unsure.
  const UNSURE_P = 0.5;

  const ui = {
    start: document.getElementById('start'),
    pick: document.getElementById('stream-file'),
    file: document.getElementById('file'),
    model: document.getElementById('model'),
    language: document.getElementById('language'),
    words: document.getElementById('words'),
    mute: document.getElementById('mute'),
    level: document.getElementById('level'),
    progress: document.getElementById('progress'),
    copy: document.getElementById('copy'),
    saveTxt: document.getElementById('save-txt'),
    saveSrt: document.getElementById('save-srt'),
    saveVtt: document.getElementById('save-vtt'),
    clear: document.getElementById('clear'),
    transcript: document.getElementById('transcript'),
    live: document.getElementById('live'),
    liveTime: document.querySelector('#live .time'),
    liveText: document.querySelector('#live .text'),
    finals: document.getElementById('finals'),
    latency: document.getElementById('latency'),
    status: document.getElementById('status'),
  };

  // The stream in progress, or null. kind: 'mic' or 'file'.
  let session = null;
  // The sessions shown, oldest first: the one in progress among them.
  let kept = [];
  // /v1/info, once it has come; null before, or when the server gave none.
  let info = null;

  function setStatus(text, isError) {
    ui.status.textContent = text;
    ui.status.classList.toggle('error', !!isError);
  }

  // One sentence: a capital first and a full stop at the end.
  function sentence(text) {
    text = String(text || '').trim().replace(/[.\s]+$/, '');
    return text.charAt(0).toUpperCase() + text.slice(1) + '.';
  }

  function showError(text) {
    setStatus(sentence(text), true);
  }

  function showIdle() {
    ui.start.textContent = 'Start microphone';
    ui.start.disabled = false;
    ui.pick.disabled = false;
    ui.file.disabled = false;
    ui.language.disabled = false;
    ui.words.disabled = false;
  }

  function showBusy(kind) {
    ui.start.textContent = kind === 'mic' ? 'Stop microphone' : 'Stop streaming';
    ui.start.disabled = false;
    ui.pick.disabled = true;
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

  // The server's own language, as /v1/info gives it: 'auto', a code, or
  // null while it is not known.
  function serverLanguage() {
    const code = info && info.defaults && info.defaults.language ? info.defaults.language : null;
    // an English-only model hears English whatever it is told
    return code === 'auto' && info.english_only ? 'en' : code;
  }

  // A language as the list and every session heading name it: a code by
  // its name, "detected" for auto (with the language once decoded), and
  // the server's own marked as its default.
  function languageLabel(asked, decoded) {
    const code = asked || serverLanguage();
    let name;
    // before /v1/info has come, or without it
    if (!code) return decoded ? `${languageName(decoded)} (server default)` : "the server's language";
    if (code === 'auto') name = decoded ? `${languageName(decoded)} (detected)` : 'detected';
    else name = languageName(code);
    return asked ? name : `${name} (server default)`;
  }

  // The list holds what the model hears: the server's default, detection
  // where the model hears more than English, then the languages by name.
  function showLanguages() {
    const keep = ui.language.value;
    const options = [['', languageLabel('', null)]];
    const codes = info ? info.languages.slice() : [];
    if (codes.length > 1) options.push(['auto', 'detect']);
    codes.map((c) => [c, languageName(c)])
      .sort((a, b) => a[1].localeCompare(b[1]))
      .forEach((o) => options.push(o));
    ui.language.replaceChildren(...options.map(([value, text]) => new Option(text, value)));
    ui.language.value = options.some(([v]) => v === keep) ? keep : '';
  }

  function showModel() {
    if (!info) {
      ui.model.textContent = 'The server did not say which model it runs.';
      return;
    }
    const parts = [`model ${info.model}`];
    parts.push(info.english_only ? 'English only' : `${info.languages.length} languages`);
    if (info.translate) parts.push('translated into English');
    parts.push(`${info.gate} gate`);
    ui.model.textContent = parts.join(' · ');
  }

  async function loadInfo() {
    try {
      const res = await fetch('/v1/info', { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const got = await res.json();
      if (!Array.isArray(got.languages)) throw new Error('no languages');
      info = got;
    } catch (e) {
      info = null;
    }
    showModel();
    showLanguages();
    for (const s of kept) showHead(s);
    ui.model.dataset.ready = '1';
  }

  // The session's line above its finals: when it started, what it streams
  // and in which language.
  function showHead(s) {
    s.head.textContent = `${timeOfDay(s.startedAt)} · ${s.name} · ${languageLabel(s.asked, s.decoded)}`;
  }

  // Follows the newest line only when the reader has not scrolled back.
  function follow(change) {
    const t = ui.transcript;
    const atEnd = t.scrollHeight - t.scrollTop - t.clientHeight < 8;
    change();
    if (atEnd) t.scrollTop = t.scrollHeight;
  }

  function showLive(r) {
    follow(() => {
      const text = r ? (r.text || '').trim() : '';
      ui.liveText.textContent = text;
      ui.liveTime.textContent = text ? `[${clock(r.t0_ms)} → …]` : '';
      ui.live.hidden = !text;
    });
  }

  // A new section at the end of the transcript; the finals above it stay.
  function openSection(s) {
    showLive(null);
    ui.latency.textContent = '';
    s.el = document.createElement('section');
    s.el.className = 'session';
    s.head = document.createElement('h3');
    s.head.className = 'session-head';
    s.el.append(s.head);
    showHead(s);
    follow(() => ui.finals.append(s.el));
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

  // A final: its time, then its text in a column of its own, so that a
  // wrapped text stays to the right of the time.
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
    const body = document.createElement('span');
    body.className = 'text';
    const words = Array.isArray(r.words) ? wordSpans(r.words) : [];
    if (words.length) {
      body.append(...words);
      if (r.language) line.lang = r.language;
    } else {
      body.textContent = text;
    }
    line.append(time, ' ', body);
    follow(() => s.el.append(line));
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
      s.error = 'the server sent a message that is not JSON';
      showError(s.error);
      return;
    }
    if (doc.error) {
      // The close that follows says no more than this.
      s.error = doc.error;
      showError(`the server refused the stream: ${doc.error}`);
      return;
    }
    for (const r of doc.segments || []) {
      if (r.final) {
        addFinal(s, r);
        if (r.latency_ms >= 0) s.lastFinalMs = r.latency_ms;
        // The live text belonged to this utterance (or an earlier one).
        if (s.liveId !== null && s.liveId <= r.id) {
          s.liveId = null;
          showLive(null);
        }
      } else if (s.liveId === null || r.id >= s.liveId) {
        s.liveId = r.id;
        showLive(r);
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

  // Why a stream ended, as the server's close code tells it to a reader.
  function closeSentence(code, reason) {
    if (code === 1001) return 'the server is shutting down; try again in a moment';
    if (code === 1006) return 'the connection to the server was lost';
    if (code === 1013) return 'the server is busy; try again shortly';
    if (code === 1011) return `the server failed${reason ? `: ${reason}` : ''}`;
    if (reason) return `the server refused the stream: ${reason}`;
    return code === 1000 ? 'the server ended the stream' : `the server ended the stream (code ${code})`;
  }

  function onClosed(s, e, opened) {
    releaseAudio(s);
    if (s.timer) clearTimeout(s.timer);
    s.closed = true;
    if (session === s) session = null;
    closeSection(s);
    showLive(null);
    ui.progress.hidden = true;
    showIdle();
    if (!opened && s.stopSent) {
      setStatus('stopped');
    } else if (!opened) {
      // The browser hides why a handshake failed; the server tells it again
      // on /healthz: all streams taken, decodes behind, or shutting down.
      setStatus('could not connect…', true);
      serverMessage().then((message) => {
        if (session) return;
        showError(message ? `the server cannot take a stream now (${message})`
                          : 'could not connect to the server');
      });
    } else if (s.error) {
      // the error document said it already
    } else if (e.code === 1000 && s.stopSent) {
      setStatus(s.kind === 'file' && s.sentAll ? `done: ${s.name}` : 'stopped');
    } else {
      showError(closeSentence(e.code, e.reason));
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
      ui.progress.hidden = true;
      showIdle();
      setStatus('stopped');
      return;
    }
    // A new stream would find the server still busy with this one.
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
  // microphone's source, or a file's player ahead of its mute.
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
      sentAll: false, error: null,
      // The language asked for ('' for the server's) and the one decoded.
      asked: ui.language.value, decoded: null,
      // The wall-clock time of the stream's 0 ms: set again when the
      // audio really starts.
      startedAt: Date.now(), finals: [],
    };
  }

  // A failure before the stream ran: the section goes, the error stays.
  function failed(s, what, err) {
    if (s.closed) return;   // the close already said what happened
    releaseAudio(s);
    if (s.ws) s.ws.close();
    if (session === s) session = null;
    closeSection(s);
    ui.progress.hidden = true;
    showIdle();
    showError(`${what}: ${err && err.message ? err.message : err}`);
  }

  async function startMic() {
    if (!window.isSecureContext || !navigator.mediaDevices || !window.AudioWorkletNode) {
      showError('the microphone needs a page on https or on localhost');
      return;
    }
    const s = newSession('mic', 'microphone');
    session = s;
    showBusy('mic');
    openSection(s);
    setStatus('asking for the microphone');
    let step = 'the microphone could not be opened';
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
      step = 'could not connect to the server';
      await connect(s);
      if (s.stopSent) return;
      setStatus(`listening (device at ${s.ctx.sampleRate} Hz)`);
    } catch (err) {
      failed(s, step, err);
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

  // The file as it streams: player, then the analyser of the level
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
    showBusy('file');
    openSection(s);
    setStatus(`decoding ${file.name}`);
    let step = 'the file could not be decoded';
    try {
      const buffer = await decodeFile(file);
      const samples = buffer.getChannelData(0);
      if (s.stopSent) return;
      const analyser = preparePlayback(s, buffer);
      setStatus('connecting');
      step = 'could not connect to the server';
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
      failed(s, step, err);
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
    ui.progress.max = total;
    ui.progress.value = 0;
    ui.progress.hidden = false;
    const tick = () => {
      s.timer = null;
      if (s.stopSent || s.closed) return;
      const due = Math.floor((performance.now() - t0) / CHUNK_MS) + 1;
      while (next < total && next < due) {
        send(s, samples.subarray(next * CHUNK, (next + 1) * CHUNK));
        next++;
      }
      ui.progress.value = next;
      if (next >= total) {
        s.sentAll = true;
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

  ui.pick.addEventListener('click', () => {
    if (!session) ui.file.click();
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

  // One line a final, a blank line between sessions.
  function transcriptText() {
    return kept.filter((s) => s.finals.length)
      .map((s) => s.finals.map((f) => oneLine(f.text)).join('\n') + '\n')
      .join('\n');
  }

  // The finals as results on one clock: the first session's start is 0,
  // each later one at its own start by the wall clock, and never before
  // the end of the results ahead of it.
  function results() {
    const out = [];
    let base = null, end = 0;
    for (const s of kept) {
      if (!s.finals.length) continue;
      if (base === null) base = s.startedAt;
      const shift = Math.max(s.startedAt - base, end);
      for (const f of s.finals) {
        out.push({
          t0_ms: f.t0_ms + shift, t1_ms: f.t1_ms + shift, text: f.text,
          words: f.words.map((w) => ({ text: w.text, t0_ms: w.t0_ms + shift })),
        });
        end = Math.max(end, f.t1_ms + shift);
      }
    }
    return out;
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

  // Forgets every session shown, once the reader says so; one in progress
  // keeps its section and goes on from an empty one.
  function clearTranscript() {
    const count = kept.filter((s) => s.finals.length).length;
    if (!window.confirm(`Clear the transcript of ${count === 1 ? 'this session' : `all ${count} sessions`}? ` +
                        'Download it first to keep it.')) return;
    for (const s of kept) {
      if (s === session) {
        s.finals = [];
        s.el.replaceChildren(s.head);
      } else {
        s.el.remove();
      }
    }
    kept = kept.filter((s) => s === session);
    ui.latency.textContent = '';
    if (!session) {
      showLive(null);
      ui.progress.hidden = true;
      setStatus('ready');
    }
    showTools();
  }

  ui.copy.addEventListener('click', copyTranscript);
  ui.saveTxt.addEventListener('click', () => download('txt', 'text/plain;charset=utf-8', transcriptText()));
  ui.saveSrt.addEventListener('click', () =>
    download('srt', 'application/x-subrip;charset=utf-8', subtitles.file('srt', results())));
  ui.saveVtt.addEventListener('click', () =>
    download('vtt', 'text/vtt;charset=utf-8', subtitles.file('vtt', results())));
  ui.clear.addEventListener('click', clearTranscript);

  loadInfo();
}

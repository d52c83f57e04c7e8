'use strict';
// jfk.wav's words through a stream: the results iterator, the events, the
// input kinds and their scale, read() after stop; the gate in use.
const test = require('node:test');
const assert = require('node:assert');
const s = require('./support');

async function jfk(t) {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return null;
  return s.tarnovox.readAudio(s.audioPath());
}

test('results() yields live and final results without polling, and ends after stop', async (t) => {
  const samples = await jfk(t);
  if (!samples) return;
  const stream = s.model().stream({ language: 'en', endpointMs: 300 });
  const seen = [];
  const consumer = (async () => {
    for await (const r of stream.results()) seen.push(r);
  })();
  // The first sentence at real-time pace, as a live source gives it (a
  // stream that lags behind its audio leaves live decodes out), the rest
  // at four times that.
  const first = 3 * 16000;
  await s.feed(stream, samples.subarray(0, first), 100);
  await s.feed(stream, samples.subarray(first), 25);
  await stream.stop();
  await consumer; // ends on its own with the stop's last results
  s.assertPhrases(assert, s.finalWords(seen), s.JFK_PHRASES);
  assert.ok(seen.some((r) => !r.final), 'no live result');
  for (const r of seen) {
    assert.strictEqual(typeof r.id, 'number');
    assert.ok(r.t1_ms >= r.t0_ms && r.t0_ms >= 0, JSON.stringify(r));
  }
  const finals = seen.filter((r) => r.final);
  assert.deepStrictEqual(finals.map((r) => r.id), [...new Set(finals.map((r) => r.id))],
    'a final result came twice');
  stream.close();
});

test('events: document, result, final and live, then end; stop resolves after end', async (t) => {
  const samples = await jfk(t);
  if (!samples) return;
  const stream = s.model().stream({ language: 'en' });
  const order = [];
  let stats = null;
  stream.on('document', (doc) => {
    order.push('document');
    stats = doc.stats;
  });
  stream.on('final', (r) => order.push(`final:${r.id}`));
  stream.on('end', () => order.push('end'));
  stream.write(samples);
  await stream.stop();
  order.push('stopped');
  const finals = order.filter((e) => e.startsWith('final:'));
  assert.ok(finals.length >= 2, order.join(' '));
  assert.deepStrictEqual(order.slice(-2), ['end', 'stopped']);
  assert.strictEqual(stats.endpoint_ms, 300, 'the library default reached the document');
  assert.strictEqual(stats.dropped_samples, 0);
  // Stopped: writes are refused with the library's code.
  assert.throws(() => stream.write(new Float32Array(160)),
    (err) => err.code === s.tarnovox.codes.STOPPED);
  stream.close();
  stream.close();
  assert.strictEqual(stream.closed, true);
});

test('Float32Array, Int16Array, s16le Buffer and f32le Buffer give the same words', async (t) => {
  const samples = await jfk(t);
  if (!samples) return;
  const pcm = Int16Array.from(samples, (x) => Math.max(-32768, Math.min(32767, Math.round(x * 32768))));
  const bytes = Buffer.alloc(pcm.length * 2);
  pcm.forEach((v, i) => bytes.writeInt16LE(v, 2 * i));
  const floats = Buffer.alloc(samples.length * 4);
  samples.forEach((v, i) => floats.writeFloatLE(v, 4 * i));
  const kinds = [['Float32Array', samples], ['Int16Array', pcm], ['Buffer', bytes],
    ['Buffer f32le', floats, 'f32le']];
  // Each on its own stream, all at once, read only with read().
  const streams = kinds.map(() => s.model().stream({ language: 'en', gate: 'energy' }));
  kinds.forEach(([, input, format], i) =>
    assert.strictEqual(streams[i].write(input, format), samples.length));
  await Promise.all(streams.map((st) => st.stop()));
  const texts = streams.map((st) => s.finalWords(st.read().segments));
  kinds.forEach(([name], i) => s.assertPhrases(assert, texts[i], s.JFK_PHRASES, name));
  assert.strictEqual(texts[1], texts[2], 'Int16Array and Buffer are the same samples');
  assert.strictEqual(texts[0], texts[3], 'Float32Array and f32le Buffer are the same samples');
  for (const st of streams) {
    // After stop, read() keeps working and holds nothing new.
    assert.strictEqual(st.read().count, 0);
    st.close();
  }
});

test('resultDetail gives each result its language, p and words, which join to its text', async (t) => {
  const samples = await jfk(t);
  if (!samples) return;
  const stream = s.model().stream({ language: 'auto', resultDetail: true });
  stream.write(samples);
  await stream.stop();
  const finals = stream.read().segments.filter((r) => r.final);
  s.assertPhrases(assert, s.finalWords(finals), s.JFK_PHRASES);
  for (const r of finals) {
    assert.strictEqual(r.language, 'en');
    assert.ok(r.p >= 0 && r.p <= 1, JSON.stringify(r));
    assert.strictEqual(r.words.map((w) => w.text).join(' '), r.text);
    for (const w of r.words) {
      assert.ok(r.t0_ms <= w.t0_ms && w.t0_ms <= w.t1_ms && w.t1_ms <= r.t1_ms, JSON.stringify(w));
    }
  }
  stream.close();
});

test('the gate in use and its note come from the library and outlast the close', async (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.modelPath(s.SILERO))) return;
  const silero = s.modelPath(s.SILERO);
  const missing = '/nonexistent/silero.bin';
  // [the model's Silero model, stream settings, gate setting, gate in use, note]
  const cases = [
    [silero, {}, 'auto', 'silero', ''],
    [silero, { gate: 'energy' }, 'energy', 'energy', ''],
    [silero, { gate: 'off' }, 'off', 'off', ''],
    ['', {}, 'auto', 'energy',
      'VAD model (none) not used (no Silero model given); the energy gate serves'],
    [missing, {}, 'auto', 'energy',
      `VAD model ${missing} not used (No such file or directory); the energy gate serves`],
    // the file tarnovox-models fetches: the note says how
    ['/nonexistent/ggml-silero-v6.2.0.bin', {}, 'auto', 'energy',
      'VAD model /nonexistent/ggml-silero-v6.2.0.bin not used (not installed: ' +
      'tarnovox-models get silero-v6.2.0 fetches it); the energy gate serves'],
  ];
  for (const [vadModel, settings, setting, gate, note] of cases) {
    const name = JSON.stringify([vadModel, settings]);
    const m = new s.tarnovox.Model(s.modelPath(), { vadModel, threadsPerDecode: 1 });
    const stream = m.stream(settings);
    m.close();
    assert.deepStrictEqual([stream.settings.gate, stream.gate, stream.gateNote],
      [setting, gate, note], name);
    stream.write(new Float32Array(16000));
    const { stats } = stream.read();
    assert.deepStrictEqual([stats.gate, stats.gate_note], [gate, note], name);
    await stream.stop();
    // The stop gave the gate back; the stream still says which it had.
    assert.strictEqual(stream.read().stats.gate, 'off', name);
    stream.close();
    assert.deepStrictEqual([stream.gate, stream.gateNote], [gate, note], name);
  }
});

test('Model.load loads off the JavaScript thread', async (t) => {
  if (!s.need(t, s.modelPath())) return;
  let ticks = 0;
  const timer = setInterval(() => ticks++, 1);
  const m = await s.tarnovox.Model.load(s.modelPath(), { threadsPerDecode: 1 });
  clearInterval(timer);
  // A load on the JavaScript thread would have held the timer up until
  // the promise settled.
  assert.ok(ticks > 0, 'no timer fired while the model loaded');
  assert.ok(m instanceof s.tarnovox.Model);
  const stream = m.stream({ gate: 'off', language: 'en' });
  m.close();
  assert.strictEqual(m.closed, true);
  // The stream keeps the model it was made on.
  assert.strictEqual(stream.write(new Float32Array(1600)), 1600);
  await stream.stop();
  stream.close();
});

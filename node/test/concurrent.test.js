'use strict';
// Streams at once: two on one model, each with its own text, and a
// worker thread with a model and stream of its own beside the main
// thread's.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Worker } = require('worker_threads');
const s = require('./support');

async function recordings(t) {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath()) || !s.needTool(t, 'espeak-ng')) return null;
  const dir = s.tmpDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const river = await s.tarnovox.readAudio(s.speech(s.RIVER, path.join(dir, 'river.wav')));
  return { jfk: await s.tarnovox.readAudio(s.audioPath()), river };
}

test('two streams at once, each with its own text', async (t) => {
  const audio = await recordings(t);
  if (!audio) return;
  const a = s.model().stream({ language: 'en' });
  const b = s.model().stream({ language: 'en', endpointMs: 500 });
  const finals = { a: [], b: [] };
  a.on('final', (r) => finals.a.push(r));
  b.on('final', (r) => finals.b.push(r));
  // Interleaved, a second of each at a time.
  const n = Math.max(audio.jfk.length, audio.river.length);
  for (let i = 0; i < n; i += 16000) {
    if (i < audio.jfk.length) a.write(audio.jfk.subarray(i, i + 16000));
    if (i < audio.river.length) b.write(audio.river.subarray(i, i + 16000));
    await s.sleep(10);
  }
  await Promise.all([a.stop(), b.stop()]);
  const textA = s.finalWords(finals.a);
  const textB = s.finalWords(finals.b);
  s.assertPhrases(assert, textA, s.JFK_PHRASES);
  s.assertPhrases(assert, textB, s.RIVER_PHRASES);
  assert.ok(!textA.includes('river') && !textB.includes('country'), `${textA} | ${textB}`);
  a.close();
  b.close();
});

test('a worker thread holds a model and stream of its own', async (t) => {
  const audio = await recordings(t);
  if (!audio) return;
  const worker = new Worker(path.join(__dirname, 'worker.js'), {
    workerData: { model: s.modelPath(), samples: audio.river },
    env: process.env,
  });
  const fromWorker = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  // Meanwhile a stream of the main thread.
  const finals = await s.tarnovox.transcribe(audio.jfk, { model: s.model(), language: 'en' });
  const reply = await fromWorker;
  s.assertPhrases(assert, s.finalWords(finals), s.JFK_PHRASES);
  s.assertPhrases(assert, s.words(reply.text), s.RIVER_PHRASES);
  assert.deepStrictEqual(reply.counts, { streams: 0, models: 0 }, 'the worker\'s objects freed');
  assert.strictEqual(await exited, 0);
});

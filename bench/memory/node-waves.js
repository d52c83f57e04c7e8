'use strict';
// The Node package's memory under load: resident size after streams that
// were dropped without close() are collected, and after rounds of worker
// threads that are terminated with streams running.
//
//   node --expose-gc node-waves.js collected [streams 400] [rounds 3]
//   node --expose-gc node-waves.js workers [rounds 24] [streams 2]
//   node node-waves.js dropped [streams 400]
//
// dropped: streams made and dropped 20 at a time with no gc() call, for
// how many the engine's own collections leave alive at once (peak_objects).
//
// TARNOVOX_NODE_ADDON points at the addon under test; the model and the
// recording are the tests' (models/ggml-tiny-q8_0.bin, jfk.wav). One line
// a round: round=K rss_mb=R streams=S models=M (the addon's live counts
// of this thread).
const fs = require('fs');
const path = require('path');
const { Worker } = require('worker_threads');

const REPO = path.resolve(__dirname, '..', '..');
const PKG = path.join(REPO, 'node');
const MODEL = process.env.TARNOVOX_TEST_MODEL || path.join(REPO, 'models', 'ggml-tiny-q8_0.bin');
const AUDIO = process.env.TARNOVOX_TEST_AUDIO || path.join(REPO, '..', 'shared', 'audio', 'jfk.wav');
const tarnovox = require(PKG);
const native = require(path.join(PKG, 'lib', 'native'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function rssMb() {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return (Number(m[1]) / 1024).toFixed(1);
}
function line(what, k) {
  const c = native.liveCounts();
  console.log(`${what}=${k} rss_mb=${rssMb()} streams=${c.streams} models=${c.models}`);
}

async function collected(n, rounds, audio) {
  const model = new tarnovox.Model(MODEL, { threadsPerDecode: 1 });
  line('loaded', 0);
  for (let r = 1; r <= rounds; r++) {
    (() => {
      // dropped at once: only the collector lets go of them
      for (let i = 0; i < n; i++) model.stream({ language: 'en', gate: 'energy' }).write(audio);
    })();
    while (native.liveCounts().streams > 0) {
      global.gc();
      await sleep(50);
    }
    line('round', r);
  }
  model.close();
  global.gc();
  await sleep(200);
  line('closed', 0);
}

async function dropped(n, audio) {
  const model = new tarnovox.Model(MODEL, { threadsPerDecode: 1 });
  line('loaded', 0);
  let peak = 0;
  for (let made = 0; made < n; made += 20) {
    for (let i = 0; i < 20; i++) model.stream({ language: 'en', gate: 'energy' }).write(audio);
    peak = Math.max(peak, native.liveCounts().objects);
    await sleep(20);
  }
  console.log(`made=${n} peak_objects=${peak} objects_left=${native.liveCounts().objects}`);
  line('dropped', n);
}

const WORKER = `
  const { parentPort, workerData } = require('worker_threads');
  const tarnovox = require(workerData.pkg);
  const model = new tarnovox.Model(workerData.model, { threadsPerDecode: 1 });
  for (let i = 0; i < workerData.streams; i++) {
    const s = model.stream({ language: 'en', gate: 'energy' });
    s.on('result', () => {});
    s.write(workerData.audio);
  }
  parentPort.postMessage('written');
  setInterval(() => {}, 1000);`;

async function workers(rounds, streams, audio) {
  line('start', 0);
  for (let r = 1; r <= rounds; r++) {
    const w = new Worker(WORKER, { eval: true, workerData: { pkg: PKG, model: MODEL, audio, streams } });
    await new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
    });
    await sleep(300);
    await w.terminate();
    line('round', r);
  }
}

(async () => {
  const mode = process.argv[2] || 'collected';
  const audio = (await tarnovox.readAudio(AUDIO)).subarray(0, 16000 * 3);
  if (mode === 'collected') await collected(Number(process.argv[3] || 400), Number(process.argv[4] || 3), audio);
  else if (mode === 'dropped') await dropped(Number(process.argv[3] || 400), audio);
  else if (mode === 'workers') await workers(Number(process.argv[3] || 24), Number(process.argv[4] || 2), audio);
  else throw new Error(`unknown mode ${mode}`);
})();

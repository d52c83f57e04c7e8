'use strict';
// A worker thread of concurrent.test.js: its own model and stream, the
// recording given through the results iterator, its text sent back.
const { parentPort, workerData } = require('worker_threads');
const tarnovox = require('..');
const native = require('../lib/native');

(async () => {
  const model = new tarnovox.Model(workerData.model, { threadsPerDecode: 2 });
  const stream = model.stream({ language: 'en' });
  model.close();
  const texts = [];
  const consumer = (async () => {
    for await (const r of stream.results()) if (r.final) texts.push(r.text);
  })();
  stream.write(workerData.samples);
  await stream.stop();
  await consumer;
  stream.close();
  // The destroy runs on a thread of its own: wait until it has.
  while (native.liveCounts().streams > 0) await new Promise((r) => setTimeout(r, 10));
  const { streams, models } = native.liveCounts();
  parentPort.postMessage({ text: texts.join(' '), counts: { streams, models } });
})();

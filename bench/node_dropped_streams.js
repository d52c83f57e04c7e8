'use strict';
// Resident memory of a node process that loads a model, opens a stream on
// it, writes 11 s of speech and drops both without stop or close, again
// and again: every stream is still decoding when the collector takes it.
// Every EVERY pairs (default 30) it waits until every stream and model is
// destroyed and prints RSS (MB): memory kept, not memory in use by
// decodes still running. "closed" runs the same pairs with stop() and
// close() for the baseline.
//
//   node --expose-gc bench/node_dropped_streams.js MODEL AUDIO [PAIRS] [dropped|closed] [EVERY]
//
// The addon is $TARNOVOX_NODE_ADDON (e.g. build/node/tarnovox.node).
const fs = require('fs');
const path = require('path');
const tarnovox = require(path.join(__dirname, '..', 'node'));
const native = require(path.join(__dirname, '..', 'node', 'lib', 'native'));

const [modelPath, audioPath, pairsText = '90', mode = 'dropped', everyText = '30'] =
  process.argv.slice(2);
const pairs = Number(pairsText);
const every = Number(everyText);

function rssMB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A pair with the audio written. Made in a function of its own, so that
// no variable of the loop keeps a dropped pair reachable.
function open(audio) {
  const model = new tarnovox.Model(modelPath, { threadsPerDecode: 1 });
  const stream = model.stream({ language: 'en' });
  stream.write(audio);
  return { model, stream };
}

(async () => {
  const audio = await tarnovox.readAudio(audioPath);
  const base = native.liveCounts();
  console.log(`mode ${mode} pairs ${pairs} every ${every} start rss ${rssMB().toFixed(0)} MB`);
  for (let i = 1; i <= pairs; i++) {
    const pair = open(audio);
    if (mode === 'closed') {
      await pair.stream.stop();
      pair.stream.close();
      pair.model.close();
    }
    global.gc();
    await sleep(20);
    if (i % every === 0) {
      while (native.liveCounts().streams > base.streams || native.liveCounts().models > base.models) {
        global.gc();
        await sleep(50);
      }
      console.log(`pairs ${i} rss ${rssMB().toFixed(0)} MB`);
    }
  }
})();

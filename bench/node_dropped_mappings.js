'use strict';
// Where the resident memory of a node process is after N model-and-stream
// pairs dropped while they decode (SECS seconds of AUDIO written to each),
// once every stream and model is destroyed: the RSS (MB) of each kind of
// mapping in /proc/self/smaps ("anon" for anonymous ones), those above
// 5 MB.
//
//   node --expose-gc bench/node_dropped_mappings.js MODEL AUDIO N SECS
const fs = require('fs');
const path = require('path');
const tarnovox = require(path.join(__dirname, '..', 'node'));
const native = require(path.join(__dirname, '..', 'node', 'lib', 'native'));
const [modelPath, audioPath, nText, secsText] = process.argv.slice(2);
const n = Number(nText);
const secs = Number(secsText);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function smaps() {
  const text = fs.readFileSync('/proc/self/smaps', 'utf8');
  const kinds = {};
  let cur = null;
  for (const line of text.split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (m) { const size = (parseInt(m[2], 16) - parseInt(m[1], 16)) / 1048576; cur = m[3] || (size >= 60 && size <= 64.1 ? 'anon64' : 'anon'); cur = cur.replace(/.*\//, ''); continue; }
    const r = /^Rss:\s+(\d+)/.exec(line);
    if (r && cur) kinds[cur] = (kinds[cur] || 0) + Number(r[1]) / 1024;
  }
  return Object.entries(kinds).filter(([, v]) => v > 5).map(([k, v]) => `${k}:${v.toFixed(0)}`).join(' ');
}
// In a function of its own, so that no variable of the loop below keeps
// the last pair reachable.
function drop(audio) {
  const m = new tarnovox.Model(modelPath, { threadsPerDecode: 1 });
  m.stream({ language: 'en' }).write(audio);
}

(async () => {
  const audio = (await tarnovox.readAudio(audioPath)).subarray(0, 16000 * secs);
  const base = native.liveCounts();
  for (let i = 0; i < n; i++) {
    drop(audio);
    global.gc();
    await sleep(10);
  }
  while (native.liveCounts().streams > base.streams || native.liveCounts().models > base.models) { global.gc(); await sleep(50); }
  await sleep(500);
  console.log(smaps());
})();

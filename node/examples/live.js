#!/usr/bin/env node
'use strict';
// Live captions from raw 16 kHz mono s16le audio on standard input:
//
//   arecord -q -f S16_LE -r 16000 -c 1 -t raw | node examples/live.js models/ggml-tiny-q8_0.bin en
//
// The open utterance's words are redrawn on one line as they settle; each
// final result is printed with its times. Ctrl-C stops: the audio already
// written is decoded and its finals printed before the process ends.
const { Model } = require('..');

const [modelPath, language = 'auto'] = process.argv.slice(2);
if (!modelPath) {
  console.error('usage: node examples/live.js MODEL [LANGUAGE] < raw-s16le-16k-mono');
  process.exit(2);
}

const clock = (ms) => `${String(Math.floor(ms / 60000)).padStart(2, '0')}:` +
  `${(ms / 1000 % 60).toFixed(2).padStart(5, '0')}`;
const tty = process.stdout.isTTY;

const model = new Model(modelPath);
const stream = model.stream({ language });
model.close(); // the stream holds it

stream.on('live', (r) => {
  if (tty) process.stdout.write(`\r\x1b[K… ${r.text}`);
});
stream.on('final', (r) => {
  process.stdout.write(`${tty ? '\r\x1b[K' : ''}[${clock(r.t0_ms)} -> ${clock(r.t1_ms)}] ${r.text}\n`);
});

let odd = null; // a sample split between two reads
process.stdin.on('data', (chunk) => {
  if (odd) chunk = Buffer.concat([odd, chunk]);
  odd = chunk.length % 2 ? chunk.subarray(chunk.length - 1) : null;
  stream.write(odd ? chunk.subarray(0, chunk.length - 1) : chunk);
});

let stopping = false;
async function finish() {
  if (stopping) return;
  stopping = true;
  process.stdin.pause();
  await stream.stop(); // the last finals are printed before it resolves
  stream.close();
  process.exit(0);
}
process.stdin.on('end', finish);
process.on('SIGINT', finish);
process.on('SIGTERM', finish);

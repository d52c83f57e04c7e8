'use strict';
// tarnovox for Node.js: live speech-to-text over libtarnovox (whisper.cpp).
//
//   const { Model } = require('tarnovox');
//   const model = new Model('models/ggml-tiny-q8_0.bin');
//   const s = model.stream({ language: 'en' });
//   s.on('final', (r) => console.log(r.text));
//   s.write(samples);            // 16 kHz mono Float32Array, Int16Array or s16le Buffer
//   await s.stop();
const native = require('./lib/native');
const { codes } = require('./lib/errors');
const { Model } = require('./lib/model');
const { Stream } = require('./lib/stream');
const { settings } = require('./lib/settings');
const { readAudio, transcribe } = require('./lib/transcribe');

module.exports = {
  Model,
  Stream,
  transcribe,
  readAudio,
  settings,
  codes,
  version: native.version(),
};

'use strict';
// Whole recordings: reading audio files, and a file through a stream.
const native = require('./native');
const { argumentError, describe } = require('./errors');
const { Model, pathText } = require('./model');

const RATE = 16000;
const CHUNK = RATE; // one second a write
// Written audio stays at most this far ahead of what the library has
// taken, well inside its ring (at least 21 s), which would otherwise
// overwrite audio not yet decoded.
const MAX_BACKLOG_MS = 10000;
const NAP_MS = 20;

const nap = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The samples of an audio file (WAV, FLAC, OGG, anything libsndfile reads)
// as a 16 kHz mono Float32Array; read and converted off the JavaScript
// thread.
async function readAudio(file) {
  return native.readAudio(pathText('file', file));
}

function finalsOf(doc, into) {
  if (!doc) return null;
  for (const r of doc.segments) if (r.final) into.push(r);
  return doc.stats;
}

// The final results of a recording: file (a path, or 16 kHz mono samples
// as a Float32Array) through a stream of options.model (a Model, or the
// path of one to load for this recording, with options.vadModel and
// options.threadsPerDecode); the other options are stream settings.
async function transcribe(file, options = {}) {
  if (typeof options !== 'object' || options === null) {
    throw argumentError(TypeError, `options must be an object, not ${describe(options)}`);
  }
  const { model, vadModel, threadsPerDecode, decodeSlots, ...settings } = options;
  if (model === undefined) throw argumentError(TypeError, 'options.model is required');
  const samples = typeof file === 'string' || file instanceof URL ? await readAudio(file) : file;
  if (!(samples instanceof Float32Array)) {
    throw argumentError(TypeError, `file must be a path or a Float32Array, not ${describe(file)}`);
  }
  const own = !(model instanceof Model);
  const m = own ? await Model.load(model, { vadModel, threadsPerDecode, decodeSlots }) : model;
  let stream;
  try {
    stream = m.stream(settings);
  } finally {
    if (own) m.close(); // the stream holds the model on its own
  }
  const finals = [];
  try {
    let written = 0;
    let processedMs = 0;
    while (written < samples.length) {
      if (written / 16 - processedMs > MAX_BACKLOG_MS) {
        await nap(NAP_MS);
      } else {
        const part = samples.subarray(written, written + CHUNK);
        stream.write(part);
        written += part.length;
        await new Promise(setImmediate);
      }
      const stats = finalsOf(stream.read(), finals);
      if (stats) processedMs = stats.processed_ms;
    }
    await stream.stop();
    finalsOf(stream.read(), finals);
  } finally {
    stream.close();
  }
  return finals;
}

module.exports = { readAudio, transcribe };

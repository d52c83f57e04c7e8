'use strict';
// One live stream: write samples, read documents, or listen for results,
// which a poller thread of the addon reads and hands over without the
// caller polling.
const EventEmitter = require('events');
const { types } = require('util');
const native = require('./native');
const { argumentError, describe } = require('./errors');
const { settingPairs, fromLibrary } = require('./settings');

// What a Buffer of raw samples may hold; s16le unless the caller says.
const FORMATS = ['s16le', 'f32le'];

// Events whose first listener starts the poller.
const POLL_EVENTS = new Set(['result', 'live', 'final', 'document', 'end']);

class Stream extends EventEmitter {
  // Made by model.stream(settings).
  constructor(modelHandle, settings) {
    super();
    // Created once with the settings as given: under gate auto (no gate
    // asked for) the library chooses the gate, and says which and why.
    const handle = native.createStream(modelHandle, settingPairs(settings));
    this._handle = handle;
    // As asked for: gate 'auto' when no gate was named.
    this.settings = Object.freeze(fromLibrary(native.streamSettings(handle)));
    // The gate in use and the library's note, kept after close.
    const { gate, note } = native.streamGate(handle);
    this.gate = gate;
    this.gateNote = note;
    this._closed = false;
    this._polling = false;
    this._ended = false;
    this._stopping = null;
    this._endPromise = null;
    this._resolveEnd = null;
    this.on('newListener', (event) => {
      if (POLL_EVENTS.has(event)) this._poll();
    });
  }

  // Pushes 16 kHz mono samples: a Float32Array (-1..1), an Int16Array or
  // a Buffer of raw samples, 16-bit little-endian (both scaled by 1/32768)
  // unless format is 'f32le' (float32 little-endian). format names what a
  // Buffer holds; for a typed array it may be left out and must agree when
  // given. Returns the number of samples written. Never waits for decoding.
  write(samples, format) {
    const buffer = Buffer.isBuffer(samples);
    if (!(types.isFloat32Array(samples) || types.isInt16Array(samples) || buffer)) {
      throw argumentError(TypeError,
        `samples must be a Float32Array, an Int16Array or a Buffer of raw samples, not ${describe(samples)}`);
    }
    if (format !== undefined && !FORMATS.includes(format)) {
      throw argumentError(RangeError, `format must be 's16le' or 'f32le', not ${describe(format)}`);
    }
    const float = types.isFloat32Array(samples);
    if (!buffer && format !== undefined && (format === 'f32le') !== float) {
      throw argumentError(RangeError,
        `format '${format}' names what a Buffer holds, not a ${float ? 'Float32Array' : 'Int16Array'}`);
    }
    return native.write(this._handle, samples, buffer && format === 'f32le');
  }

  // Every result since the previous read (or that the listeners have not
  // taken) and the statistics: {count, segments, stats}; null when the
  // library had no memory for the document.
  read() {
    const text = native.read(this._handle);
    return text === null ? null : JSON.parse(text);
  }

  // Stops the stream off the JavaScript thread: the audio written so far
  // and the open utterance are decoded into final results. Resolves once
  // they are readable and, with listeners, once they have been emitted
  // and 'end' with them.
  stop() {
    if (!this._stopping) {
      if (this._closed) return Promise.resolve();
      this._stopping = native.stop(this._handle).then(() => (this._polling ? this._endPromise : undefined));
    }
    return this._stopping;
  }

  // Lets go of the stream at once: results not yet read are dropped, and
  // a stop that still has to run (when stop() was not awaited) runs on the
  // addon's destroy thread, one at a time. Emits 'close'. Any number of calls.
  close() {
    if (this._closed) return;
    this._closed = true;
    native.close(this._handle);
    if (this._resolveEnd) this._resolveEnd();
    this.emit('close');
  }

  get closed() {
    return this._closed;
  }

  // The newest failure of the decode side ({code, text}), or null.
  lastError() {
    return native.lastError(this._handle);
  }

  // Each live and final result as it comes, until the stop's last
  // results (or close).
  results() {
    const queue = [];
    const waiters = [];
    let done = this._ended || this._closed;
    const flush = () => {
      while (waiters.length && (queue.length || done)) {
        const resolve = waiters.shift();
        resolve(queue.length ? { value: queue.shift(), done: false } : { value: undefined, done: true });
      }
    };
    const onResult = (r) => {
      queue.push(r);
      flush();
    };
    const cleanup = () => {
      this.off('result', onResult);
      this.off('end', onEnd);
      this.off('close', onEnd);
    };
    const onEnd = () => {
      done = true;
      cleanup();
      flush();
    };
    if (!done) {
      this.on('result', onResult);
      this.on('end', onEnd);
      this.on('close', onEnd);
    }
    return {
      next: () => new Promise((resolve) => {
        waiters.push(resolve);
        flush();
      }),
      return: () => {
        done = true;
        queue.length = 0;
        cleanup();
        flush();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  _poll() {
    if (this._polling || this._closed) return;
    this._endPromise = new Promise((resolve) => {
      this._resolveEnd = resolve;
    });
    native.poll(this._handle, (text) => this._onDocument(text));
    this._polling = true;
  }

  _onDocument(text) {
    if (this._closed) return;
    if (text === null) {
      this._ended = true;
      this.emit('end');
      this._resolveEnd();
      return;
    }
    const doc = JSON.parse(text);
    this.emit('document', doc);
    for (const r of doc.segments) {
      this.emit('result', r);
      this.emit(r.final ? 'final' : 'live', r);
    }
  }
}

module.exports = { Stream };

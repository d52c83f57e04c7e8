'use strict';
// A recognition model loaded once for any number of streams.
const { fileURLToPath } = require('url');
const native = require('./native');
const { argumentError, describe } = require('./errors');

const MODEL_OPTIONS = ['vadModel', 'decodeSlots', 'threadsPerDecode', 'keepLogs'];

function pathText(what, value) {
  if (value instanceof URL) return fileURLToPath(value);
  if (typeof value !== 'string' || value === '') {
    throw argumentError(TypeError, `${what} must be a path, not ${describe(value)}`);
  }
  return value;
}

function loadArguments(path, options) {
  const file = pathText('path', path);
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw argumentError(TypeError, `options must be an object, not ${describe(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!MODEL_OPTIONS.includes(key)) {
      throw argumentError(TypeError,
        `unknown model option '${key}' (the options are ${MODEL_OPTIONS.join(', ')}; ` +
        'stream settings go to model.stream())');
    }
  }
  let vad = options.vadModel;
  if (vad instanceof URL) vad = fileURLToPath(vad);
  return [file, vad, options.decodeSlots, options.threadsPerDecode, options.keepLogs];
}

class Model {
  // new Model(path, { vadModel, decodeSlots, threadsPerDecode, keepLogs })
  // loads the model and blocks while it loads; Model.load() loads it off
  // the JavaScript thread.
  constructor(path, options) {
    const args = loadArguments(path, options);
    this._handle = native.loadModel(...args);
    this.path = args[0];
  }

  static async load(path, options) {
    const args = loadArguments(path, options);
    const handle = await native.loadModelAsync(...args);
    const model = Object.create(Model.prototype);
    model._handle = handle;
    model.path = args[0];
    return model;
  }

  // A new stream on this model with its own settings.
  stream(settings) {
    if (!this._handle) {
      throw argumentError(Error, 'the model is closed');
    }
    const { Stream } = require('./stream');
    return new Stream(this._handle, settings);
  }

  // Gives up this object's hold on the model; streams made on it keep it
  // until they go.
  close() {
    if (this._handle) native.releaseModel(this._handle);
    this._handle = null;
  }

  get closed() {
    return !this._handle;
  }
}

module.exports = { Model, pathText };

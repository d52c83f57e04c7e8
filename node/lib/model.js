'use strict';
// A recognition model loaded once for any number of streams.
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { fileURLToPath } = require('url');
const native = require('./native');
const { argumentError, codes, describe } = require('./errors');

const MODEL_OPTIONS = ['vadModel', 'decodeSlots', 'threadsPerDecode', 'keepLogs', 'download'];

// The tarnovox-models that fetches for this library, as every host finds
// it: the one of the library's own install or build tree, else PATH's.
function fetchTool() {
  return native.modelTool();
}

// Only a name is fetched: a path that is not there is a typo.
function fetchable(file, options, err) {
  return Boolean(options && options.download) && err && err.code === codes.MODEL &&
    !file.includes('/') && !fs.existsSync(file);
}

// The name in tarnovox-models' own spelling; the library's error, with the
// names meant, for one it does not know.
function knownName(file) {
  return native.modelName(file);
}

function fetchFailed(file, why) {
  const err = new Error(`could not fetch model '${file}' (${why})`);
  err.code = codes.MODEL;
  return err;
}

// Runs "tarnovox-models get NAME" with this process's terminal, so that its
// progress shows.
function fetchSync(file) {
  const done = childProcess.spawnSync(fetchTool(), ['get', knownName(file)], { stdio: 'inherit' });
  if (done.error) throw fetchFailed(file, done.error.message);
  if (done.status !== 0) throw fetchFailed(file, `tarnovox-models exited with ${done.status}`);
}

function fetchAsync(file) {
  let name;
  try {
    name = knownName(file);
  } catch (err) {
    return Promise.reject(err);
  }
  return new Promise((resolve, reject) => {
    const child = childProcess.spawn(fetchTool(), ['get', name], { stdio: 'inherit' });
    child.on('error', (e) => reject(fetchFailed(file, e.message)));
    child.on('exit', (status) => (status === 0 ? resolve()
      : reject(fetchFailed(file, `tarnovox-models exited with ${status}`))));
  });
}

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
  // new Model(path, { vadModel, decodeSlots, threadsPerDecode, keepLogs,
  // download }) loads the model at path, or the model a name such as
  // 'base.en' stands for (looked for in the model folders), and blocks
  // while it loads; Model.load() loads it off the JavaScript thread. With
  // download, a name that is not installed is fetched first by
  // "tarnovox-models get".
  constructor(file, options) {
    const args = loadArguments(file, options);
    try {
      this._handle = native.loadModel(...args);
    } catch (err) {
      if (!fetchable(args[0], options, err)) throw err;
      fetchSync(args[0]);
      this._handle = native.loadModel(...args);
    }
    this.path = args[0];
  }

  static async load(file, options) {
    const args = loadArguments(file, options);
    let handle;
    try {
      handle = await native.loadModelAsync(...args);
    } catch (err) {
      if (!fetchable(args[0], options, err)) throw err;
      await fetchAsync(args[0]);
      handle = await native.loadModelAsync(...args);
    }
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

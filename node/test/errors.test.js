'use strict';
// Bad inputs: settings the library refuses (with its text and code),
// samples of other types, models that are not models, and calls on closed
// objects.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const s = require('./support');

const { codes } = s.tarnovox;

function expectError(Kind, code, message) {
  return (err) => {
    assert.ok(err instanceof Kind, `${err} is not a ${Kind.name}`);
    assert.strictEqual(err.code, code, `${err.message}: code`);
    if (message) assert.match(err.message, message);
    return true;
  };
}

test('settings the library refuses throw its text and code', (t) => {
  if (!s.need(t, s.modelPath())) return;
  const cases = [
    [{ noSuchSetting: 1 }, Error, codes.ARGUMENT, /^unknown setting 'noSuchSetting'$/],
    [{ endpointMs: 99999 }, Error, codes.ARGUMENT, /^endpoint_ms: '99999' is not an integer from 0 to 5000$/],
    [{ endpointMs: 1.5 }, Error, codes.ARGUMENT, /endpoint_ms: '1.5'/],
    [{ stepMs: -1 }, Error, codes.ARGUMENT, /step_ms/],
    [{ vadThreshold: 2 }, Error, codes.ARGUMENT, /vad_threshold: '2' is not a number from 0 to 1/],
    [{ vadThreshold: NaN }, Error, codes.ARGUMENT, /vad_threshold: 'NaN'/],
    [{ gate: 'maybe' }, Error, codes.ARGUMENT, /^gate: 'maybe' is not auto, silero, energy or off$/],
    [{ splitContext: 'perhaps' }, Error, codes.ARGUMENT, /split_context/],
    [{ language: 'xx' }, Error, codes.LANGUAGE, /^unknown language code: xx$/],
    [{ endpointMs: {} }, TypeError, codes.ARGUMENT, /endpointMs takes a string, number or boolean/],
    [{ language: 'e\0n' }, TypeError, codes.ARGUMENT, /must not contain NUL/],
    [{ prompt: 'x'.repeat(1001) }, Error, codes.ARGUMENT,
      /^prompt: 'x{64}' is not UTF-8 text of at most 1000 bytes$/],
    [{ translate: 'maybe' }, Error, codes.ARGUMENT, /^translate: 'maybe' is not 0 or 1$/],
    ['en', TypeError, codes.ARGUMENT, /settings must be an object/],
    [[['language', 'en']], TypeError, codes.ARGUMENT, /settings must be an object/],
  ];
  for (const [settings, Kind, code, message] of cases) {
    assert.throws(() => s.model().stream(settings), expectError(Kind, code, message),
      JSON.stringify(settings));
  }
});

test('write takes Float32Array, Int16Array and Buffers of s16le or f32le only', (t) => {
  if (!s.need(t, s.modelPath())) return;
  const stream = s.model().stream({ gate: 'off' });
  t.after(() => stream.close());
  const refused = ['samples', [0.1, 0.2], new Float64Array(4), new Uint8Array(4),
    new Int32Array(4), new ArrayBuffer(8), new DataView(new ArrayBuffer(8)), undefined, 42];
  for (const input of refused) {
    assert.throws(() => stream.write(input),
      expectError(TypeError, codes.ARGUMENT, /samples must be a Float32Array, an Int16Array or a Buffer of raw samples/));
  }
  // (samples, format, message)
  const badFormats = [
    [Buffer.alloc(3), undefined, /an even number of bytes, got 3/],
    [Buffer.alloc(5), 's16le', /an even number of bytes, got 5/],
    [Buffer.alloc(6), 'f32le', /a multiple of 4 bytes, got 6/],
    [Buffer.alloc(8), 'f32be', /format must be 's16le' or 'f32le'/],
    [new Float32Array(4), 's16le', /names what a Buffer holds, not a Float32Array/],
    [new Int16Array(4), 'f32le', /names what a Buffer holds, not a Int16Array/],
  ];
  for (const [input, format, message] of badFormats) {
    assert.throws(() => stream.write(input, format), expectError(RangeError, codes.ARGUMENT, message),
      `${input.constructor.name} ${format}`);
  }
  assert.strictEqual(stream.write(new Float32Array(0)), 0);
  assert.strictEqual(stream.write(Buffer.alloc(0)), 0);
  // A view into a larger buffer is written from its own offset.
  const big = new Float32Array(3200);
  assert.strictEqual(stream.write(big.subarray(1600)), 1600);
  assert.strictEqual(stream.write(Buffer.alloc(3200).subarray(2)), 1599);
  // f32le bytes at an offset that is no float's: copied, not misread.
  assert.strictEqual(stream.write(Buffer.alloc(6401).subarray(1), 'f32le'), 1600);
  assert.strictEqual(stream.write(new Float32Array(160), 'f32le'), 160);
  assert.strictEqual(stream.write(new Int16Array(160), 's16le'), 160);
  assert.strictEqual(stream.read().stats.audio_ms, (1600 + 1599 + 1600 + 320) / 16 | 0);
});

test('models that are not models, and bad model options', async (t) => {
  const dir = s.tmpDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const text = path.join(dir, 'not-a-model.bin');
  fs.writeFileSync(text, 'not a model at all\n');
  const missing = path.join(dir, 'missing.bin');
  const loadCases = [
    [missing, undefined, Error, codes.MODEL, /^failed to load whisper model: .*missing\.bin/],
    [text, undefined, Error, codes.MODEL, /^failed to load whisper model: .*not-a-model\.bin/],
    [42, undefined, TypeError, codes.ARGUMENT, /path must be a path, not a number/],
    ['', undefined, TypeError, codes.ARGUMENT, /path must be a path/],
    [missing, { threads: 2 }, TypeError, codes.ARGUMENT, /unknown model option 'threads'/],
    [missing, { language: 'en' }, TypeError, codes.ARGUMENT, /stream settings go to model.stream/],
    [missing, { threadsPerDecode: 1.5 }, RangeError, codes.ARGUMENT, /threadsPerDecode must be a 32-bit integer/],
    [missing, { threadsPerDecode: 'two' }, TypeError, codes.ARGUMENT, /threadsPerDecode must be a number/],
    [missing, { vadModel: 7 }, TypeError, codes.ARGUMENT, /vadModel must be a string/],
    [missing, { keepLogs: 'yes' }, TypeError, codes.ARGUMENT, /keepLogs must be a boolean/],
    [missing, 'fast', TypeError, codes.ARGUMENT, /options must be an object/],
  ];
  for (const [file, options, Kind, code, message] of loadCases) {
    assert.throws(() => new s.tarnovox.Model(file, options), expectError(Kind, code, message));
    await assert.rejects(s.tarnovox.Model.load(file, options), expectError(Kind, code, message));
  }
  if (!s.need(t, s.modelPath())) return;
  // An unusable Silero model fails only the streams that ask for its gate.
  const m = new s.tarnovox.Model(s.modelPath(), { vadModel: text, threadsPerDecode: 1 });
  t.after(() => m.close());
  assert.throws(() => m.stream({ gate: 'silero' }), expectError(Error, codes.VAD, /not-a-model\.bin/));
  // Gate auto, as no gate was asked for: the library takes the energy gate.
  const fallback = m.stream({ language: 'en' });
  assert.deepStrictEqual([fallback.settings.gate, fallback.gate], ['auto', 'energy']);
  assert.match(fallback.gateNote,
    /^VAD model .*not-a-model\.bin not used \(.+\); the energy gate serves$/);
  fallback.close();
  const energy = m.stream({ gate: 'energy' });
  assert.deepStrictEqual([energy.settings.gate, energy.gate, energy.gateNote], ['energy', 'energy', '']);
  energy.close();
});

test('a model by name from the folders, fetched only when asked', (t) => {
  if (!s.need(t, s.modelPath())) return;
  // The library as installed (PREFIX/lib) with a stand-in for the
  // tarnovox-models beside it (PREFIX/bin) that copies the model in, so
  // that the download path runs without the network: the one a host finds,
  // and PATH has none. A process of its own, as the addon here has loaded
  // the build tree's library.
  const dir = s.tmpDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const folder = path.join(dir, 'models');
  const prefix = path.join(dir, 'prefix');
  const calls = path.join(dir, 'calls');
  for (const d of [folder, path.join(prefix, 'lib'), path.join(prefix, 'bin')]) fs.mkdirSync(d, { recursive: true });
  const runpath = require('child_process').execFileSync('ldd', [process.env.TARNOVOX_NODE_ADDON],
    { encoding: 'utf8' }).match(/libtarnovox\.so\.1 => (\S+)/)[1];
  fs.copyFileSync(fs.realpathSync(runpath), path.join(prefix, 'lib', 'libtarnovox.so.1'));
  fs.writeFileSync(path.join(prefix, 'bin', 'tarnovox-models'),
    `#!/bin/sh\necho "$@" >> '${calls}'\n` +
    `[ "$1 $2" = "get tiny-q5_1" ] && cp '${s.modelPath()}' '${folder}/ggml-tiny-q5_1.bin'\n`,
    { mode: 0o755 });
  const script = `
    const { Model } = require(${JSON.stringify(path.join(__dirname, '..', 'index.js'))});
    const [name, download, later] = JSON.parse(process.argv[1]);
    (async () => {
      try {
        const m = later ? await Model.load(name, { download, threadsPerDecode: 1 })
          : new Model(name, { download, threadsPerDecode: 1 });
        m.close();
        console.log('loaded');
      } catch (err) {
        console.log(err.code + ': ' + err.message);
      }
    })();`;
  const env = { ...process.env, LD_LIBRARY_PATH: path.join(prefix, 'lib'), TARNOVOX_MODEL_DIR: folder,
    HOME: path.join(dir, 'home'), PATH: '/usr/bin:/bin' };
  const called = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '');
  const cases = [  // name, download, Model.load, what happens, the calls made after it
    ['Tiny-Q5_1', false, false,
      `${codes.MODEL}: cannot find model 'Tiny-Q5_1' (tarnovox-models get tiny-q5_1 fetches it) in ${folder}`, ''],
    ['ggml-TINY-q5_1.bin', true, true, 'loaded', 'get tiny-q5_1\n'],
    // installed now: found in any case, without a fetch
    ['TINY-Q5_1', true, false, 'loaded', 'get tiny-q5_1\n'],
    // no model of that name: the names meant, and nothing run
    ['tiny q8', true, false, `${codes.MODEL}: unknown model 'tiny q8' (did you mean tiny-q8_0?)`,
      'get tiny-q5_1\n'],
    ['base.en-q8', true, true, `${codes.MODEL}: unknown model 'base.en-q8' (did you mean base.en-q8_0?)`,
      'get tiny-q5_1\n'],
    ['base-q5_1', true, false,
      `${codes.MODEL}: could not fetch model 'base-q5_1' (tarnovox-models exited with 1)`,
      'get tiny-q5_1\nget base-q5_1\n'],
    // a path is never fetched
    [path.join(dir, 'tiny-q8_0'), true, false, `${codes.MODEL}: `, 'get tiny-q5_1\nget base-q5_1\n'],
  ];
  for (const [name, download, later, said, after] of cases) {
    const out = require('child_process').execFileSync(process.execPath,
      ['-e', script, JSON.stringify([name, download, later])], { env, encoding: 'utf8' });
    assert.ok(out.startsWith(said), `${name}: ${out} is not ${said}`);
    assert.strictEqual(called(), after, name);
  }
});

test('calls on closed streams and models', async (t) => {
  if (!s.need(t, s.modelPath())) return;
  const m = new s.tarnovox.Model(s.modelPath(), { threadsPerDecode: 1 });
  const stream = m.stream({ gate: 'off' });
  m.close();
  m.close();
  assert.throws(() => m.stream(), expectError(Error, codes.ARGUMENT, /^the model is closed$/));
  let closeEvents = 0;
  stream.on('close', () => closeEvents++);
  stream.close();
  stream.close();
  assert.strictEqual(closeEvents, 1);
  assert.throws(() => stream.write(new Float32Array(16)), expectError(Error, codes.STOPPED, /^the stream is closed$/));
  assert.throws(() => stream.read(), expectError(Error, codes.STOPPED, /^the stream is closed$/));
  assert.throws(() => stream.lastError(), expectError(Error, codes.STOPPED));
  await stream.stop(); // nothing left to stop
  // An iterator of a closed stream ends at once.
  const it = stream.results();
  assert.deepStrictEqual(await it.next(), { value: undefined, done: true });
});

'use strict';
// Lifetime: garbage collection of streams and models never closed, a stop
// that drains while the event loop keeps running, a worker terminated with
// its streams running, and a process that ends with streams open.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const v8 = require('v8');
const vm = require('vm');
const s = require('./support');
const native = require('../lib/native');

// node --expose-gc gives global.gc; the runner may not pass the flag on.
function collector() {
  if (typeof global.gc === 'function') return global.gc;
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
}

async function jfkTwice(t) {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return null;
  const jfk = await s.tarnovox.readAudio(s.audioPath());
  const twice = new Float32Array(2 * jfk.length);
  twice.set(jfk);
  twice.set(jfk, jfk.length);
  return twice;
}

test('streams and models collected without close are freed off the JS thread', async (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return;
  const audio = await s.tarnovox.readAudio(s.audioPath());
  const gc = collector();
  const base = native.liveCounts();
  // Held until counted, so that no collection comes early.
  let held = await (async () => {
    const m = new s.tarnovox.Model(s.modelPath(), { threadsPerDecode: 2 });
    // 11 s of speech waiting in each: their destroys have decoding to do.
    const streams = [{ language: 'en' }, { language: 'en', gate: 'energy' }].map((settings) => {
      const stream = m.stream(settings);
      stream.write(audio);
      return stream;
    });
    // One that was listened to and stopped: its poller has let go of it.
    const heard = m.stream({ language: 'en', gate: 'off' });
    heard.on('final', () => {});
    heard.write(audio.subarray(0, 16000));
    await heard.stop();
    return { m, streams: [...streams, heard] };
  })();
  assert.deepStrictEqual(native.liveCounts(),
    { objects: base.objects + 3, streams: base.streams + 3, models: base.models + 1 });
  held = null;
  let ticks = 0;
  let drainingSeen = 0; // ticks with every object let go of and destroys still running
  const timer = setInterval(() => {
    ticks++;
    const now = native.liveCounts();
    if (now.objects === base.objects && now.streams > base.streams) drainingSeen++;
  }, 5);
  // Until the destroys are done, however long the machine takes (the
  // test's timeout stands for one that never is).
  while (native.liveCounts().streams > base.streams) {
    gc();
    await s.sleep(50);
  }
  clearInterval(timer);
  assert.deepStrictEqual(native.liveCounts(), base, 'everything freed');
  // Had a finalizer run the destroy, no timer could have seen the objects
  // gone while the streams were still being destroyed.
  assert.ok(drainingSeen > 0, `no tick during the destroys (${ticks} ticks)`);
});

test('a stream outlives the collected model it was made on', async (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return;
  const gc = collector();
  const base = native.liveCounts();
  const stream = (() => new s.tarnovox.Model(s.modelPath(), { threadsPerDecode: 2 }).stream({ language: 'en' }))();
  while (native.liveCounts().models > base.models) {
    gc();
    await s.sleep(10);
  }
  stream.write(await s.tarnovox.readAudio(s.audioPath()));
  await stream.stop();
  s.assertPhrases(assert, s.finalWords(stream.read().segments), s.JFK_PHRASES);
  stream.close();
});

test('stop drains off the JS thread: a timer keeps firing, finals come during it', async (t) => {
  const audio = await jfkTwice(t);
  if (!audio) return;
  const stream = s.model().stream({ language: 'en' });
  let ticks = 0;
  let ticksAtFirstFinal = -1;
  let stopped = false;
  const finals = [];
  stream.on('final', (r) => {
    if (ticksAtFirstFinal < 0) ticksAtFirstFinal = ticks;
    assert.strictEqual(stopped, false, 'a final after the stop resolved');
    finals.push(r);
  });
  stream.write(audio); // 22 s at once: nearly all of it decoded by the stop
  const timer = setInterval(() => ticks++, 5);
  await stream.stop();
  stopped = true;
  clearInterval(timer);
  // A stop on the JS thread would have held every timer up until it
  // returned.
  assert.ok(ticks > 0, 'no timer fired during the stop');
  assert.ok(ticksAtFirstFinal >= 0 && ticksAtFirstFinal < ticks, `finals only at the end (${ticksAtFirstFinal}/${ticks})`);
  const text = s.finalWords(finals);
  s.assertPhrases(assert, text, s.JFK_PHRASES);
  assert.ok(text.split('fellow americans').length >= 3, `both copies decoded: ${text}`);
  assert.strictEqual(stream.read().stats.lost_samples, 0);
  stream.close();
});

test('a worker terminated with streams running ends cleanly', async (t) => {
  const audio = await jfkTwice(t);
  if (!audio) return;
  const code = `
    const { parentPort, workerData } = require('worker_threads');
    const tarnovox = require(${JSON.stringify(path.join(__dirname, '..'))});
    const model = new tarnovox.Model(workerData.model, { threadsPerDecode: 1 });
    const listened = model.stream({ language: 'en' });
    listened.on('result', () => {});
    listened.write(workerData.audio);
    model.stream({ language: 'en', gate: 'energy' }).write(workerData.audio);
    parentPort.postMessage('written');
    setInterval(() => {}, 1000);`;
  const worker = new Worker(code, { eval: true, workerData: { model: s.modelPath(), audio } });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.strictEqual(await worker.terminate(), 1);
  // The main thread's streams are untouched.
  const finals = await s.tarnovox.transcribe(audio.subarray(0, audio.length / 2),
    { model: s.model(), language: 'en' });
  s.assertPhrases(assert, s.finalWords(finals), s.JFK_PHRASES);
});

test('a process that ends with streams open exits on its own', (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return;
  const code = `
    const tarnovox = require(${JSON.stringify(path.join(__dirname, '..'))});
    (async () => {
      const model = new tarnovox.Model(${JSON.stringify(s.modelPath())}, { threadsPerDecode: 1 });
      const audio = await tarnovox.readAudio(${JSON.stringify(s.audioPath())});
      model.stream({ language: 'en' }).write(audio);       // never closed nor stopped
      const heard = model.stream({ language: 'en', gate: 'energy' });
      heard.on('final', (r) => console.log(r.text));
      heard.write(audio);
      await heard.stop();                                  // its poller ends; not closed
    })();`;
  const run = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(run.status, 0, run.stderr);
  assert.strictEqual(run.signal, null);
  s.assertPhrases(assert, s.words(run.stdout), s.JFK_PHRASES);
});

test('models and streams dropped while they decode leave no memory behind', async (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return;
  // In a process of its own, where nothing else of the tests' runs. Every
  // pair's stream decodes on a thread of its own while the others do;
  // resident memory is read once all of them are destroyed, after the
  // first pair (what the process needs to run at all) and after the last.
  const code = `
    const fs = require('fs');
    const tarnovox = require(${JSON.stringify(path.join(__dirname, '..'))});
    const native = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const rss = () => Number(/VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    async function settled() {
      while (native.liveCounts().streams > 0 || native.liveCounts().models > 0) {
        global.gc();
        await sleep(20);
      }
      return rss();
    }
    function drop(audio) {
      const model = new tarnovox.Model(${JSON.stringify(s.modelPath())}, { threadsPerDecode: 1 });
      model.stream({ language: 'en', gate: 'energy' }).write(audio);
    }
    (async () => {
      const audio = await tarnovox.readAudio(${JSON.stringify(s.audioPath())});
      drop(audio);
      const first = await settled();
      for (let i = 0; i < 20; i++) {
        drop(audio);
        global.gc();
        await sleep(5);
      }
      console.log(JSON.stringify({ first, last: await settled() }));
    })();`;
  // malloc as glibc sets it up, not as a caller's environment may tune it
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (/^MALLOC_|^GLIBC_TUNABLES$/.test(name)) delete env[name];
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', code],
    { encoding: 'utf8', timeout: 110000, env });
  assert.strictEqual(run.status, 0, run.stderr);
  const { first, last } = JSON.parse(run.stdout);
  // Each pair that decoded beside others kept several MB in its thread's
  // malloc arena: hundreds of MB for these pairs. What is left now is
  // noise of the allocator and the JS heap.
  t.diagnostic(`resident memory ${first.toFixed(0)} MB after one pair, ${last.toFixed(0)} MB after 20 more`);
  assert.ok(last - first < 120, `resident memory grew from ${first.toFixed(0)} MB to ${last.toFixed(0)} MB`);
});

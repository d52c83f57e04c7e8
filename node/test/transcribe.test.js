'use strict';
// transcribe() and readAudio(): WAV, FLAC and OGG at other rates and
// channel counts through libsndfile and libsamplerate, and files that are
// not audio.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const s = require('./support');

test('transcribe() gives jfk.wav\'s words as final results, in order', async (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return;
  // A model path: loaded for this recording and let go of afterwards.
  const finals = await s.tarnovox.transcribe(s.audioPath(), {
    model: s.modelPath(), threadsPerDecode: 2, language: 'en', endpointMs: 300,
  });
  assert.ok(finals.length >= 2);
  assert.ok(finals.every((r) => r.final));
  for (let i = 1; i < finals.length; i++) assert.ok(finals[i].t0_ms >= finals[i - 1].t1_ms);
  s.assertPhrases(assert, s.finalWords(finals), s.JFK_PHRASES);
});

test('FLAC and OGG files at 44.1 and 48 kHz, in stereo, give the same words', async (t) => {
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath()) || !s.needTool(t, 'sox')) return;
  const dir = s.tmpDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const wav = await s.tarnovox.readAudio(s.audioPath());
  assert.strictEqual(wav.length, 176000, 'jfk.wav is 11 s at 16 kHz');
  const cases = [['jfk.flac', 44100, 2], ['jfk.ogg', 48000, 1], ['jfk-8k.wav', 8000, 1]];
  await Promise.all(cases.map(async ([name, rate, channels]) => {
    const file = path.join(dir, name);
    execFileSync('sox', ['-R', s.audioPath(), '-r', String(rate), '-c', String(channels), file]);
    const samples = await s.tarnovox.readAudio(file);
    // Resampled to 16 kHz: the same length within the filter's margin.
    assert.ok(Math.abs(samples.length - wav.length) < 400, `${name}: ${samples.length} samples`);
    const finals = await s.tarnovox.transcribe(file, { model: s.model(), language: 'en' });
    s.assertPhrases(assert, s.finalWords(finals), name === 'jfk-8k.wav' ? ['fellow americans'] : s.JFK_PHRASES);
  }));
});

test('readAudio and transcribe refuse what is not audio', async (t) => {
  const dir = s.tmpDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const text = path.join(dir, 'notes.wav');
  fs.writeFileSync(text, 'these are words, not samples\n');
  const cases = [
    [path.join(dir, 'missing.wav'), /cannot read audio .*missing\.wav': No such file or directory/],
    [text, /cannot read audio .*notes\.wav'/],
    [dir, /cannot read audio/],
  ];
  for (const [file, message] of cases) {
    await assert.rejects(s.tarnovox.readAudio(file), message);
    await assert.rejects(s.tarnovox.transcribe(file, { model: 'unused.bin' }), message);
  }
  await assert.rejects(s.tarnovox.readAudio(42), (err) => err instanceof TypeError && err.code === -1);
  await assert.rejects(s.tarnovox.transcribe(text), /options.model is required/);
  await assert.rejects(s.tarnovox.transcribe([0.1, 0.2], { model: 'unused.bin' }), TypeError);
});

'use strict';
// Where the tests find the models and recordings, and what they share.
// TARNOVOX_TEST_MODEL_DIR and TARNOVOX_TEST_AUDIO_DIR point elsewhere than
// the source tree's models/ and ../shared/audio. Under CI=true a missing
// file fails the test; elsewhere the test is skipped.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const REPO = path.resolve(__dirname, '..', '..');
const MODEL_DIR = process.env.TARNOVOX_TEST_MODEL_DIR || path.join(REPO, 'models');
const AUDIO_DIR = process.env.TARNOVOX_TEST_AUDIO_DIR || path.join(REPO, '..', 'shared', 'audio');
const RECOGNIZER = 'ggml-tiny-q8_0.bin';
const SILERO = 'ggml-silero-v6.2.0.bin';
// Phrases of jfk.wav that the tiny model gets right at every setting tried.
const JFK_PHRASES = ['fellow americans', 'your country can do for you', 'do for your country'];
const RIVER = 'The river was frozen, and the children skated to the old mill every morning.';
const RIVER_PHRASES = ['river was frozen', 'children skated'];

const inCI = () => process.env.CI === 'true';

// Calls t.skip and returns false when file is missing (a failure under CI).
function need(t, file) {
  if (fs.existsSync(file)) return true;
  if (inCI()) throw new Error(`${file} is missing (CI=true: required)`);
  t.skip(`${file} is missing`);
  return false;
}

function needTool(t, tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return true;
  } catch {
    if (inCI()) throw new Error(`${tool} is missing (CI=true: required)`);
    t.skip(`${tool} is missing`);
    return false;
  }
}

const modelPath = (name = RECOGNIZER) => path.join(MODEL_DIR, name);
const audioPath = (name = 'jfk.wav') => path.join(AUDIO_DIR, name);

// The package, and a model loaded for a test file (two compute threads a
// decode, as the rest of the suite runs).
const tarnovox = require('..');
let shared = null;
function model() {
  if (!shared) shared = new tarnovox.Model(modelPath(), { threadsPerDecode: 2 });
  return shared;
}

function tmpDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tarnovox-node-'));
}

// text spoken by espeak-ng into a WAV file (22050 Hz: readAudio converts it).
function speech(text, file) {
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', file, text], { timeout: 60000 });
  return file;
}

// Lower case, punctuation gone, single spaces.
function words(text) {
  return text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean).join(' ');
}

const finalWords = (results) => words(results.filter((r) => r.final).map((r) => r.text).join(' '));

function assertPhrases(assert, text, phrases) {
  for (const p of phrases) assert.ok(text.includes(p), `"${p}" not in "${text}"`);
}

// Writes samples in 100 ms pieces, every pieceMs of wall time (0: at
// once, in one write).
async function feed(stream, samples, pieceMs = 0) {
  if (!pieceMs) return stream.write(samples);
  for (let i = 0; i < samples.length; i += 1600) {
    stream.write(samples.subarray(i, i + 1600));
    await new Promise((resolve) => setTimeout(resolve, pieceMs));
  }
  return samples.length;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

module.exports = {
  tarnovox, model, modelPath, audioPath, need, needTool, tmpDir, speech, words, finalWords,
  assertPhrases, feed, sleep, JFK_PHRASES, RIVER, RIVER_PHRASES, RECOGNIZER, SILERO, inCI,
};

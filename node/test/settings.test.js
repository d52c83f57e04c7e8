'use strict';
// The settings table as the package shows it, and every setting set
// through a camelCase option (or the library's own name) reaching the
// stream.
const test = require('node:test');
const assert = require('node:assert');
const s = require('./support');

// A valid value other than the default, and the library's text for it.
function otherValue(setting) {
  switch (setting.type) {
    case 'int': {
      const v = String(setting.min) === setting.defaultValue ? setting.max : setting.min;
      return [v, String(v)];
    }
    case 'number': return [0.25, '0.25'];
    case 'bool': return [true, '1'];
    case 'gate': return ['energy', 'energy'];
    // the live model is loaded with the stream: a model file, the test's own
    case 'text': return setting.name === 'live_model' ? [s.modelPath(), s.modelPath()] : ['de', 'de'];
    default: throw new Error(`a setting type the test does not know: ${setting.type}`);
  }
}

test('settings() lists the library\'s table with option names', () => {
  const table = s.tarnovox.settings();
  const byOption = Object.fromEntries(table.map((e) => [e.option, e]));
  assert.strictEqual(byOption.endpointMs.name, 'endpoint_ms');
  assert.strictEqual(byOption.endpointMs.defaultValue, '300');
  assert.strictEqual(byOption.maxUtteranceMs.name, 'max_utterance_ms');
  assert.strictEqual(byOption.language.type, 'text');
  for (const e of table) {
    assert.match(e.option, /^[a-z][a-zA-Z]*$/);
    assert.ok(e.help.length > 0, e.name);
  }
});

test('each setting, by option or library name, reaches the stream', async (t) => {
  if (!s.need(t, s.modelPath())) return;
  const table = s.tarnovox.settings();
  const defaults = s.model().stream({ gate: 'off' });
  assert.deepStrictEqual(Object.keys(defaults.settings), table.map((e) => e.option));
  defaults.close();
  for (const setting of table) {
    const [value, text] = otherValue(setting);
    for (const key of [setting.option, setting.name]) {
      // gate off unless the gate itself is the setting: no Silero context
      // to make for every case
      const options = setting.name === 'gate' ? { [key]: value } : { gate: 'off', [key]: value };
      const stream = s.model().stream(options);
      assert.strictEqual(stream.settings[setting.option], text, `${key}: ${value}`);
      for (const other of table) {
        if (other !== setting && other.name !== 'gate') {
          assert.strictEqual(stream.settings[other.option], other.defaultValue, `${other.name} changed`);
        }
      }
      stream.close();
    }
  }
  // undefined and null leave a setting at its default
  const stream = s.model().stream({ language: undefined, endpointMs: null, gate: 'off' });
  assert.strictEqual(stream.settings.language, 'auto');
  assert.strictEqual(stream.settings.endpointMs, '300');
  stream.close();
  // a prompt of the longest length, in characters of two bytes, reads back whole
  const prompt = 'Ž'.repeat(500);
  const prompted = s.model().stream({ prompt, gate: 'off' });
  assert.strictEqual(prompted.settings.prompt, prompt);
  prompted.close();
});

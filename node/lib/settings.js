'use strict';
// Stream settings: the options' camelCase names mapped to the library's
// setting names, and each value handed to the library's settings table
// (tarnovox_params_set) as text, so that the table alone judges names,
// types and ranges.
const native = require('./native');
const { argumentError, describe } = require('./errors');

function settingName(option) {
  return option.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

function optionName(setting) {
  return setting.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
}

function settingText(option, value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  if (typeof value === 'boolean') return value ? '1' : '0';
  throw argumentError(TypeError,
    `setting ${option} takes a string, number or boolean, not ${describe(value)}`);
}

// [[setting name, text], ...] of a settings object; undefined and null
// values leave a setting at its default.
function settingPairs(settings) {
  if (settings === undefined || settings === null) return [];
  if (typeof settings !== 'object' || Array.isArray(settings)) {
    throw argumentError(TypeError, `settings must be an object, not ${describe(settings)}`);
  }
  const pairs = [];
  const known = new Set(native.settingsTable().map((s) => s.name));
  for (const [option, value] of Object.entries(settings)) {
    if (value === undefined || value === null) continue;
    // The option's own name in the message, not the library's for it.
    if (!known.has(settingName(option))) {
      throw argumentError(Error, `unknown setting '${option}'`);
    }
    pairs.push([settingName(option), settingText(option, value)]);
  }
  return pairs;
}

// {setting text by option name} of the library's settings of a stream.
function fromLibrary(texts) {
  const out = {};
  for (const [name, text] of Object.entries(texts)) out[optionName(name)] = text;
  return out;
}

// The library's settings table, each entry with the option name that
// sets it.
function settings() {
  return native.settingsTable().map((s) => ({ option: optionName(s.name), ...s }));
}

module.exports = { settingPairs, fromLibrary, settings, settingName, optionName };

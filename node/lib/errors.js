'use strict';
// Errors of the package's own argument checks. Every error the package
// throws for a bad argument or a library failure has .code, the library's
// code (codes.ARGUMENT for the checks here).
const native = require('./native');

const codes = Object.freeze({ ...native.codes });

function argumentError(Kind, message) {
  const err = new Kind(message);
  err.code = codes.ARGUMENT;
  return err;
}

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an Array';
  if (typeof value === 'object') return `a ${value.constructor ? value.constructor.name : 'object'}`;
  return `a ${typeof value}`;
}

module.exports = { codes, argumentError, describe };

'use strict';
// Loads the native addon: $TARNOVOX_NODE_ADDON when set (the project's
// tests point it at the build tree), else build/tarnovox.node, which the
// package's install script builds.
const path = require('path');

function load() {
  const given = process.env.TARNOVOX_NODE_ADDON;
  const file = given || path.join(__dirname, '..', 'build', 'tarnovox.node');
  try {
    return require(file);
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND' && !given) {
      err.message = `tarnovox: the native addon ${file} is not built; run "npm install" ` +
        `in the package (it needs cmake, pkg-config and the installed libtarnovox), ` +
        `or set TARNOVOX_NODE_ADDON to a built tarnovox.node\n${err.message}`;
    }
    throw err;
  }
}

module.exports = load();

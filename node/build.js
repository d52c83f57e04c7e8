'use strict';
// The package's install script: builds build/tarnovox.node with CMake
// against the installed libtarnovox (found through pkg-config: set
// PKG_CONFIG_PATH for a prefix outside its search path) and the headers
// of the node running this script. Needs cmake, a C++ compiler,
// pkg-config, libsndfile and libsamplerate (Debian: cmake g++ pkg-config
// libsndfile1-dev libsamplerate0-dev libnode-dev).
const { execFileSync } = require('child_process');
const os = require('os');
const path = require('path');

const source = __dirname;
const build = path.join(source, 'build');

function run(args) {
  console.log(`tarnovox: cmake ${args.join(' ')}`);
  execFileSync('cmake', args, { stdio: 'inherit' });
}

try {
  run(['-S', source, '-B', build, '-DCMAKE_BUILD_TYPE=Release', `-DTARNOVOX_NODE=${process.execPath}`]);
  // CMAKE_BUILD_PARALLEL_LEVEL, as CMake itself reads it, else every CPU
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(Math.max(1, os.cpus().length));
  run(['--build', build, '-j', jobs]);
} catch (err) {
  console.error(`tarnovox: building the addon failed (${err.message}); it needs cmake, a C++ ` +
    'compiler, pkg-config and libtarnovox installed (cmake --install of the project), with ' +
    'PKG_CONFIG_PATH set when its prefix is not searched by pkg-config');
  process.exit(1);
}

'use strict';
// The package as its README installs it: packed, then installed from the
// tarball into a project of its own, where the install script builds the
// addon against the library installed into a prefix. The source tree is
// left as it was.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const s = require('./support');

const SOURCE = path.join(__dirname, '..');

// Every path under dir with its size and modification time.
function snapshot(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      const st = fs.lstatSync(full);
      out.push(`${path.relative(dir, full)} ${st.size} ${st.mtimeMs}`);
      if (entry.isDirectory()) walk(full);
    }
  };
  walk(dir);
  return out.sort();
}

// The install commands of the README's Install section, as argument lists.
function documented() {
  const readme = fs.readFileSync(path.join(SOURCE, 'README.md'), 'utf8');
  const section = readme.split('\n## Install\n')[1].split('\n## ')[0];
  return section.split('\n').filter((l) => /^ {4}npm (pack|install) /.test(l))
    .map((l) => l.replace(/#.*/, '').trim().split(/\s+/));
}

function run(cmd, args, options) {
  const done = spawnSync(cmd, args, { encoding: 'utf8', timeout: 240000, ...options });
  assert.strictEqual(done.status, 0, `${cmd} ${args.join(' ')}:\n${done.stdout}\n${done.stderr}`);
  return done.stdout;
}

test('npm pack and npm install of the tarball build the addon outside the source tree', (t) => {
  const build = process.env.TARNOVOX_BUILD_DIR;
  if (!build) {
    t.skip('TARNOVOX_BUILD_DIR (the project build with the library) is not set');
    return;
  }
  try {
    execFileSync('sh', ['-c', 'command -v npm'], { stdio: 'ignore' });
  } catch {
    // Debian's npm is not among the packages the tests need otherwise.
    t.skip('npm is not installed');
    return;
  }
  if (!s.need(t, s.modelPath()) || !s.need(t, s.audioPath())) return;
  const commands = documented();
  assert.deepStrictEqual(commands.map((c) => c.slice(0, 2).join(' ')), ['npm pack', 'npm install'],
    'the README installs with npm pack, then npm install of the tarball');
  const dir = s.tmpDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const prefix = path.join(dir, 'prefix');
  run('cmake', ['--install', build, '--prefix', prefix]);
  const before = snapshot(SOURCE);

  const project = path.join(dir, 'project');
  fs.mkdirSync(project);
  const env = { ...process.env, PKG_CONFIG_PATH: path.join(prefix, 'lib', 'pkgconfig'),
    CMAKE_BUILD_PARALLEL_LEVEL: '2', npm_config_cache: path.join(dir, 'npm-cache') };
  delete env.TARNOVOX_NODE_ADDON;
  const [pack, install] = commands;
  // As written, with the tree's own folder for ./node and the tarball that
  // npm pack names on its last line.
  const packed = run('npm', pack.slice(1).map((a) => (a === './node' ? SOURCE : a)),
    { cwd: project, env }).trim().split('\n').pop();
  const tarball = path.join(project, packed);
  assert.ok(fs.existsSync(tarball), `${tarball} after npm pack`);
  run('npm', [...install.slice(1).map((a) => (a.endsWith('.tgz') ? tarball : a)),
    '--offline', '--no-audit', '--no-fund'], { cwd: project, env });

  const installed = path.join(project, 'node_modules', 'tarnovox');
  assert.ok(!fs.lstatSync(installed).isSymbolicLink(), 'installed as a copy, not a link');
  assert.ok(fs.existsSync(path.join(installed, 'build', 'tarnovox.node')), 'the addon built in the copy');
  assert.deepStrictEqual(snapshot(SOURCE), before, 'the source tree is as it was');

  const code = `require('tarnovox').transcribe(${JSON.stringify(s.audioPath())},
    { model: ${JSON.stringify(s.modelPath())}, language: 'en', threadsPerDecode: 2 })
    .then((finals) => console.log(finals.map((r) => r.text).join(' ')));`;
  const out = run(process.execPath, ['-e', code], { cwd: project, env });
  s.assertPhrases(assert, s.words(out), s.JFK_PHRASES);
});

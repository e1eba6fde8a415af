// Reads a package.json (and its package-lock.json when there is one) and prints one finding per line:
// "<kind>\t<text>". Kinds: info, risk, stale.
'use strict';
const fs = require('fs');
const path = require('path');

const dir = process.argv[2];
const read = (name) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    console.log(`risk\t${name} cannot be read: ${error.message}`);
    return null;
  }
};
const manifest = read('package.json');
if (!manifest) process.exit(0);
const sections = ['dependencies', 'devDependencies', 'optionalDependencies', 'peerDependencies'];
const declared = new Map();
for (const section of sections) for (const [name, range] of Object.entries(manifest[section] || {})) declared.set(name, { section, range: String(range) });

const unchecked = /^(git\+|git:|github:|gitlab:|bitbucket:|https?:|file:|link:)/;
for (const [name, { section, range }] of declared) {
  if (range === '' || range === '*' || range === 'latest' || range === 'x') console.log(`risk\t${name} (${section}) accepts any version ("${range}")`);
  else if (unchecked.test(range)) console.log(`risk\t${name} (${section}) comes from ${range}, which no registry advisory covers`);
}

const lock = read('package-lock.json') ?? read('npm-shrinkwrap.json');
if (!lock) {
  const other = ['yarn.lock', 'pnpm-lock.yaml'].find((f) => fs.existsSync(path.join(dir, f)));
  console.log(other ? `info\tlock file ${other} (only npm lock files are checked for being in step)` : 'risk\tno lock file: every install may resolve other versions');
  process.exit(0);
}
const packages = lock.packages || {};
const locked = Object.keys(packages).filter((k) => k.startsWith('node_modules/')).length || Object.keys(lock.dependencies || {}).length;
console.log(`info\t${locked} locked packages (lockfileVersion ${lock.lockfileVersion ?? 1})`);
const root = packages[''] || {};
for (const [name, { section }] of declared) {
  if (section === 'peerDependencies') continue;
  const inRoot = sections.some((s) => root[s] && name in root[s]);
  const inTree = `node_modules/${name}` in packages || (lock.dependencies && name in lock.dependencies);
  if (!inRoot && !inTree) console.log(`stale\t${name} is in package.json but not in the lock file: run npm install`);
}

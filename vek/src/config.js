// The node's settings, read once from the environment when it starts.
'use strict';

const os = require('os');
const path = require('path');

function expandHome(p) {
  if (p === '~') return os.homedir();
  if (p.startsWith('~/')) return path.join(os.homedir(), p.slice(2));
  return p;
}

function setting(env, name) {
  const v = env[name];
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : null;
}

function readConfig(env = process.env) {
  const xdgData = setting(env, 'XDG_DATA_HOME') || path.join(os.homedir(), '.local', 'share');
  const port = Number(setting(env, 'VEK_PORT') || '3100');
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`Invalid VEK_PORT: ${env.VEK_PORT}`);
  const seed = (setting(env, 'VEK_SEED_ON_BOOT') || 'true').toLowerCase();
  return {
    host: setting(env, 'VEK_HOST') || '127.0.0.1',
    port,
    dataDir: path.resolve(expandHome(setting(env, 'VEK_DATA_DIR') || path.join(xdgData, 'Olvanor', 'VEK', 'data'))),
    libraryRoot: path.resolve(expandHome(setting(env, 'OLVANOR_LIBRARY_ROOT') || path.join(os.homedir(), 'Olvanor', 'Library'))),
    seedOnBoot: !['false', '0', 'no', 'off'].includes(seed),
    seedDir: path.join(__dirname, '..', 'seed'),
  };
}

// Loopback names only: the node never listens on or answers for another address.
function isLoopbackHost(host) {
  const h = host.replace(/^\[(.*)\]$/, '$1').toLowerCase();
  return h === 'localhost' || h === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

module.exports = { readConfig, isLoopbackHost };

// The VEK node: a small local knowledge service on a loopback port. Settings: VEK_HOST (127.0.0.1),
// VEK_PORT (3100), VEK_DATA_DIR, OLVANOR_LIBRARY_ROOT, VEK_SEED_ON_BOOT (true).
'use strict';

const http = require('http');
const { readConfig, isLoopbackHost } = require('./config');
const { ensureLocalSecret } = require('./files');
const { COLLECTIONS, isValidId } = require('./records');
const { DataStore } = require('./data');
const { createApp, VERSION } = require('./app');
const { collectWhenIdle } = require('./idle');

function main() {
  const config = readConfig();
  if (!isLoopbackHost(config.host)) {
    process.stderr.write(`VEK_HOST must be a loopback address, not ${config.host}\n`);
    process.exit(2);
  }
  const secret = ensureLocalSecret(config.libraryRoot);
  if (config.seedOnBoot) new DataStore(config.dataDir).loadSeed(config.seedDir, COLLECTIONS, isValidId);
  const server = http.createServer(createApp(config, secret));
  server.keepAliveTimeout = 5000;
  collectWhenIdle(server);
  server.on('error', (err) => {
    process.stderr.write(`VEK could not listen on ${config.host}:${config.port}: ${err.message}\n`);
    process.exit(1);
  });
  server.listen(config.port, config.host, () => {
    const { port } = server.address();
    process.stdout.write(`VEK ${VERSION} listening on http://${config.host}:${port} (data ${config.dataDir}, library ${config.libraryRoot})\n`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();

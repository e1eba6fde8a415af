// Runs a built tessaryn-backend program for the build's tools and the browser tests.
//
// The program listens on a free loopback port with every folder it writes to inside one fresh
// temporary folder, which is removed when the program is stopped. Used by
// tools/gen-openapi-types.mjs (reads /openapi.json) and e2e/harness.mjs (startRealBackend).
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const PORT_CLAIMS = '/tmp/tessaryn-test-ports';

function ephemeralLow() {
  try {
    const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    return low > 21000 ? low : 32768;
  } catch {
    return 32768;
  }
}

function claimPort(port) {
  const path = join(PORT_CLAIMS, String(port));
  try {
    mkdirSync(path);
    return true;
  } catch (error) {
    if (error.code !== 'EEXIST') return true; // no claims folder for us: the bind test alone
    try {
      if (Date.now() - statSync(path).mtimeMs < 60000) return false;
      utimesSync(path, new Date(), new Date()); // stale: ours now
      return true;
    } catch {
      return false;
    }
  }
}

function bindsFree(port) {
  return new Promise((resolveFree) => {
    const server = createServer();
    server.unref();
    server.once('error', () => resolveFree(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolveFree(true)));
  });
}

/**
 * A loopback port that nothing listens on now, claimed for this caller. Picked as every test of the
 * repository picks one (tests/support/testing.cc free_port): at random between 20000 and the
 * kernel's ephemeral range, which no bind to port 0 or outgoing connection takes, and claimed by
 * making /tmp/tessaryn-test-ports/<port>, so that two tests never start servers on one port. A
 * claim older than a minute is stale.
 */
export async function freePort() {
  try {
    mkdirSync(PORT_CLAIMS, { recursive: true, mode: 0o1777 });
    chmodSync(PORT_CLAIMS, 0o1777);
  } catch {
    /* someone else's folder: claimPort copes */
  }
  const top = ephemeralLow() - 1;
  for (let attempt = 0; attempt < 500; attempt++) {
    const port = 20000 + Math.floor(Math.random() * (top - 20000 + 1));
    if (claimPort(port) && (await bindsFree(port))) return port;
  }
  throw new Error('no free loopback port between 20000 and the ephemeral range');
}

/**
 * One request on a connection of its own, closed after the answer: an idle kept-alive connection
 * would hold the backend's shutdown until its keep-alive time runs out.
 * `body` is a Buffer or string sent as it is. Resolves to {status, text}.
 */
export function request(method, url, { headers = {}, body = null, timeoutMs = 0 } = {}) {
  return new Promise((resolveAnswer, reject) => {
    const options = { method, headers, agent: false };
    if (timeoutMs > 0) options.timeout = timeoutMs;
    const req = httpRequest(url, options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolveAnswer({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${url}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(body ?? undefined);
  });
}

/** The program's environment with every folder it writes to under `root`. */
export function backendEnv(root, port) {
  return {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'xdg-data'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    ZOM_DB_PATH: join(root, 'db', 'tessaryn.db'),
    TESSARYN_DATA_DIR: join(root, 'data'),
    TESSARYN_DEPLOY_DATA_DIR: join(root, 'deploy-data'),
    TESSARYN_APP_SUPPORT_DIR: join(root, 'app-support'),
    TESSARYN_LOG_DIR: join(root, 'logs'),
    ZOM_DEFAULT_STORAGE_BASE: join(root, 'storage'),
    TESSARYN_SETTINGS_DIR: join(root, 'settings'),
    TESSARYN_BACKEND_PORT: String(port),
    // The VEK node's Library and data stay in the test's folder; no install folder is named, so the
    // backend never starts a node (startBackendProcess points VEK_BASE_URL at a closed port).
    OLVANOR_LIBRARY_ROOT: join(root, 'library'),
    VEK_DATA_DIR: join(root, 'vek-data'),
    VEK_REPO_PATH: '',
  };
}

/**
 * Starts `program` and resolves once /health answers 200, to
 * {url, port, home (the temporary folder), stderr(), stop()}.
 *
 * `env` adds to (or overrides) the program's environment; `config` edits the copy of the
 * config.yaml shipped next to the program that the program then reads (a function from its text
 * to the new text). `stop()` sends SIGTERM, then SIGKILL when the program has not ended within
 * `stopGraceMs`, and removes the temporary folder.
 *
 * A restart of the same backend passes the `port` and `home` of the first start: the program comes
 * back on that port with the state it left, and `stop()` then leaves the folder to its owner.
 * `pid` is the program's process id, `exited` resolves when it has ended (by `stop()` or a signal).
 */
export async function startBackendProcess(program, {
  env: extraEnv = {},
  config,
  prefix = 'tessaryn-backend-',
  healthTimeoutMs = 30000,
  stopGraceMs = 5000,
  port: givenPort,
  home: givenHome,
} = {}) {
  const home = givenHome ?? mkdtempSync(join(tmpdir(), prefix));
  let child = null;
  let spawnError = null;
  let exited = Promise.resolve();
  let stderr = '';
  const running = () => child !== null && !spawnError && child.exitCode === null && child.signalCode === null;
  const stop = async () => {
    if (running()) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => running() && child.kill('SIGKILL'), stopGraceMs);
      await exited;
      clearTimeout(timer);
    }
    if (!givenHome) rmSync(home, { recursive: true, force: true });
  };

  try {
    const port = givenPort ?? (await freePort());
    const closedPort = await freePort();
    const env = { ...backendEnv(home, port), VEK_BASE_URL: `http://127.0.0.1:${closedPort}`, ...extraEnv };
    mkdirSync(env.HOME, { recursive: true });
    if (config) {
      const shipped = join(dirname(program), 'config.yaml');
      const path = join(home, 'config.yaml');
      writeFileSync(path, config(existsSync(shipped) ? readFileSync(shipped, 'utf8') : ''));
      env.ZOM_CONFIG_PATH = path;
    }
    child = spawn(program, ['--port', String(port)], { env, cwd: home, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (d) => (stderr += d));
    exited = new Promise((r) => {
      child.once('exit', r);
      child.once('error', (e) => {
        spawnError = e;
        r();
      });
    });

    const url = `http://127.0.0.1:${port}`;
    const end = Date.now() + healthTimeoutMs;
    while (running() && Date.now() < end) {
      try {
        if ((await request('GET', `${url}/health`, { timeoutMs: 2000 })).status === 200) {
          return { url, port, home, pid: child.pid, exited, stderr: () => stderr, stop };
        }
      } catch {
        /* not up yet */
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(spawnError ? `cannot start ${program}: ${spawnError.message}` : `${program} did not answer ${url}/health`);
  } catch (error) {
    await stop();
    throw new Error(`${error instanceof Error ? error.message : error}\n${stderr}`);
  }
}

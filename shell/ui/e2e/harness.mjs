// Browser test harness: serves the built page, runs a backend (mock or real) and drives Debian's Chromium.
//
// Environment:
//   TESSARYN_UI_DIST        built page (default: ../dist)
//   TESSARYN_UI_ARTIFACTS   folder for screenshots (default: a temporary folder)
//   TESSARYN_UI_TEST_BACKEND  path of a real backend program; when set, tests that need a scripted
//                             backend are skipped and the others run against the real one.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startMockBackend } from './mock-backend.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(process.env.TESSARYN_UI_DIST || join(here, '..', 'dist'));
export const REAL_BACKEND = process.env.TESSARYN_UI_TEST_BACKEND || '';
export const DESKTOP_HOST = 'tessaryn.localhost';

export function artifactsDir() {
  const dir = process.env.TESSARYN_UI_ARTIFACTS || join(tmpdir(), 'tessaryn-ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createNetServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.jpg': 'image/jpeg',
  '.gif': 'image/gif', '.ico': 'image/x-icon', '.woff2': 'font/woff2', '.woff': 'font/woff', '.svg': 'image/svg+xml',
};

/** The built file for a request path, with the embedded table's rule: unknown paths answer the page. */
export function distFile(pathname) {
  const clean = normalize(decodeURIComponent(pathname)).replace(/^(\.\.[/\\])+/, '');
  let file = join(DIST, clean);
  if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, 'index.html');
  return { body: readFileSync(file), type: TYPES[extname(file)] || 'application/octet-stream' };
}

/** Plain HTTP server of the built page (module scripts are not allowed from file://). */
export async function startStaticServer() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page at ${DIST}`);
  const server = createServer((req, res) => {
    const { body, type } = distFile(new URL(req.url, 'http://x').pathname);
    res.writeHead(200, { 'Content-Type': type });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  server.unref();
  const port = server.address().port;
  return { url: `http://127.0.0.1:${port}`, port, close: () => new Promise((r) => server.close(r)) };
}

let shared = null;
function sharedStaticServer() {
  if (!shared) shared = startStaticServer();
  return shared;
}

async function waitForHealth(url, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(`${url}/health`);
      if (r.ok) return;
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`backend at ${url} did not answer /health`);
}

/** Starts the real backend program on a free port with its own temporary data folders. */
export async function startRealBackend() {
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'tessaryn-ui-backend-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    TESSARYN_BACKEND_PORT: String(port),
    TESSARYN_DATA_DIR: join(home, 'data'),
    TESSARYN_DEPLOY_DATA_DIR: join(home, 'deploy-data'),
    TESSARYN_LOG_DIR: join(home, 'logs'),
    TESSARYN_APP_SUPPORT_DIR: join(home, 'app-support'),
    ZOM_DEFAULT_STORAGE_BASE: join(home, 'storage'),
  };
  const child = spawn(REAL_BACKEND, ['--port', String(port)], { env, cwd: dirname(REAL_BACKEND), stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitForHealth(url, 20000);
  } catch (error) {
    child.kill('SIGKILL');
    throw new Error(`${error.message}\n${stderr}`);
  }
  return {
    real: true,
    url,
    port,
    requests: null,
    state: null,
    close: async () => {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** A scripted mock backend, or the real program when TESSARYN_UI_TEST_BACKEND is set. */
export async function startBackend(options = {}) {
  if (REAL_BACKEND) return startRealBackend();
  return startMockBackend(options);
}

/** Skips a test that needs a scripted backend when the real one runs. */
export function needsMock(t, backend) {
  if (backend.real) {
    t.skip('needs the scripted mock backend');
    return true;
  }
  return false;
}

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

/** Records every request the page makes, and refuses the build-time default backend so no test reaches it. */
async function instrument(context) {
  const requests = [];
  context.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  await context.route('http://localhost:8000/**', (route) => route.abort('connectionrefused'));
  return requests;
}

const BRIDGE_STUB = `
  window.__bridgeCalls = [];
  window.__TESSARYN_BRIDGE__ = {
    invoke: function (command, args) {
      window.__bridgeCalls.push({ command: command, args: args || {} });
      return Promise.resolve(command === 'stage_update' ? 'Update staged' : null);
    },
  };`;

/**
 * A page as the desktop window shows it: served from the shell's host, with the injected backend
 * port and a stub page bridge that records the shell commands the page calls.
 */
export async function openDesktopPage(browser, { backendPort, bridge = true, storage = {}, colorScheme = 'dark', viewport = { width: 1440, height: 900 } }) {
  // The page comes from a loopback server under the shell's host name (Chromium resolves *.localhost
  // to loopback), so it may reach the backend on 127.0.0.1 as the desktop window does.
  const server = await sharedStaticServer();
  const origin = `http://${DESKTOP_HOST}:${server.port}`;
  const context = await browser.newContext({ viewport, colorScheme });
  const requests = await instrument(context);
  await context.addInitScript(
    `window.__TESSARYN_BACKEND_PORT__ = ${Number(backendPort)};` +
      (bridge ? BRIDGE_STUB : '') +
      `(function (s) { if (sessionStorage.getItem('__seeded')) return; sessionStorage.setItem('__seeded', '1');
        for (var k in s) localStorage.setItem(k, s[k]); })(${JSON.stringify(storage)});`,
  );
  const page = await context.newPage();
  return {
    page,
    context,
    requests,
    origin,
    bridgeCalls: () => page.evaluate(() => window.__bridgeCalls.map((c) => c.command)),
    close: () => context.close(),
  };
}

/** A page in an ordinary browser tab served from `origin`, with optional seeded local storage. */
export async function openBrowserPage(browser, { origin, storage = {}, cookies = [], colorScheme = 'dark', viewport = { width: 1440, height: 900 } }) {
  const context = await browser.newContext({ viewport, colorScheme });
  const requests = await instrument(context);
  if (cookies.length) await context.addCookies(cookies);
  await context.addInitScript(
    `(function (s) { if (sessionStorage.getItem('__seeded')) return; sessionStorage.setItem('__seeded', '1');
      for (var k in s) localStorage.setItem(k, s[k]); })(${JSON.stringify(storage)});`,
  );
  const page = await context.newPage();
  return { page, context, requests, origin, close: () => context.close() };
}

/** Waits until the start-up check screen has handed over. */
export async function waitPastStartup(page, timeout = 30000) {
  await page.waitForSelector('[data-testid="startup-screen"]', { state: 'detached', timeout });
}

/** Polls a condition until it holds. */
export async function until(fn, { timeout = 10000, interval = 50, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${message}`);
}

// Browser test harness: serves the built page, runs a backend (mock or real) and drives Debian's Chromium.
//
// Environment:
//   TESSARYN_UI_DIST        built page (default: ../dist)
//   TESSARYN_UI_ARTIFACTS   folder for screenshots (default: a temporary folder)
//   TESSARYN_UI_TEST_BACKEND  path of a real backend program; when set, tests that need a scripted
//                             backend are skipped and the others run against the real one.
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, request, startBackendProcess } from '../tools/backend-process.mjs';
import { startMockBackend } from './mock-backend.mjs';

export { freePort };

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(process.env.TESSARYN_UI_DIST || join(here, '..', 'dist'));
export const REAL_BACKEND = process.env.TESSARYN_UI_TEST_BACKEND || '';
export const DESKTOP_HOST = 'tessaryn.localhost';

export function artifactsDir() {
  const dir = process.env.TESSARYN_UI_ARTIFACTS || join(tmpdir(), 'tessaryn-ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Saves a screenshot of `page` as <artifacts>/<name>.png once its fonts are in and `settleMs` has
 * passed (for transitions), and checks that a real picture was written. */
export async function screenshot(page, name, { settleMs = 0 } = {}) {
  await page.evaluate(() => document.fonts.ready);
  if (settleMs > 0) await page.waitForTimeout(settleMs); // fixed sleep: a picture after a transition, not a check
  const file = join(artifactsDir(), `${name}.png`);
  await page.screenshot({ path: file });
  if (!existsSync(file) || statSync(file).size <= 10000) throw new Error(`${file} was not written`);
  return file;
}

/** Waits until every finite animation and colour transition of the page has ended. */
export const settled = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity));

/** A screenshot in the dark theme (<name>) and one in the light theme (<name>-light); the page is left dark. */
export async function screenshotsDarkAndLight(page, name) {
  await settled(page);
  await screenshot(page, name);
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await settled(page);
  await screenshot(page, `${name}-light`);
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await settled(page);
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
/** The static server of the built page that every page of this process is served from. */
export function sharedStaticServer() {
  if (!shared) shared = startStaticServer();
  return shared;
}

/** The origin of the pages `openDesktopPage` opens. */
export async function desktopOrigin() {
  return `http://${DESKTOP_HOST}:${(await sharedStaticServer()).port}`;
}

/**
 * One request on a connection of its own, closed after the answer: an idle kept-alive connection
 * from the test would hold the backend's shutdown until its keep-alive time runs out.
 * Resolves to {status, body} with the body parsed as JSON when it is JSON.
 */
export async function httpJson(method, url, payload) {
  const data = payload === undefined ? null : Buffer.from(JSON.stringify(payload));
  const headers = data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {};
  const { status, text } = await request(method, url, { headers, body: data });
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status, body };
}

/**
 * Starts the real backend program on a free port with all of its state in a temporary folder.
 * `env` adds to (or overrides) the program's environment; `config` edits the copy of the build's
 * config.yaml the program reads (a function from its text to the new text). `port` and `home` of an
 * earlier start restart that backend with its state (see startBackendProcess).
 */
export async function startRealBackend({ program = REAL_BACKEND, env = {}, config, port, home } = {}) {
  if (!program) throw new Error('no backend program given (TESSARYN_UI_TEST_BACKEND)');
  const backend = await startBackendProcess(program, { env, config, port, home, prefix: 'tessaryn-ui-backend-', healthTimeoutMs: 20000 });
  return {
    real: true,
    url: backend.url,
    port: backend.port,
    home: backend.home,
    pid: backend.pid,
    exited: backend.exited,
    requests: null,
    state: null,
    stderr: backend.stderr,
    close: backend.stop,
  };
}

/** A scripted mock backend, or the real program when TESSARYN_UI_TEST_BACKEND is set. */
export async function startBackend(options = {}) {
  // The stand-in desktop window is served from its own port: name it as the UI's address so the
  // backend lets it in, as it lets in the real window's tessaryn://localhost.
  if (REAL_BACKEND) return startRealBackend({ env: { APP_PUBLIC_URL: await desktopOrigin() } });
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

export async function launchBrowser({ extraArgs = [] } = {}) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...extraArgs], headless: true });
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
export async function openDesktopPage(browser, { backendPort, bridge = true, storage = {}, colorScheme = 'dark', viewport = { width: 1440, height: 900 }, timezoneId }) {
  // The page comes from a loopback server under the shell's host name (Chromium resolves *.localhost
  // to loopback), so it may reach the backend on 127.0.0.1 as the desktop window does.
  const origin = await desktopOrigin();
  const context = boundContext(await browser.newContext({ viewport, colorScheme, ...(timezoneId ? { timezoneId } : {}) }));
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
export async function openBrowserPage(browser, { origin, storage = {}, cookies = [], colorScheme = 'dark', viewport = { width: 1440, height: 900 }, timezoneId }) {
  const context = boundContext(await browser.newContext({ viewport, colorScheme, ...(timezoneId ? { timezoneId } : {}) }));
  const requests = await instrument(context);
  if (cookies.length) await context.addCookies(cookies);
  await context.addInitScript(
    `(function (s) { if (sessionStorage.getItem('__seeded')) return; sessionStorage.setItem('__seeded', '1');
      for (var k in s) localStorage.setItem(k, s[k]); })(${JSON.stringify(storage)});`,
  );
  const page = await context.newPage();
  return { page, context, requests, origin, close: () => context.close() };
}

/**
 * Bounds that only end a hung test: a busy machine (the whole suite at once) may take many times the
 * usual time for a page load or a backend answer, and a passing test never waits for them.
 */
export const HANG_BOUND_MS = 90000;
export const ACTION_BOUND_MS = 60000;

/** Gives a browser context the hang bounds for its actions and navigations. */
function boundContext(context) {
  context.setDefaultTimeout(ACTION_BOUND_MS);
  context.setDefaultNavigationTimeout(HANG_BOUND_MS);
  return context;
}

/** Waits until the start-up check screen has handed over. */
export async function waitPastStartup(page, timeout = HANG_BOUND_MS) {
  await page.waitForSelector('[data-testid="startup-screen"]', { state: 'detached', timeout });
}

/** Polls a condition until it holds. */
export async function until(fn, { timeout = 30000, interval = 50, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${message}`);
}

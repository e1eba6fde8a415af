// The web UI in an ordinary browser tab, as a newcomer runs it: the page's development server
// (`make ui`, on http://localhost:3000/) against a backend started as `make run` starts it (the
// shipped configuration, local mode). The page reaches the dashboard with data; with a backend
// address chosen in the page, that address is the only one asked, and a backend stopped mid-session
// shows Offline and says it cannot be reached, although the default address still answers.
//
// Needs TESSARYN_UI_TEST_BACKEND (the built tessaryn-backend); without it every test here skips.
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { createServer as createViteServer } from 'vite';
import { HANG_BOUND_MS, REAL_BACKEND, freePort, httpJson, launchBrowser, openBrowserPage, screenshot, startRealBackend, until, waitPastStartup } from './harness.mjs';

const skip = REAL_BACKEND ? false : 'TESSARYN_UI_TEST_BACKEND is not set';
const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), '..');
/** The page's development address, which the backend's default configuration admits in local mode. */
const DEV_ORIGIN = 'http://localhost:3000';
const PROJECT = { id: 'p-shop', name: 'Shop demo', slug: 'shop-demo', status: 'active' };

let browser;
let made; // the `make run` backend: the page's build-time address
let vite;
let devUrl;

before(async () => {
  if (skip) return;
  // The page's address is answered by the test's routing rather than by a socket on port 3000, so
  // Chromium cannot tell that the page itself is on loopback (as `make ui`'s page is) and would
  // refuse its calls to the loopback backend as coming from a public page.
  browser = await launchBrowser({ extraArgs: ['--disable-features=LocalNetworkAccessChecks'] });
  made = await startRealBackend();
  const seeded = await httpJson('POST', `${made.url}/api/mcp/projects`, { projects: [PROJECT] });
  assert.equal(seeded.status, 200, JSON.stringify(seeded.body));
  // `make ui` points the page at the `make run` backend by name, as a newcomer's browser reaches it.
  process.env.VITE_TESSARYN_BACKEND_URL = `http://localhost:${made.port}`;
  const port = await freePort();
  vite = await createViteServer({
    root: UI_DIR,
    configFile: join(UI_DIR, 'vite.config.ts'),
    logLevel: 'error',
    // No hot-reload socket: the page's address is served through the browser's routing below.
    server: { host: '127.0.0.1', port, strictPort: true, ws: false },
  });
  await vite.listen();
  devUrl = `http://127.0.0.1:${port}`;
});
after(async () => {
  await browser?.close();
  await vite?.close();
  await made?.close();
});

/** A tab on the development address: its own files come from the development server on a free port. */
async function openDevPage(storage = {}) {
  const tab = await openBrowserPage(browser, { origin: DEV_ORIGIN, storage });
  const failures = [];
  await tab.context.route((url) => url.origin === DEV_ORIGIN, async (route) => {
    const url = new URL(route.request().url());
    // A first transform on a busy machine can take longer than route.fetch's own 30 s default; a
    // fetch that throws would leave the request unanswered and the page's load waiting for ever.
    try {
      const response = await route.fetch({ url: `${devUrl}${url.pathname}${url.search}`, timeout: 3 * HANG_BOUND_MS });
      await route.fulfill({ response });
    } catch (error) {
      failures.push(`development server: ${url.pathname}: ${error.message}`);
      await route.abort('failed').catch(() => {});
    }
  });
  tab.context.on('requestfailed', (r) => failures.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
  if (process.env.DEBUG_BROWSER_PATH) {
    tab.page.on('console', (m) => console.log('console:', m.text()));
    tab.context.on('requestfailed', (r) => console.log('failed:', r.url(), r.failure()?.errorText));
    tab.context.on('response', (r) => console.log('answer:', r.status(), r.url()));
  }
  return { ...tab, failures };
}

/** Opens a development address; when the page does not load, the error names what failed on the way. */
async function gotoDev(tab, path) {
  try {
    await tab.page.goto(`${DEV_ORIGIN}${path}`, { timeout: 3 * HANG_BOUND_MS });
  } catch (error) {
    throw new Error(`${error.message}\nfailed requests:\n${tab.failures.join('\n') || '(none)'}`);
  }
}

describe('the development page against a make-run backend', { skip }, () => {
  test('reaches the dashboard with the backend data, no request refused', async () => {
    const tab = await openDevPage();
    try {
      // The development server transforms the page's modules on first request: slow on a busy machine.
      await gotoDev(tab, '/');
      await waitPastStartup(tab.page, 3 * HANG_BOUND_MS);
      await tab.page.waitForSelector('[data-testid="dashboard"]');
      await tab.page.waitForSelector('[aria-label="Tessaryn backend connected"]');
      await until(async () => (await tab.page.locator('[data-testid="active-projects"]').innerText()).trim() === '1', {
        timeout: HANG_BOUND_MS,
        message: 'the seeded project on the dashboard',
      });
      await screenshot(tab.page, 'dev-page-dashboard');
      const backendFailures = tab.failures.filter((f) => f.includes(`:${made.port}/`));
      assert.deepEqual(backendFailures, []);
    } finally {
      await tab.close();
    }
  });

  test('a chosen backend is the only one asked; stopped, it shows Offline and says so', async () => {
    const chosen = await startRealBackend();
    const chosenUrl = `http://127.0.0.1:${chosen.port}`;
    let stopped = false;
    try {
      await httpJson('POST', `${chosen.url}/api/mcp/projects`, { projects: [PROJECT] });
      const tab = await openDevPage({ tessaryn_backend_url: chosenUrl });
      try {
        await gotoDev(tab, `/projects/${PROJECT.slug}`);
        await waitPastStartup(tab.page, 3 * HANG_BOUND_MS);
        await tab.page.waitForSelector('[aria-label="Tessaryn backend connected"]');

        const asked = [];
        tab.context.on('request', (r) => {
          const url = r.url();
          if (!url.startsWith(DEV_ORIGIN)) asked.push(url);
        });
        await chosen.close();
        stopped = true;
        // Within one poll (15 s, and a confirming probe a moment later); the bound only stops a hung test.
        await tab.page.waitForSelector('[aria-label="Tessaryn backend offline"]', { timeout: 60000 });
        const notice = await tab.page.locator('[data-testid="backend-unreachable"]').innerText();
        assert.match(notice, /cannot be reached at/);
        assert.ok(notice.includes(chosenUrl), notice);
        // Whether the project page still shows the project it had or has lost it with its list, it
        // never claims that there is none.
        assert.equal(await tab.page.locator('text=Project not found').count(), 0);
        await screenshot(tab.page, 'dev-page-backend-stopped');

        assert.ok(asked.length > 0, 'the page kept asking');
        const elsewhere = asked.filter((u) => !u.startsWith(chosenUrl));
        assert.deepEqual(elsewhere, [], 'only the chosen address is asked');
        // The choice stays.
        assert.equal(await tab.page.evaluate(() => localStorage.getItem('tessaryn_backend_url')), chosenUrl);
      } finally {
        await tab.close();
      }
    } finally {
      if (!stopped) await chosen.close();
    }
  });
});

// The built page against the real backend program: start-up hand-over in local mode, and the
// sign-in gate of a self-hosted instance with a real account.
//
// Needs TESSARYN_UI_TEST_BACKEND (the built tessaryn-backend); without it every test here skips.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  REAL_BACKEND,
  desktopOrigin,
  httpJson,
  launchBrowser,
  openBrowserPage,
  openDesktopPage,
  sharedStaticServer,
  startRealBackend,
  waitPastStartup,
} from './harness.mjs';

const skip = REAL_BACKEND ? false : 'TESSARYN_UI_TEST_BACKEND is not set';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/**
 * Everything that went wrong between the page and the backend: requests the browser dropped
 * (refused origin, unreachable port) and answers the backend refused outright.
 */
function watchBackendTraffic(context, backendUrl) {
  const problems = [];
  context.on('requestfailed', (r) => {
    // Requests cut short by leaving the page are not failures.
    const error = r.failure()?.errorText ?? '';
    if (r.url().startsWith(backendUrl) && error !== 'net::ERR_ABORTED') problems.push(`${r.method()} ${r.url()}: ${error}`);
  });
  context.on('response', (r) => {
    if (r.url().startsWith(backendUrl) && (r.status() === 400 || r.status() === 403)) problems.push(`${r.request().method()} ${r.url()}: ${r.status()}`);
  });
  return problems;
}

async function getJson(url) {
  const res = await httpJson('GET', url);
  assert.equal(res.status, 200, `${url} answered ${res.status}`);
  return res.body;
}

/** Binds a self-hosted backend to loopback only (it listens on every address by default). */
function loopbackServer(yaml) {
  const host = '  host: "127.0.0.1"\n';
  return /^server:[ \t]*\n/m.test(yaml) ? yaml.replace(/^server:[ \t]*\n/m, (m) => m + host) : `${yaml}\nserver:\n${host}`;
}

describe('local mode without accounts', { skip }, () => {
  test('the desktop page passes the start-up check straight to the dashboard', async () => {
    const origin = await desktopOrigin();
    // The stand-in desktop window's origin is named as the UI's public address, as the
    // shell's own tessaryn://localhost is allowed by default.
    const backend = await startRealBackend({ env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: origin } });
    try {
      const mode = await getJson(`${backend.url}/api/app/mode`);
      assert.equal(mode.mode, 'local');
      assert.equal(mode.auth_required, false);

      const win = await openDesktopPage(browser, { backendPort: backend.port });
      const problems = watchBackendTraffic(win.context, backend.url);
      try {
        await win.page.goto(`${origin}/`);
        await win.page.waitForSelector('[data-testid="startup-screen"]');
        await win.page.waitForSelector('[data-testid="startup-row-backend"] >> text=Ready', { timeout: 15000 });
        await waitPastStartup(win.page);
        await win.page.waitForSelector('[data-testid="sidebar"]');
        await win.page.waitForSelector('.pallox-dashboard-heading');
        assert.equal(new URL(win.page.url()).pathname, '/');
        assert.equal(await win.page.locator('text=Sign in to continue').count(), 0);
        assert.equal(await win.page.evaluate(() => document.documentElement.getAttribute('data-tessaryn-instance')), 'local');
        await win.page.waitForSelector('[data-testid="backend-chip"] >> text=Connected');
        const asked = win.requests.filter((r) => r.url.startsWith(backend.url)).map((r) => new URL(r.url).pathname);
        for (const path of ['/health', '/api/app/mode']) assert.ok(asked.includes(path), `the page asked ${path}: ${asked}`);
        assert.ok(!asked.includes('/auth/profile'), 'no profile lookup when sign-in is not required');
        assert.deepEqual(problems, []);
      } finally {
        await win.close();
      }
    } finally {
      await backend.close();
    }
  });
});

describe('self-hosted instance with an account', { skip }, () => {
  const EMAIL = 'ada@example.com';
  const PASSWORD = 'correct horse battery';
  let backend;
  let pageOrigin;
  let tab;
  let problems;

  before(async () => {
    // The page comes from a static server on its own port, the way a deployment serves its UI
    // apart from the API; that origin is the instance's public address.
    pageOrigin = (await sharedStaticServer()).url;
    backend = await startRealBackend({ env: { TESSARYN_MODE: 'self-host', APP_PUBLIC_URL: pageOrigin }, config: loopbackServer });
    const { status, body } = await httpJson('POST', `${backend.url}/auth/signup`, { email: EMAIL, password: PASSWORD, name: 'Ada' });
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(body.success, true, JSON.stringify(body));
    const mode = await getJson(`${backend.url}/api/app/mode`);
    assert.deepEqual([mode.mode, mode.auth_required, mode.can_revert_to_local], ['self-host', true, false]);

    tab = await openBrowserPage(browser, { origin: pageOrigin, storage: { tessaryn_backend_url: backend.url } });
    problems = watchBackendTraffic(tab.context, backend.url);
  });
  after(async () => {
    await tab?.close();
    await backend?.close();
  });

  const loginCalls = () => tab.requests.filter((r) => r.url === `${backend.url}/auth/login`);
  const alertText = () => tab.page.textContent('[role="alert"]');

  test('an address inside the application leads to the sign-in screen', async () => {
    await tab.page.goto(`${pageOrigin}/settings`);
    await waitPastStartup(tab.page);
    await tab.page.waitForSelector('text=Sign in to continue');
    assert.equal(new URL(tab.page.url()).pathname, '/');
    assert.equal(await tab.page.evaluate(() => document.documentElement.getAttribute('data-tessaryn-instance')), 'server');
    assert.equal(await tab.page.locator('text=Switch back to local mode').count(), 0);
    assert.equal(await tab.page.locator('[data-testid="sidebar"]').count(), 0);
  });

  test('blank fields are refused without a request', async () => {
    for (const [identifier, password] of [['   ', PASSWORD], [EMAIL, '']]) {
      await tab.page.fill('#signin-identifier', identifier);
      await tab.page.fill('#signin-password', password);
      await tab.page.click('button[type="submit"]');
      assert.equal(await alertText(), 'Email or username and password are required.');
    }
    assert.equal(loginCalls().length, 0);
  });

  test('a wrong password shows the backend refusal', async () => {
    await tab.page.fill('#signin-identifier', ` ${EMAIL} `);
    await tab.page.fill('#signin-password', 'not the password');
    await tab.page.click('button[type="submit"]');
    await tab.page.waitForSelector('[role="alert"] >> text=Invalid credentials');
    assert.equal(await alertText(), 'Invalid credentials');
    assert.equal(loginCalls().length, 1);
    assert.equal(await tab.page.locator('[data-testid="sidebar"]').count(), 0);
  });

  test('the right password enters the application, and a reload stays signed in', async () => {
    await tab.page.fill('#signin-identifier', EMAIL);
    await tab.page.fill('#signin-password', PASSWORD);
    await tab.page.click('button[type="submit"]');
    await tab.page.waitForSelector('[data-testid="sidebar"]');
    assert.equal(new URL(tab.page.url()).pathname, '/');
    // The backend is on another origin: the page keeps the token it was given.
    assert.ok(await tab.page.evaluate(() => localStorage.getItem('tessaryn_access_token')), 'token stored');

    await tab.page.goto(`${pageOrigin}/settings`);
    await waitPastStartup(tab.page);
    await tab.page.waitForSelector('[data-testid="sidebar"]');
    assert.equal(new URL(tab.page.url()).pathname, '/settings');
    assert.equal(await tab.page.locator('text=Sign in to continue').count(), 0);
    // Only the wrong password was refused; nothing was dropped by the browser.
    assert.deepEqual(problems, []);
  });
});

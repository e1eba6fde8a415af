// Which calls carry the sign-in token and which carry cookies, in an ordinary browser tab.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, needsMock, openBrowserPage, startBackend, startStaticServer, until, waitPastStartup } from './harness.mjs';

let browser;
let site;
before(async () => {
  browser = await launchBrowser();
  site = await startStaticServer();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

function sessionCookie(backend) {
  return [{ name: 'tessaryn_session', value: 'session-cookie-1', url: backend.url, sameSite: 'Lax' }];
}

test('in local mode, deploy routes on another origin get neither token nor cookie', async (t) => {
  const backend = await startBackend();
  if (needsMock(t, backend)) return backend.close();
  const tab = await openBrowserPage(browser, {
    origin: site.url,
    storage: { tessaryn_backend_url: backend.url, tessaryn_access_token: 'stored-token' },
    cookies: sessionCookie(backend),
  });
  try {
    await tab.page.goto(`${site.url}/`);
    await waitPastStartup(tab.page);
    await until(() => backend.requests.some((r) => r.path === '/api/deploy/active'), { message: 'active-deploy poll' });
    const deployCalls = backend.requests.filter((r) => r.path.startsWith('/api/deploy/'));
    assert.ok(deployCalls.length > 0);
    for (const r of deployCalls) {
      assert.equal(r.authorization, null, `${r.path} carried a token`);
      assert.equal(r.cookie, null, `${r.path} carried a cookie`);
    }
    // The same page does send both where the rules say so: the system routes get the token.
    await until(() => backend.requests.some((r) => r.path === '/api/system/update/check'), { message: 'update check' });
    assert.equal(backend.requests.find((r) => r.path === '/api/system/update/check').authorization, 'Bearer stored-token');
  } finally {
    await tab.close();
    await backend.close();
  }
});

test('in self-host mode every call sends cookies; the token goes only to sign-in routes', async (t) => {
  const backend = await startBackend({ mode: { mode: 'self-host', auth_required: true } });
  if (needsMock(t, backend)) return backend.close();
  const tab = await openBrowserPage(browser, {
    origin: site.url,
    storage: { tessaryn_backend_url: backend.url },
    cookies: sessionCookie(backend),
  });
  try {
    await tab.page.goto(`${site.url}/`);
    await waitPastStartup(tab.page);
    await tab.page.waitForSelector('[data-testid="sidebar"]');
    await until(() => backend.requests.some((r) => r.path === '/api/deploy/active'), { message: 'active-deploy poll' });
    const profile = backend.requests.find((r) => r.path === '/auth/profile');
    assert.match(profile.cookie, /tessaryn_session=session-cookie-1/);
    // Signed in by cookie on another origin: the renewed token is kept for later calls.
    assert.equal(await tab.page.evaluate(() => localStorage.getItem('tessaryn_access_token')), 'tok-renewed');
    const active = backend.requests.find((r) => r.path === '/api/deploy/active');
    assert.match(active.cookie, /tessaryn_session/);
    assert.equal(active.authorization, null);
  } finally {
    await tab.close();
    await backend.close();
  }
});

test('a page served by the backend itself sends no token and sends cookies everywhere', async (t) => {
  const backend = await startBackend({ serveDist: true });
  if (needsMock(t, backend)) return backend.close();
  const tab = await openBrowserPage(browser, {
    origin: backend.url,
    storage: { tessaryn_backend_url: backend.url, tessaryn_access_token: 'stored-token' },
    cookies: sessionCookie(backend),
  });
  try {
    await tab.page.goto(`${backend.url}/projects`);
    await waitPastStartup(tab.page);
    await until(() => backend.requests.some((r) => r.path === '/api/deploy/active'), { message: 'active-deploy poll' });
    const api = backend.requests.filter((r) => r.path.startsWith('/api/') || r.path.startsWith('/auth'));
    assert.ok(api.length > 3);
    for (const r of api) {
      assert.equal(r.authorization, null, `${r.path} carried a token`);
      assert.match(r.cookie ?? '', /tessaryn_session/, `${r.path} carried no cookie`);
    }
  } finally {
    await tab.close();
    await backend.close();
  }
});

test('a stored ftp override is deleted and never used', async (t) => {
  const backend = await startBackend({ serveDist: true });
  if (needsMock(t, backend)) return backend.close();
  const tab = await openBrowserPage(browser, { origin: backend.url, storage: { tessaryn_backend_url: 'ftp://files.example/' } });
  try {
    await tab.page.goto(`${backend.url}/`);
    await until(async () => (await tab.page.evaluate(() => localStorage.getItem('tessaryn_backend_url'))) === null, { message: 'override removed' });
    assert.ok(!tab.requests.some((r) => r.url.startsWith('ftp:')));
  } finally {
    await tab.close();
    await backend.close();
  }
});

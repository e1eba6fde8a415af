// Sign-in gate and sign-in screen against a self-hosted instance.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, needsMock, openDesktopPage, startBackend, waitPastStartup } from './harness.mjs';

const SELF_HOST = { mode: 'self-host', has_users: true, auth_required: true, can_revert_to_local: false };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function signInPage(t, options = {}) {
  const backend = await startBackend({ mode: SELF_HOST, ...options });
  if (needsMock(t, backend)) {
    await backend.close();
    return null;
  }
  const win = await openDesktopPage(browser, { backendPort: backend.port, storage: options.storage ?? {} });
  await win.page.goto(`${win.origin}${options.path ?? '/'}`);
  await waitPastStartup(win.page);
  await win.page.waitForSelector('text=Sign in to continue');
  return { backend, win };
}

const loginCalls = (backend) => backend.requests.filter((r) => r.path === '/auth/login');

test('blank fields are refused without a request', async (t) => {
  const s = await signInPage(t);
  if (!s) return;
  try {
    await s.win.page.fill('#signin-identifier', '   ');
    await s.win.page.click('button[type="submit"]');
    assert.equal(await s.win.page.textContent('[role="alert"]'), 'Email or username and password are required.');
    await s.win.page.fill('#signin-identifier', 'admin@example.com');
    await s.win.page.click('button[type="submit"]');
    assert.equal(await s.win.page.textContent('[role="alert"]'), 'Email or username and password are required.');
    assert.equal(loginCalls(s.backend).length, 0);
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('a wrong password shows the backend text, and the sign-in call carries no stored token', async (t) => {
  const s = await signInPage(t, { storage: { tessaryn_access_token: 'stale-token' } });
  if (!s) return;
  try {
    await s.win.page.fill('#signin-identifier', '  admin@example.com ');
    await s.win.page.fill('#signin-password', 'wrong');
    await s.win.page.click('button[type="submit"]');
    await s.win.page.waitForSelector('[role="alert"]');
    assert.equal(await s.win.page.textContent('[role="alert"]'), 'Invalid credentials');
    const [call] = loginCalls(s.backend);
    assert.equal(call.authorization, null);
    assert.deepEqual(call.body, { identifier: 'admin@example.com', password: 'wrong' });
    // The profile lookup at start did carry the stored token (another origin, an /auth route).
    const profile = s.backend.requests.find((r) => r.path === '/auth/profile');
    assert.equal(profile.authorization, 'Bearer stale-token');
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('a right password opens the application and stores the token', async (t) => {
  const s = await signInPage(t);
  if (!s) return;
  try {
    await s.win.page.fill('#signin-identifier', 'admin@example.com');
    await s.win.page.fill('#signin-password', 'correct horse');
    await s.win.page.click('button[type="submit"]');
    await s.win.page.waitForSelector('[data-testid="sidebar"]');
    assert.equal(await s.win.page.evaluate(() => localStorage.getItem('tessaryn_access_token')), 'tok-1');
    assert.equal(await s.win.page.evaluate(() => document.documentElement.getAttribute('data-tessaryn-instance')), 'server');
    await s.win.page.waitForSelector('text=Users');
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('an address inside the application leads to the sign-in screen before sign-in', async (t) => {
  const s = await signInPage(t, { path: '/settings' });
  if (!s) return;
  try {
    assert.equal(new URL(s.win.page.url()).pathname, '/');
    await s.win.page.click('text=New server? Create the first account');
    await s.win.page.waitForSelector('text=Create your account');
    await s.win.page.fill('#signup-email', 'x@example.com');
    await s.win.page.fill('#signup-password', 'a');
    await s.win.page.click('button[type="submit"]');
    assert.equal(await s.win.page.textContent('[role="alert"]'), 'Password must be at least 6 characters.');
    assert.equal(s.backend.requests.filter((r) => r.path === '/auth/signup').length, 0);
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

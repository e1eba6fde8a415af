// Application shell in the desktop window: project routes, the bubble commands and where requests go.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, needsMock, openDesktopPage, startBackend, until, waitPastStartup } from './harness.mjs';

const PROJECTS = [
  { id: 'p1', slug: 'myapp', name: 'My App', domain: 'myapp.example.com' },
  { id: 'p2', slug: 'shop', name: 'Shop', domain: 'shop.example.com' },
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openApp(t, path, options = {}) {
  const backend = await startBackend({ projects: PROJECTS, ...options });
  if (needsMock(t, backend)) {
    await backend.close();
    return null;
  }
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  await win.page.goto(`${win.origin}${path}`);
  await waitPastStartup(win.page);
  await win.page.waitForSelector('[data-testid="sidebar"]');
  return { backend, win };
}

test('a project address selects the project whose slug matches, ignoring case', async (t) => {
  const s = await openApp(t, '/projects/MyApp/overview');
  if (!s) return;
  try {
    await s.win.page.waitForSelector('nav[aria-label="Breadcrumb"] >> text=My App');
    await s.win.page.waitForSelector('[data-testid="sidebar"] >> text=Release Notes');
    await until(() => s.backend.requests.some((r) => r.path === '/api/deploy/history' && r.query.includes('app_project_id=p1')), { message: 'history warm-up' });
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('an unknown slug shows "Project not found" with a way back', async (t) => {
  const s = await openApp(t, '/projects/nope/deploy');
  if (!s) return;
  try {
    await s.win.page.waitForSelector('text=Project not found');
    await s.win.page.click('text=Back to Projects');
    await until(async () => new URL(s.win.page.url()).pathname === '/projects', { message: 'navigation to /projects' });
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('the development address is replaced by the scripts address', async (t) => {
  const s = await openApp(t, '/projects/shop/development');
  if (!s) return;
  try {
    await until(async () => new URL(s.win.page.url()).pathname === '/projects/shop/scripts', { message: 'redirect' });
    await s.win.page.goBack();
    assert.notEqual(new URL(s.win.page.url()).pathname, '/projects/shop/development');
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('an active deploy asks the shell for the bubble once, and to hide it once when it ends', async (t) => {
  const s = await openApp(t, '/');
  if (!s) return;
  try {
    const polls = () => s.backend.requests.filter((r) => r.path === '/api/deploy/active').length;
    s.backend.state.active = { status: 'ok', active: true, job_id: 'j1', status_: 'deploying', progress: 40 };
    await until(async () => (await s.win.bridgeCalls()).includes('show_deploy_bubble'), { message: 'show' });
    const seen = polls();
    await until(() => polls() >= seen + 3, { message: 'more polls', timeout: 8000 });
    s.backend.state.active = { status: 'ok', active: false };
    await until(async () => (await s.win.bridgeCalls()).includes('hide_deploy_bubble'), { message: 'hide' });
    const after = polls();
    await until(() => polls() >= after + 2, { message: 'polls after the end', timeout: 6000 });
    const calls = await s.win.bridgeCalls();
    assert.deepEqual(calls.filter((c) => c.endsWith('deploy_bubble')), ['show_deploy_bubble', 'hide_deploy_bubble']);
  } finally {
    await s.win.close();
    await s.backend.close();
  }
});

test('the page asks nothing of any host but its own and the backend', async (t) => {
  const backend = await startBackend({ projects: PROJECTS });
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  try {
    await win.page.goto(`${win.origin}/`);
    await waitPastStartup(win.page);
    await win.page.waitForSelector('[data-testid="sidebar"]');
    await win.page.waitForLoadState('networkidle');
    const foreign = win.requests.filter((r) => !r.url.startsWith(win.origin) && !r.url.startsWith(backend.url) && !r.url.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.ok(win.requests.some((r) => r.url.startsWith(`${win.origin}/assets/`) && r.url.endsWith('.woff2')), 'fonts come with the page');
  } finally {
    await win.close();
    await backend.close();
  }
});

test('a backend that dies shows Offline within one poll, even with another backend on the default address', async () => {
  const backend = await startBackend({ projects: PROJECTS });
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  let closed = false;
  try {
    // Some other backend answers on the default addresses; the window must not take it for its own.
    const other = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"healthy","version":"0.0.1"}' });
    await win.page.route('http://localhost:8000/**', other);
    await win.page.route('http://127.0.0.1:8000/**', other);
    await win.page.goto(`${win.origin}/`);
    await waitPastStartup(win.page);
    await win.page.waitForSelector('[data-testid="backend-chip"] >> text=Connected');
    await backend.close();
    closed = true;
    // One reachability interval (15 s) and the probe that confirms the failure, with some slack.
    await win.page.waitForSelector('[data-testid="backend-chip"] >> text=Offline', { timeout: 20000 });
    assert.equal(win.requests.filter((r) => r.url.includes(':8000/')).length, 0, 'the default address was asked');
  } finally {
    await win.close();
    if (!closed) await backend.close();
  }
});

test('an unreachable backend shows Offline and the offline panel', async (t) => {
  const backend = await startBackend();
  if (needsMock(t, backend)) return backend.close();
  const port = backend.port;
  await backend.close();
  const win = await openDesktopPage(browser, { backendPort: port });
  try {
    await win.page.goto(`${win.origin}/`);
    await win.page.waitForSelector('[data-testid="startup-row-backend"] >> text=Starting…');
    await win.page.waitForSelector('[data-testid="sidebar"]', { timeout: 60000 });
    assert.equal(await win.page.textContent('[data-testid="backend-chip"]'), 'Offline');
    await win.page.click('[data-testid="backend-chip"]');
    await win.page.waitForSelector('[data-testid="offline-panel"] >> text=Backend Offline');
  } finally {
    await win.close();
  }
});

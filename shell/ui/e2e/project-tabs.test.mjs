// The dashboard, the project overview, info, scripts and tasks tabs and the profile menu: stored state
// read back from the real backend, mock answers for failures and for routes the backend lacks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, openBrowserPage, sharedStaticServer, startRealBackend, until, waitPastStartup } from './harness.mjs';
import { startMockBackend } from './mock-backend.mjs';
import {
  BACKEND_PROGRAM, TIME_ZONE, focusedIs, openApp, pictureInfo, pngFile, profiles, registry, seedHistory, seedProjects, startRegistryBackend, tabTo,
} from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CONNECTION = { id: 'c1', name: 'prod-1', host: '203.0.113.10', port: 22, username: 'deploy', provider: 'hetzner', hasPassword: true };
const SHOP = { id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: '/srv/apps/shop', status: 'active', port: 8040, gitEnabled: false };

describe('dashboard', () => {
  test('a quick link, the picture and a deploy date are stored and shown as they should be (real backend)', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    seedHistory(backend, [{ job_id: 'job-1', status: 'completed', namespace: 'atlas', host: '203.0.113.10', finished_at: '2025-03-07T23:30:00' }]);
    const app = await openApp(browser, backend, '/');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="recent-deployments"]');
      assert.equal(await page.textContent('[data-testid="deploy-date"]'), '3/8/2025', `read in ${TIME_ZONE}`);
      assert.equal(await page.textContent('[data-testid="deploys-count"]'), '1');

      await page.getByRole('button', { name: 'Add your first link' }).click();
      await page.fill('input[placeholder="e.g. Production API"]', 'Site');
      await page.fill('input[placeholder="https://..."]', 'example.com');
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.waitForSelector('[data-testid="quick-links"] a[href="https://example.com"]');
      await until(async () => (await profiles(backend)).quick_links?.length === 1, { message: 'the stored link' });
      const [link] = (await profiles(backend)).quick_links;
      assert.equal(link.url, 'https://example.com');
      assert.equal(link.label, 'Site');

      await page.setInputFiles('[data-testid="dash-picture-input"]', await pngFile(page, 1800, 1200));
      await until(async () => (await httpJson('GET', `${backend.url}/api/deploy/profiles/dash-image`)).body.dash_image, { message: 'the stored picture' });
      const stored = (await httpJson('GET', `${backend.url}/api/deploy/profiles/dash-image`)).body.dash_image;
      assert.deepEqual(await pictureInfo(page, stored), { width: 900, height: 600, type: 'image/jpeg' });
      assert.equal(await page.getAttribute('[data-testid="dash-picture"]', 'src'), stored);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a failed history read shows "Backend unavailable"; a failed picture store shows "Not saved"', async () => {
    const backend = await startMockBackend({
      routes: {
        'GET /api/deploy/history': () => [500, { detail: 'History store unreadable' }],
        'PATCH /api/deploy/profiles': () => [413, { detail: 'Request body too large' }],
        'GET /api/activity/summary': () => [200, { status: 'ok', items: [
          { id: 'deploy-1', type: 'deploy', label: 'Deploying Project Shop', status: 'running', detail: 'Building', progress: 140, href: '//evil.example.com/x', updatedAt: '2025-03-07T14:07:00+00:00' },
          { id: 'backup-1', type: 'backup', label: 'Nightly backup', status: 'completed', detail: 'Done', href: '/servers', updatedAt: '2025-03-07T14:05:00+00:00' },
        ] }],
      },
    });
    const app = await openApp(browser, backend, '/');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="deploys-count"] >> text=Backend unavailable');
      assert.equal(await page.getAttribute('[data-testid="deploys-count"]', 'title'), 'History store unreadable');
      assert.equal(await page.locator('[data-testid="recent-deployments"]').count(), 0);

      await page.waitForSelector('[data-testid="activity-list"] >> text=140%');
      assert.equal(await page.getAttribute('[role="progressbar"]', 'aria-valuenow'), '100');
      assert.ok((await page.textContent('[data-testid="activity-list"]')).includes('3:07 PM'), 'the time in UTC+1');
      // Clicks are handled in order: once the second item's navigation has happened, the first one's
      // would have too, and it would be one more history entry.
      const entries = await page.evaluate(() => history.length);
      await page.click('[data-testid="activity-list"] li:nth-child(1) button');
      await page.click('[data-testid="activity-list"] li:nth-child(2) button');
      await page.waitForURL((url) => url.pathname === '/servers');
      assert.equal(await page.evaluate(() => history.length), entries + 1, 'an href starting "//" does not navigate');
      await page.goBack();
      await page.waitForSelector('[data-testid="dash-picture-input"]', { state: 'attached' });

      await page.setInputFiles('[data-testid="dash-picture-input"]', await pngFile(page, 300, 200));
      await page.waitForSelector('[data-testid="dashboard-save-error"] >> text=Not saved: Request body too large');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('stored edits after a reload (real backend)', () => {
  test('a cleared domain and a blank briefing stay cleared; notes are stored after 800 ms of quiet', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [{ ...SHOP, domain: 'shop.example.com', agentBriefing: 'Always write tests.', stack: 'React' }]);
    const app = await openApp(browser, backend, '/projects/shop/overview');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="overview-domain"] >> text=shop.example.com');

      await page.getByRole('button', { name: 'Edit Details' }).click();
      await page.fill('input[placeholder="app.example.com"]', '');
      await page.click('[data-testid="project-editor-save"]');
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      await page.waitForSelector('[data-testid="overview-domain"] >> text=No domain');

      const syncsBefore = app.syncs.length;
      await page.$eval('textarea[aria-label="Project notes"]', (el) => {
        window.__keys = [];
        el.addEventListener('input', () => window.__keys.push(Date.now()));
      });
      await page.click('textarea[aria-label="Project notes"]');
      await page.keyboard.type('Launch on Friday', { delay: 60 });
      await until(async () => (await page.getByTestId('notes-state').innerText()).includes('Saved') && app.syncs.slice(syncsBefore).some((s) => s.body.projects[0].notes === 'Launch on Friday'), { message: 'the whole text stored' });
      const keys = await page.evaluate(() => window.__keys);
      const noteSyncs = app.syncs.slice(syncsBefore).filter((s) => s.body.projects[0].notes !== undefined);
      // One store per quiet spell: a busy machine can hold one key back past 800 ms, and that pause
      // is a quiet spell of its own. Every store comes at least 800 ms after the key before it.
      const pauses = keys.slice(1).filter((at, i) => at - keys[i] >= 790).length;
      assert.ok(noteSyncs.length >= 1 && noteSyncs.length <= 1 + pauses, `${noteSyncs.length} stores for ${pauses} pauses in the typing`);
      for (const sync of noteSyncs) {
        const before = keys.filter((at) => at <= sync.at).pop();
        assert.ok(sync.at - before >= 790, `stored ${sync.at - before} ms after the last key before it`);
      }
      assert.equal(noteSyncs[noteSyncs.length - 1].body.projects[0].notes, 'Launch on Friday');

      await page.goto(`${app.origin}/projects/shop/info`);
      await waitPastStartup(page);
      await page.waitForSelector('[data-testid="agent-briefing"] >> text=Always write tests.');
      await page.getByRole('button', { name: 'Edit Dev Info' }).click();
      await page.fill('textarea[placeholder="Paste your agent context rules here (markdown supported)..."]', '   ');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('[data-testid="agent-briefing"] >> text=No agent briefing set.');

      await page.reload();
      await waitPastStartup(page);
      await page.waitForSelector('[data-testid="agent-briefing"] >> text=No agent briefing set. Edit to add coding context rules');
      await page.goto(`${app.origin}/projects/shop/overview`);
      await waitPastStartup(page);
      await page.waitForSelector('[data-testid="overview-domain"] >> text=No domain');
      assert.equal(await page.inputValue('textarea[aria-label="Project notes"]'), 'Launch on Friday');

      const [record] = await registry(backend);
      assert.equal(record.domain, '');
      assert.equal(record.agentBriefing, '');
      assert.equal(record.notes, 'Launch on Friday');
      assert.equal(record.stack, 'React');
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a failed store shows "Not saved", never "Saved"', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [SHOP]);
    const app = await openApp(browser, backend, '/projects/shop/overview');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="overview-screen"]');
      await page.route('**/api/mcp/projects', (route) => (route.request().method() === 'POST' ? route.abort('connectionrefused') : route.continue()));
      await page.fill('textarea[aria-label="Project notes"]', 'will not be kept');
      await page.waitForSelector('[data-testid="overview-save-error"] >> text=Not saved:');
      assert.notEqual(await page.textContent('[data-testid="notes-state"]'), 'Saved');
      assert.equal((await registry(backend))[0].notes, undefined);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('overview against scripted server answers (mock backend)', () => {
  test('a matched healthy service is recorded under the project id; uptime and a drift 404 are shown', async () => {
    const health = [];
    const backend = await startMockBackend({
      projects: [{ ...SHOP, serverId: 'c1' }],
      connections: { c1: CONNECTION },
      routes: {
        'POST /api/deploy/service-status': () => [200, { status: 'ok', services: [
          { name: 'zom-other', active: 'active', health: 'healthy' },
          { name: 'zom-shop', active: 'active', health: 'healthy', zom_port: 8040, memory_mb: 41 },
        ] }],
        'POST /api/deploy/health-record': (body) => {
          health.push(body);
          return [200, { status: 'ok' }];
        },
        'GET /api/deploy/health-history': () => [200, { status: 'ok', history: [
          { timestamp: '2025-03-07T10:00:00', status: 'healthy' },
          { timestamp: '2025-03-07T11:00:00', status: 'unhealthy' },
          { timestamp: '2025-03-07T23:30:00', status: 'healthy' },
        ] }],
        'GET /admin/projects/shop/env-drift': () => [404, { detail: 'Project not found' }],
      },
    });
    const app = await openApp(browser, backend, '/projects/shop/overview');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="service-health"] >> text=Healthy');
      await until(() => health.length >= 1, { message: 'a health record' });
      assert.deepEqual(health[0], { key: 'p-shop', status: 'healthy' });
      await page.waitForSelector('[data-testid="health-history"] >> text=Uptime: 67%');
      assert.ok((await page.textContent('[data-testid="health-history"]')).includes('Latest: healthy at 3/8/2025, 12:30:00 AM'));
      await page.getByRole('button', { name: 'Calculate Drift' }).click();
      await page.waitForSelector('[data-testid="drift-error"] >> text=Project not found');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('scripts and tasks', () => {
  test('defaults are seeded; dev servers run without a time limit, builds with 300 s; a task picture is stored at 800 px (real backend)', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [SHOP]);
    const app = await openApp(browser, backend, '/projects/shop/scripts');
    try {
      const { page } = app;
      const runs = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/deploy/run-command') runs.push(r.postDataJSON());
      });
      await page.waitForSelector('[data-testid="script-list"]');
      await until(async () => (await registry(backend))[0].commands?.length === 7, { message: 'the seeded scripts' });
      const [record] = await registry(backend);
      assert.deepEqual(record.commands.map((c) => c.id), [0, 1, 2, 3, 4, 5, 6].map((i) => `cmd_default_${i}`));

      await page.getByRole('button', { name: 'Run Dev Server', exact: true }).click();
      await until(() => runs.length === 1, { message: 'the dev server run' });
      await page.waitForSelector('[data-testid="script-cmd_default_1"] [data-testid="run-badge"]');
      await page.getByRole('button', { name: 'Run Build', exact: true }).click();
      await until(() => runs.length === 2, { message: 'the build run' });
      assert.deepEqual(runs[0], { context: 'local-app', command: 'npm run dev', project_folder: '/srv/apps/shop' });
      assert.deepEqual(runs[1], { context: 'local-app', command: 'npm run build', project_folder: '/srv/apps/shop', timeout: 300 });

      await page.goto(`${app.origin}/projects/shop/tasks`);
      await waitPastStartup(page);
      await page.getByRole('button', { name: 'Add Task' }).first().click();
      await page.fill('input[placeholder="Fix login redirect, update API keys..."]', 'Replace hero picture');
      await page.setInputFiles('[data-testid="task-image-input"]', await pngFile(page, 1600, 400));
      await page.waitForSelector('[data-testid="task-image"]');
      await page.locator('dialog[open]').getByRole('button', { name: 'Add Task' }).click();
      await until(async () => (await registry(backend))[0].tasks?.length === 1, { message: 'the stored task' });
      const [task] = (await registry(backend))[0].tasks;
      assert.equal(task.title, 'Replace hero picture');
      assert.match(task.id, /^tk_\d+$/);
      assert.deepEqual(await pictureInfo(page, task.images[0]), { width: 800, height: 200, type: 'image/jpeg' });

      // Buttons that appear on hover also appear when the keyboard reaches them.
      await tabTo(page, 'button[title="Edit"]');
      await until(async () => (await page.evaluate(() => getComputedStyle(document.activeElement.parentElement).opacity)) === '1', {
        message: 'the focused row buttons shown',
      });
      assert.equal(await focusedIs(page, 'button[title="Edit"]'), true);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test("a refused command shows the backend's reason; the startup script path is quoted for the shell (mock backend)", async () => {
    const starts = [];
    const backend = await startMockBackend({
      projects: [{ ...SHOP, projectFolder: "/srv/o'neil" }],
      routes: {
        'POST /api/deploy/run-command': () => [400, { detail: 'Multi-line commands are not allowed' }],
        'POST /api/deploy/local-launcher/install': () => [200, { status: 'ok', script_path: "/srv/o'neil/Start App.command", created: true }],
        'POST /api/deploy/local-launcher/start': (body) => {
          starts.push(body);
          return [200, { status: 'ok' }];
        },
      },
    });
    const app = await openApp(browser, backend, '/projects/shop/scripts');
    try {
      const { page } = app;
      await page.getByRole('button', { name: 'Add Script' }).first().click();
      await page.fill('input[placeholder="Build for Production"]', 'Two lines');
      await page.fill('textarea[placeholder="npm run build"]', 'echo one\necho two');
      await page.locator('dialog[open]').getByRole('button', { name: 'Add Script' }).click();
      await page.getByRole('button', { name: 'Run Two lines', exact: true }).click();
      await page.waitForSelector('[data-testid="script-output"] >> text=Multi-line commands are not allowed');
      assert.equal(await page.locator('[data-testid="run-badge"]').last().textContent(), 'Exit -1');

      await page.getByRole('button', { name: 'Run startup script' }).click();
      await page.waitForSelector('text=Startup script installed and launched.');
      assert.deepEqual(starts, [{ project_folder: "/srv/o'neil", start_command: `bash '/srv/o'\\''neil/Start App.command'` }]);
      const stored = backend.state.projects[0].deployConfig;
      assert.equal(stored.localLauncherScript, "/srv/o'neil/Start App.command");
      assert.equal(stored.localLauncherCommand, 'npm run dev');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('profile menu', () => {
  test('saving without changes or with an e-mail in other letter case sends no account change (real backend, self-host)', async (t) => {
    if (!BACKEND_PROGRAM) return t.skip('no backend program');
    const origin = (await sharedStaticServer()).url;
    const backend = await startRealBackend({
      program: BACKEND_PROGRAM,
      env: { TESSARYN_MODE: 'self-host', APP_PUBLIC_URL: origin },
      config: (yaml) => (/^server:[ \t]*\n/m.test(yaml) ? yaml.replace(/^server:[ \t]*\n/m, (m) => `${m}  host: "127.0.0.1"\n`) : `${yaml}\nserver:\n  host: "127.0.0.1"\n`),
    });
    const signup = await httpJson('POST', `${backend.url}/auth/signup`, { email: 'ada@example.com', password: 'correct horse battery', name: 'Ada Lovelace' });
    assert.equal(signup.status, 200, JSON.stringify(signup.body));
    const tab = await openBrowserPage(browser, { origin, storage: { tessaryn_backend_url: backend.url }, timezoneId: TIME_ZONE });
    try {
      const { page } = tab;
      const account = [];
      const blob = [];
      page.on('request', (r) => {
        const path = new URL(r.url()).pathname;
        if (r.method() === 'PATCH' && path === '/auth/profile') account.push(r.postDataJSON());
        if (r.method() === 'PATCH' && path === '/api/deploy/profiles') blob.push(r.postDataJSON());
      });
      await page.goto(`${origin}/`);
      await waitPastStartup(page);
      await page.fill('#signin-identifier', 'ada@example.com');
      await page.fill('#signin-password', 'correct horse battery');
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-testid="sidebar"]');

      const editProfile = async () => {
        await page.click('[data-testid="profile-menu-button"]');
        await page.getByRole('menuitem', { name: 'Edit Profile' }).click();
        await page.waitForSelector('dialog[open] >> text=Display Name');
      };
      await editProfile();
      assert.equal(await page.inputValue('input[placeholder="Ada Lovelace"]'), 'Ada Lovelace');
      await page.fill('input[placeholder="Olvanor Labs"]', 'Olvanor');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('dialog[open]', { state: 'detached' });
      await until(() => blob.length === 1, { message: 'the profile blob write' });
      assert.equal(blob[0].user.company, 'Olvanor');

      await editProfile();
      await page.fill('input[placeholder="ada@olvanor.example"]', 'ADA@Example.COM');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('dialog[open]', { state: 'detached' });
      await until(() => blob.length === 2, { message: 'the second blob write' });
      assert.deepEqual(account, [], 'no account change was sent');

      await editProfile();
      await page.fill('input[placeholder="Ada Lovelace"]', 'Ada King');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('dialog[open]', { state: 'detached' });
      assert.deepEqual(account, [{ name: 'Ada King' }]);
      await page.waitForSelector('[data-testid="profile-menu-button"] >> text=Ada King');
    } finally {
      await tab.close();
      await backend.close();
    }
  });

  test('the footer reads "API —" when the backend does not answer its health summary (mock backend)', async () => {
    const backend = await startMockBackend({});
    const app = await openApp(browser, backend, '/');
    try {
      const { page } = app;
      backend.state.healthy = false;
      await page.click('[data-testid="profile-menu-button"]');
      await page.waitForSelector('[data-testid="profile-versions"] >> text=API —');
      assert.match(await page.textContent('[data-testid="profile-versions"]'), /^UI \d+\.\d+\.\d+ · API —$/);
      assert.equal(await page.getByRole('menuitem', { name: 'Sign out' }).count(), 0, 'no sign-out without an account');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

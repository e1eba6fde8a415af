// The project's Deploy tab against the scripted mock backend: a deploy run by keyboard with live
// progress, the checks that block a deploy, backend secret rows, versions in Git source mode, the
// history with reverts, clearing and version files, quick actions, and screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshot, until } from './harness.mjs';
import { startMockBackend } from './mock-backend.mjs';
import { focusedIs, openApp, tabTo } from './app-helpers.mjs';
import { CONNECTION, ROLES, requestsTo, scriptJob, shopProject, usualAnswers } from './deploy-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SEALED = { __tessaryn_secret__: 'tessaryn.secret.v1', ciphertext: 'gAAAAB-stored' };

async function mockWith({ projects = [shopProject()], connections = { c1: CONNECTION }, routes = {}, mode } = {}) {
  return startMockBackend({
    projects,
    connections,
    ...(mode ? { mode } : {}),
    routes: {
      'GET /api/agent-tools/roles-for-tool': () => [200, ROLES],
      'POST /api/deploy/check-zom-port': () => [200, { status: 'ok', same_service_redeploy: true, port_changed: false, requested_port: 8040, suggested_port: 8040, message: 'zom-shop already listens on 8040' }],
      'GET /api/system/version': () => [200, { version: '3.2.19', source: 'local', device: 'test-box' }],
      ...routes,
    },
  });
}

const label = (page) => page.getByTestId('deploy-button-label');

describe('a deploy run (mock)', () => {
  test('by keyboard: the note is required, progress and log follow 1.5 s polls to "Success", the bubble shows and hides once', async () => {
    const backend = await mockWith();
    const job = scriptJob(backend, { answers: usualAnswers() });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(async () => (await label(page).textContent()) === 'Deploy Now', { message: 'Deploy Now' });

      // Escape hands the focus back to the button that opened the dialog.
      await tabTo(page, 'button', 'Deploy Now');
      await page.keyboard.press('Enter');
      await until(() => focusedIs(page, '#deploy-note'), { message: 'the note focused' });
      await page.keyboard.press('Escape');
      await until(() => focusedIs(page, 'button', 'Deploy Now'), { message: 'focus back on Deploy Now' });

      await page.keyboard.press('Enter');
      await until(() => focusedIs(page, '#deploy-note'), { message: 'the note focused again' });
      const confirm = page.getByRole('button', { name: 'Confirm Deploy' });
      assert.equal(await confirm.isDisabled(), true, 'Confirm waits for a note');
      await page.keyboard.press('Control+Enter');
      await page.waitForTimeout(300); // fixed sleep: a key press that must start nothing has no event to wait for
      assert.equal(job.started, false, 'Ctrl+Enter with a blank note starts nothing');
      await page.keyboard.type('Fix login');
      assert.equal(await confirm.isDisabled(), false);
      await tabTo(page, 'button', 'Confirm Deploy');
      await page.keyboard.press('Enter');

      await until(() => job.started, { message: 'the deploy started' });
      const [body] = job.bodies;
      assert.equal(body.connection_id, 'c1');
      assert.equal(body.host, 'prod.example.com');
      assert.equal(body.user_note, 'Fix login');
      assert.equal(body.app_version, '0.0.1');
      assert.equal(body.service_name, 'zom-shop');
      assert.equal(body.app_project_id, 'p-shop');
      assert.equal(body.initiated_by_source, 'ui');
      assert.equal(body.password, undefined);
      assert.equal(body.private_key, undefined);
      assert.equal(requestsTo(backend, 'POST /api/deploy/check-zom-port').length, 1, 'the port was verified first');

      await page.waitForSelector('text=Executing with Deploy Agent role');
      await page.waitForSelector('[data-testid="deploy-log-text"] >> text=Uploading archive');
      await page.waitForSelector('[data-testid="deploy-log-text"] >> text=Restarting service');
      await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 15000 });
      assert.equal(await page.getByTestId('deploy-current-step').textContent(), 'Deployment complete: Fix login - v0.0.1');

      const gaps = job.pollTimes.slice(1).map((at, i) => at - job.pollTimes[i]);
      assert.ok(gaps.length >= 3, `polls: ${gaps}`);
      // The cadence over the whole job, and no two polls close together: a busy machine delays single
      // requests, so one gap alone can fall short of 1.5 s by what the one before it was late.
      const mean = (job.pollTimes[job.pollTimes.length - 1] - job.pollTimes[0]) / gaps.length;
      assert.ok(mean >= 1300 && mean <= 2400, `mean poll gap ${mean} ms (gaps ${gaps})`);
      for (const gap of gaps) assert.ok(gap >= 750, `poll gap ${gap} ms (gaps ${gaps})`);

      // The verified port is stored, and the history is read again after the job.
      const saved = backend.state.projects.find((p) => p.id === 'p-shop');
      assert.deepEqual(saved.deployConfig.portVerified, { serverId: 'c1', serviceName: 'zom-shop', port: 8040 });
      const done = job.pollTimes[job.pollTimes.length - 1];
      await until(() => requestsTo(backend, 'GET /api/deploy/history').some((r) => r.at >= done), { message: 'history read after the job' });

      await until(async () => (await app.bridgeCalls()).includes('hide_deploy_bubble'), { timeout: 6000, message: 'bubble hidden' });
      const calls = await app.bridgeCalls();
      assert.equal(calls.filter((c) => c === 'show_deploy_bubble').length, 1);
      assert.equal(calls.filter((c) => c === 'hide_deploy_bubble').length, 1);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a second deploy of a busy target ends in the busy text; a verified port is not checked again', async () => {
    const busy = 'A deployment is already in progress for /opt/shop on prod.example.com. Wait for it to finish before starting another.';
    const backend = await mockWith({
      projects: [shopProject({ deployConfig: { portVerified: { serverId: 'c1', serviceName: 'zom-shop', port: 8040 } } })],
      routes: { 'POST /api/deploy/start': () => [409, { status: 'error', error: busy }] },
    });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      await label(page).click();
      await page.fill('#deploy-note', 'Second try');
      await page.getByRole('button', { name: 'Confirm Deploy' }).click();
      await page.waitForSelector(`[data-testid="deploy-error"] >> text=${busy}`);
      assert.equal(await page.getByTestId('deploy-status-badge').textContent(), 'Failed');
      assert.equal(requestsTo(backend, 'POST /api/deploy/check-zom-port').length, 0);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('Cancel is offered only while the job runs, asks the backend to end it, and its end shows "Cancelled"', async () => {
    const backend = await mockWith();
    const answers = usualAnswers().slice(0, 2);
    const job = scriptJob(backend, { answers });
    backend.state.routes['POST /api/deploy/cancel/job-1'] = () => {
      answers.push({ status: 'cancelled', progress: 30, current: 'Cancelled', error: 'Deploy cancelled by user.', log: ['[10:00:02] Uploading archive', '[10:00:04] Cancelled by user'] });
      return [200, { status: 'ok', cancelled: true }];
    };
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      const cancel = page.getByTestId('deploy-cancel');
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      assert.equal(await cancel.isDisabled(), true);
      assert.equal(await cancel.getAttribute('title'), 'No deploy is running.');
      await label(page).click();
      await page.fill('#deploy-note', 'Stopped halfway');
      await page.getByRole('button', { name: 'Confirm Deploy' }).click();
      await page.waitForSelector('[data-testid="deploy-current-step"] >> text=Uploading archive');
      await until(async () => !(await cancel.isDisabled()), { message: 'Cancel offered' });
      await screenshot(page, 'deploy-cancel-offered');
      await cancel.click();
      await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Cancelled', { timeout: 15000 });
      assert.equal(requestsTo(backend, 'POST /api/deploy/cancel/job-1').length, 1);
      assert.equal(await page.getByTestId('deploy-error').textContent(), 'Deploy cancelled by user.');
      assert.equal(await cancel.isDisabled(), true);
      assert.equal(await cancel.getAttribute('title'), 'No deploy is running.');
      await until(async () => (await label(page).textContent()) === 'Deploy Now', { message: 'the deploy button is back' });
      await screenshot(page, 'deploy-cancelled');
      assert.ok(job.polls >= 3, `polls: ${job.polls}`);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a completed job whose health check failed shows the amber badge and box, never "Success"', async () => {
    const backend = await mockWith({ projects: [shopProject({ port: 9100 })] });
    scriptJob(backend, { answers: usualAnswers({ healthFailed: true }).slice(3) });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      await label(page).click();
      await page.fill('#deploy-note', 'Risky change');
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Health check failed');
      await page.waitForSelector('text=Deployment completed but the service may not be running correctly. Check the log below for details.');
      assert.equal(await page.locator('text=Success').count(), 0);
      assert.equal(requestsTo(backend, 'POST /api/deploy/check-zom-port').length, 0, 'a port outside 8000-8999 is not checked');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('what blocks a deploy (mock)', () => {
  test('Migrations without Backend keeps the dialog open; nothing is sent', async () => {
    const backend = await mockWith({ projects: [shopProject({ deployConfig: { runMigrations: true, deployBackend: false } })] });
    const job = scriptJob(backend, { answers: usualAnswers() });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      await label(page).click();
      await page.fill('#deploy-note', 'Migrate');
      await page.getByRole('button', { name: 'Confirm Deploy' }).click();
      await page.waitForSelector('[data-testid="confirm-deploy"] >> text=Database migrations require Backend to be selected.');
      assert.equal(await page.getByTestId('confirm-deploy').isVisible(), true);
      await page.waitForTimeout(300); // fixed sleep: a refused confirm must start nothing; there is no event to wait for
      assert.equal(job.started, false);
      assert.equal(requestsTo(backend, 'POST /api/deploy/check-zom-port').length, 0);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test("the backend's refusal of the project folder shows at the folder field until the folder changes", async () => {
    // The form leaves the folder's characters to the backend; its 422 answer names the field.
    const folder = '/srv/code/My Shop';
    const rule = `path must contain only letters, digits, '.', '_', '-', '/' (got: '${folder}')`;
    const backend = await mockWith({
      projects: [shopProject({ projectFolder: folder })],
      routes: { 'POST /api/deploy/start': () => [422, { detail: 'Validation failed', details: { field_errors: { 'body.project_folder': [rule] } } }] },
    });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      const field = page.getByLabel('Project folder');
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      assert.equal(await field.getAttribute('aria-invalid'), null, 'no rule of the page refuses the folder');
      await label(page).click();
      await page.fill('#deploy-note', 'Folder');
      await page.getByRole('button', { name: 'Confirm Deploy' }).click();
      await page.getByTestId('confirm-deploy').getByText(rule, { exact: false }).waitFor();
      await page.keyboard.press('Escape');
      await until(async () => (await field.getAttribute('aria-invalid')) === 'true', { message: 'the field marked' });
      await page.getByText(rule, { exact: true }).waitFor();
      await field.fill('/srv/code/my-shop');
      await until(async () => (await page.getByText(rule, { exact: true }).count()) === 0, { message: 'the message gone with the folder it was for' });
      assert.equal(await field.getAttribute('aria-invalid'), null);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a port another project uses on the server, a duplicate alias and an unsafe root disable Save and Deploy', async () => {
    const blog = { id: 'p-blog', slug: 'blog', name: 'Blog', port: 8050, serverId: 'c1', domain: 'blog.example.com' };
    const backend = await mockWith({ projects: [shopProject(), blog] });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      const save = page.getByRole('button', { name: 'Save', exact: true });
      const deploy = page.getByRole('button', { name: 'Deploy Now' });
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      assert.equal(await save.isDisabled(), false);

      await page.fill('#deploy-port', '8050');
      await page.waitForSelector('text=Port 8050 is already assigned to Blog on this target.');
      assert.equal(await save.isDisabled(), true);
      assert.equal(await deploy.isDisabled(), true);
      await page.fill('#deploy-port', '8040');
      await until(() => save.isEnabled());

      await page.getByLabel('Domain Aliases (optional)').fill('www.shop.example.com, SHOP.Example.com');
      await page.waitForSelector('text=Alias "shop.example.com" duplicates primary domain');
      assert.equal(await save.isDisabled(), true);
      assert.equal(await deploy.isDisabled(), true);
      await page.getByLabel('Domain Aliases (optional)').fill('');

      await page.getByRole('tab', { name: 'Advanced' }).click();
      await page.getByRole('button', { name: /Advanced Settings/ }).click();
      await page.getByLabel('Remote app root').fill('/opt/../etc');
      await page.waitForSelector("text=Path must be an absolute server path without '.' or '..' segments");
      await page.getByLabel('Route prefix').fill('app');
      await page.waitForSelector('text=Route prefix must start with "/"');
      await page.getByLabel('Service name').fill('zom;reboot');
      await page.waitForSelector("text=Service name must contain only letters, digits, '.', '_', '-'");
      assert.equal(await save.isDisabled(), true);
      assert.equal(await deploy.isDisabled(), true);
      assert.equal(requestsTo(backend, 'POST /api/mcp/projects').length, 0, 'nothing was saved');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('backend secret rows (mock)', () => {
  test('an untouched stored row is kept by key, a removed one is in neither list; no typed secret reaches browser storage', async () => {
    const backend = await mockWith({
      projects: [shopProject({ deployConfig: { envVars: { STRIPE_KEY: SEALED, OLD_TOKEN: SEALED } } })],
      routes: { 'POST /api/mcp/projects/p-shop/deploy-env': (body) => [200, { status: 'ok', project_id: 'p-shop', keys: Object.keys(body.env_vars) }] },
    });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await page.getByRole('tab', { name: 'Advanced' }).click();
      await page.getByRole('button', { name: /Backend secrets/ }).click();
      const rows = page.getByTestId('secret-row');
      await until(async () => (await rows.count()) === 2);
      assert.equal(await rows.nth(0).getByLabel('Secret value').getAttribute('placeholder'), 'Saved encrypted secret');
      await rows.nth(1).getByRole('button', { name: 'Remove secret' }).click();
      await page.getByRole('button', { name: 'Secret', exact: true }).click();
      await rows.nth(1).getByLabel('Secret name').fill('GEMINI_API_KEY');
      await rows.nth(1).getByLabel('Secret value').fill('typed-secret-4711');
      assert.equal(await rows.nth(1).getByLabel('Secret value').getAttribute('type'), 'password');

      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('button:has-text("Saved")');
      const [secrets] = requestsTo(backend, 'POST /api/mcp/projects/p-shop/deploy-env');
      assert.deepEqual(secrets.body, { env_vars: { GEMINI_API_KEY: 'typed-secret-4711' }, preserve_keys: ['STRIPE_KEY'] });
      const [sync] = requestsTo(backend, 'POST /api/mcp/projects');
      const stored = sync.body.projects.find((p) => p.id === 'p-shop');
      assert.deepEqual(Object.keys(stored.deployConfig.envVars).sort(), ['GEMINI_API_KEY', 'STRIPE_KEY']);

      const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.equal(storage.includes('typed-secret-4711'), false, storage);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('versions in Git source mode on a server instance (mock)', () => {
  test('the working copy version is read after 400 ms; two quick openings share one read; "Minor" sends 1.5.0', async () => {
    let reads = 0;
    const backend = await mockWith({
      mode: { mode: 'self-host', has_users: false, auth_required: false, can_revert_to_local: true },
      projects: [shopProject({ sourceMode: 'git_source', projectFolder: '/opt/projects/shop', deployConfig: { gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop' } })],
      routes: {
        'GET /api/deploy/local-version': () => {
          reads += 1;
          return [200, { status: 'ok', version: '1.4' }];
        },
        'POST /api/deploy/source/sync-git': () => [200, { status: 'ok', branch: 'main', commit: 'abc1234' }],
      },
    });
    const job = scriptJob(backend, { answers: usualAnswers({ version: '1.5.0' }) });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(() => reads === 1, { message: 'the read 400 ms after opening' });
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      // Hold the version reads of the two openings until both have happened.
      const held = [];
      await page.route('**/api/deploy/local-version*', (route) => held.push(route));
      await label(page).click();
      await page.keyboard.press('Escape');
      await label(page).click();
      await page.waitForTimeout(300); // fixed sleep: the second opening must send no read of its own; no event shows that
      assert.equal(held.length, 1, 'the second opening shares the first one\'s read');
      await Promise.all(held.map((route) => route.continue()));
      await page.unroute('**/api/deploy/local-version*');
      await page.waitForSelector('[data-testid="version-header"] >> text=current: 1.4');
      assert.equal(reads, 2);
      for (const [bump, shows] of [['patch', '1.4.1'], ['minor', '1.5.0'], ['major', '2.0.0'], ['none', '1.4']]) {
        assert.equal(await page.getByTestId(`bump-${bump}`).textContent(), shows);
      }
      await page.getByRole('radio', { name: /Minor/ }).click();
      await page.fill('#deploy-note', 'Checkout rework');
      await page.getByRole('button', { name: 'Confirm Deploy' }).click();
      await until(() => job.started, { message: 'the deploy started' });
      const [body] = job.bodies;
      assert.equal(body.app_version, '1.5.0');
      assert.equal(body.source_mode, 'git_source');
      assert.equal(body.git_source_server_folder, '/opt/projects/shop');
      assert.equal(body.git_version_precommitted, false);
      const [sync] = requestsTo(backend, 'POST /api/deploy/source/sync-git');
      assert.equal(sync.body.project_folder, '/opt/projects/shop');
      assert.equal(sync.body.branch, 'main');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('Git source mode on this machine (mock)', () => {
  test('a branch behind its upstream blocks; the deploy commits the version, syncs the server copy and sends the branch', async () => {
    let status = { status: 'ok', gitEnabled: true, branch: 'main', upstream: 'origin/main', ahead: 0, behind: 2, remoteHead: 'abc1234', workingTreeClean: true, hasTrackedChanges: false };
    const backend = await mockWith({
      projects: [shopProject({ sourceMode: 'git_source', deployConfig: { gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop' } })],
      routes: {
        'GET /api/git/info': () => [200, { status: 'ok', gitEnabled: true, branch: 'main', lastCommit: 'abc1234def', commitMessage: 'Add cart', workingTreeClean: true, hasTrackedChanges: false }],
        'GET /api/git/branches': () => [200, { status: 'ok', branches: ['main', 'develop'] }],
        'POST /api/git/status': (body) => [200, { ...status, branch: body.branch, upstream: `origin/${body.branch}` }],
        'POST /api/git/version-push': () => [200, { status: 'ok', message: 'pushed' }],
        'POST /api/deploy/source/sync-git': (body) => [200, { status: 'ok', branch: body.branch, commit: 'def5678' }],
        'GET /api/deploy/remote-version': () => [200, { status: 'ok', version: '0.0.1', changelog: '' }],
      },
    });
    const job = scriptJob(backend, { answers: usualAnswers() });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(async () => (await label(page).textContent()) === 'Pull Latest First', { message: 'the behind block' });
      assert.equal(await page.getByRole('button', { name: 'Pull Latest First' }).isDisabled(), true);

      status = { ...status, behind: 0 };
      await page.locator('[data-testid="deploy-target"] button', { hasText: 'main' }).click();
      await page.getByRole('option', { name: 'develop' }).click();
      await until(async () => (await label(page).textContent()) === 'Deploy Now', { message: 'the new branch in sync' });

      // Meanwhile a commit landed upstream: the check at confirmation stops the run.
      status = { ...status, behind: 1 };
      await label(page).click();
      await page.fill('#deploy-note', 'Cart rework');
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('[data-testid="deploy-error"] >> text=Deploy blocked: this folder is 1 commit behind origin/develop. Pull latest before deploying.');
      assert.equal(job.started, false);
      assert.equal(requestsTo(backend, 'POST /api/git/version-push').length, 0);

      // The run kept the status it found: the button says so until the status is read again.
      assert.equal(await label(page).textContent(), 'Pull Latest First');
      status = { ...status, behind: 0 };
      await page.locator('[data-testid="deploy-target"] button', { hasText: 'develop' }).click();
      await page.getByRole('option', { name: 'main' }).click();
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      await label(page).click();
      await until(() => focusedIs(page, '#deploy-note'), { message: 'the note (kept) focused' });
      assert.equal(await page.inputValue('#deploy-note'), 'Cart rework');
      await page.keyboard.press('Control+Enter');
      await until(() => job.started, { message: 'the deploy started' });
      const [push] = requestsTo(backend, 'POST /api/git/version-push');
      assert.deepEqual(push.body, { folder: '/srv/code/shop', version: '0.0.1', note: 'Cart rework', branch: 'main', connection_id: 'c1' });
      const [sync] = requestsTo(backend, 'POST /api/deploy/source/sync-git');
      assert.equal(sync.body.project_folder, '/opt/projects/shop');
      assert.equal(sync.body.branch, 'main');
      // The working copy's VERSION is read (besides the application root's, which marks the live history card).
      const roots = requestsTo(backend, 'GET /api/deploy/remote-version').map((r) => new URLSearchParams(r.query).get('remote_app_root'));
      assert.ok(roots.includes('/opt/projects/shop'), roots.join(', '));
      const [body] = job.bodies;
      assert.equal(body.deploy_branch, 'main');
      assert.equal(body.app_version, '0.0.1');
      assert.equal(body.git_version_precommitted, true);
      await page.waitForSelector('[data-testid="git-source-lines"] >> text=Synced server copy from main @ def5678');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('the history tab (mock)', () => {
  const finished = (minutesAgo) => new Date(Date.now() - minutesAgo * 60000).toISOString().replace('Z', '').slice(0, 19);
  function records() {
    return Array.from({ length: 6 }, (_, i) => ({
      job_id: `job-${i + 1}`,
      status: 'completed',
      app_project_id: 'p-shop',
      namespace: 'Shop',
      host: 'prod.example.com',
      service_name: 'zom-shop',
      version: `1.0.${6 - i}`,
      finished_at: i === 0 ? '2025-03-07T23:30:00' : finished(60 * i),
      user_note: `Note ${i + 1}`,
      device: i === 0 ? 'test-box' : 'other-box',
      deploy_frontend: true,
    }));
  }

  test('times in local time, "This device", the live card and the sixth have no Revert, a card reverts to the snapshot the next deploy took, Clear stays across tabs', async () => {
    let history = records();
    const archives = history.map((r) => ({ filename: `tessaryn-code-${r.job_id}.tar.gz`, size: 1572864, date: '2025-03-07T23:00:00Z' }));
    const backend = await mockWith({
      routes: {
        'GET /api/deploy/history': () => [200, { status: 'ok', history, total: history.length, max_version: '1.0.6', remote_history_available: true }],
        'DELETE /api/deploy/history': () => {
          history = [];
          return [200, { status: 'ok', message: 'cleared' }];
        },
        'GET /api/deploy/connections/c1/projects/p-shop/rollbacks': () => [200, { status: 'ok', rollbacks: archives }],
      },
    });
    const job = scriptJob(backend, { jobId: 'rb-1', answers: usualAnswers({ version: '1.0.6' }), startRoute: 'POST /api/deploy/connections/c1/projects/p-shop/rollback' });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await page.getByRole('tab', { name: 'History' }).click();
      const cards = page.getByTestId('history-record');
      await until(async () => (await cards.count()) === 6, { message: 'six records' });
      await page.waitForSelector('text=(6 total)');
      assert.match(await cards.nth(0).textContent(), /3\/8\/2025, 12:30:00 AM/);
      assert.match(await cards.nth(0).textContent(), /This device/);
      assert.match(await cards.nth(1).textContent(), /other-box/);
      // The newest record is what runs: it says so and offers no revert.
      assert.match(await cards.nth(0).textContent(), /Live on the server/);
      assert.equal(await cards.nth(0).getByRole('button', { name: 'Revert to this version' }).count(), 0, 'the live record');
      assert.match(await cards.nth(1).textContent(), /Rollback \(1\.50 MB\)/);
      for (let i = 1; i < 5; i += 1) assert.equal(await cards.nth(i).getByRole('button', { name: 'Revert to this version' }).count(), 1, `record ${i + 1}`);
      assert.equal(await cards.nth(5).getByRole('button', { name: 'Revert to this version' }).count(), 0, 'the sixth record');

      // v1.0.5 is held by the snapshot the next deploy (job-1) took before it changed anything.
      await cards.nth(1).getByRole('button', { name: 'Revert to this version' }).click();
      await until(() => job.started, { message: 'the revert started' });
      assert.equal(app.dialogs.at(-1), 'Are you sure you want to revert to v1.0.5 (tessaryn-code-job-1.tar.gz) on prod.example.com at /opt/shop? This will overwrite current project files.');
      const [revert] = requestsTo(backend, 'POST /api/deploy/connections/c1/projects/p-shop/rollback');
      assert.equal(new URLSearchParams(revert.query).get('snapshotFilename'), 'tessaryn-code-job-1.tar.gz');
      assert.equal(new URLSearchParams(revert.query).get('version'), '1.0.5');
      assert.equal(revert.body.remote_app_root, '/opt/shop');
      await until(async () => (await page.getByRole('tab', { name: 'Deploy' }).getAttribute('aria-selected')) === 'true', { message: 'back on the Deploy tab' });
      await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 15000 });

      await page.getByRole('tab', { name: 'History' }).click();
      await until(async () => (await cards.count()) === 6);
      await page.getByRole('button', { name: 'Clear' }).click();
      await page.waitForSelector('text=No deploy history yet.');
      assert.equal(app.dialogs.at(-1), 'Clear deploy history for this project?');
      assert.equal(new URLSearchParams(requestsTo(backend, 'DELETE /api/deploy/history')[0].query).get('app_project_id'), 'p-shop');
      await page.getByRole('tab', { name: 'Deploy' }).click();
      await page.getByRole('tab', { name: 'History' }).click();
      await page.waitForSelector('text=No deploy history yet.');
      assert.equal(await cards.count(), 0);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('the version dialog reads both files and writes the trimmed version', async () => {
    const backend = await mockWith({
      routes: {
        'GET /api/deploy/remote-version': () => [200, { status: 'ok', version: '1.0.0', changelog: '## v1.0.0\nFirst.' }],
        'POST /api/deploy/remote-version': (body) => [200, { status: 'ok', version: body.version }],
      },
    });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await page.getByRole('tab', { name: 'History' }).click();
      await page.getByRole('button', { name: 'Version', exact: true }).click();
      const dialog = page.getByTestId('version-files');
      await until(async () => (await dialog.getByLabel('VERSION').inputValue()) === '1.0.0');
      assert.equal(await dialog.getByLabel('CHANGELOG.md').inputValue(), '## v1.0.0\nFirst.');
      await dialog.getByText('Saved to /opt/shop/VERSION').waitFor();
      await dialog.getByLabel('VERSION').fill('  ');
      assert.equal(await dialog.getByRole('button', { name: 'Save to server' }).isDisabled(), true);
      await dialog.getByLabel('VERSION').fill('  1.1.0  ');
      await dialog.getByRole('button', { name: 'Save to server' }).click();
      await dialog.waitFor({ state: 'hidden' });
      const [write] = requestsTo(backend, 'POST /api/deploy/remote-version');
      assert.deepEqual(write.body, { conn_id: 'c1', remote_app_root: '/opt/shop', version: '1.1.0', changelog: '## v1.0.0\nFirst.' });
      const [read] = requestsTo(backend, 'GET /api/deploy/remote-version');
      assert.equal(new URLSearchParams(read.query).get('remote_app_root'), '/opt/shop');
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test("opening B during A's job shows A's progress; its end changes neither B's version nor B's history", async () => {
    const a = shopProject();
    const b = shopProject({ id: 'p-blog', slug: 'blog', name: 'Blog', domain: 'blog.example.com', port: 8050 });
    const backend = await mockWith({
      projects: [a, b],
      routes: { 'GET /api/deploy/history': () => [200, { status: 'ok', history: [{ job_id: 'old', status: 'completed', app_project_id: 'p-blog', version: '2.3.0' }], total: 1, max_version: '2.3.0' }] },
    });
    const job = scriptJob(backend, { jobId: 'job-a', projectId: 'p-shop', answers: usualAnswers({ version: '9.9.9' }).slice(1) });
    job.started = true; // A's job runs before B's screen opens
    const app = await openApp(browser, backend, '/projects/blog/deploy');
    try {
      const { page } = app;
      const issued = [];
      page.on('request', (r) => issued.push(`${r.method()} ${new URL(r.url()).pathname}`));
      await page.waitForSelector('[data-testid="deploy-current-step"] >> text=Uploading archive');
      const historyReads = () => issued.filter((r) => r === 'GET /api/deploy/history').length;
      await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 15000 });
      const readsAtEnd = historyReads();
      assert.equal(await page.getByTestId('deploy-current-step').textContent(), 'Deployment complete');
      // The page's requests are seen in the order it issues them: a request issued two frames after the
      // end (its effects have run by then) comes after any history read the end started.
      const marker = `http://127.0.0.1:${backend.port}/api/after-the-end`;
      const markerSeen = page.waitForRequest(marker);
      await page.evaluate((url) => {
        requestAnimationFrame(() => requestAnimationFrame(() => void fetch(url).catch(() => {})));
      }, marker);
      await markerSeen;
      assert.equal(historyReads(), readsAtEnd, "B's history is not read again for A's job");
      await until(async () => (await label(page).textContent()) === 'Deploy Now');
      await label(page).click();
      assert.equal(await page.getByTestId('bump-patch').textContent(), '2.3.1');
      assert.equal(await page.getByTestId('bump-none').textContent(), '2.3.0');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('quick actions (mock)', () => {
  test('"Service Status" runs the quoted unit as root and shows the output; "Restart Backend" asks first', async () => {
    const backend = await mockWith({
      routes: { 'POST /api/deploy/run-command': () => [200, { status: 'ok', exit_code: 0, stdout: '● zom-shop.service - Shop\n   Active: active (running)\n', stderr: '' }] },
    });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await page.getByRole('button', { name: 'Service Status' }).click();
      await page.waitForSelector('[data-testid="quick-result"] >> text=Active: active (running)');
      await page.getByTestId('quick-result').getByText('Done').waitFor();
      const [run] = requestsTo(backend, 'POST /api/deploy/run-command');
      assert.deepEqual(
        { context: run.body.context, command: run.body.command, connection_id: run.body.connection_id },
        { context: 'remote-root', command: "systemctl status 'zom-shop' --no-pager -l", connection_id: 'c1' },
      );
      await page.getByRole('button', { name: 'Restart Backend' }).click();
      await until(() => requestsTo(backend, 'POST /api/deploy/run-command').length === 2);
      assert.equal(app.dialogs.at(-1), 'Restart zom-shop on Prod?');
      assert.equal(requestsTo(backend, 'POST /api/deploy/run-command')[1].body.command, "systemctl restart 'zom-shop'");
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('the Deploy panels by keyboard (mock)', () => {
  test('Export IaC opens and closes by keys with the focus kept and returned; the team card and a section header work without a mouse', async () => {
    const backend = await mockWith({
      projects: [shopProject({ sourceMode: 'git_source', deployConfig: { gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop' } })],
      routes: {
        'GET /api/git/info': () => [200, { status: 'ok', gitEnabled: true, branch: 'main', lastCommit: 'abc1234', commitMessage: 'Work', workingTreeClean: true, hasTrackedChanges: false }],
        'GET /api/git/branches': () => [200, { status: 'ok', branches: ['main'] }],
        'POST /api/git/status': () => [200, { status: 'ok', gitEnabled: true, branch: 'main', upstream: 'origin/main', ahead: 0, behind: 0, workingTreeClean: true, hasTrackedChanges: false }],
      },
    });
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    try {
      const { page } = app;
      await until(async () => (await label(page).textContent()) === 'Deploy Now', { message: 'Deploy Now' });
      const inDialog = () => page.evaluate(() => !!document.querySelector('dialog[open]')?.contains(document.activeElement));

      await tabTo(page, 'button', 'Export IaC');
      await page.keyboard.press('Enter');
      await page.locator('dialog[open]').waitFor();
      await until(inDialog, { message: 'the focus inside the IaC dialog' });
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press('Tab');
        assert.ok(await inDialog(), `Tab ${i + 1} stays in the dialog`);
      }
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'the IaC dialog closed' });
      await until(() => focusedIs(page, 'button', 'Export IaC'), { message: 'the focus back on Export IaC' });

      // The team card: the fields and "Connect & verify" by keys; the address rule answers without a request.
      const card = page.getByTestId('team-server');
      await card.getByLabel('Server Tessaryn URL').focus();
      await page.keyboard.type('http://team.example.test:8080');
      await page.keyboard.press('Tab');
      assert.ok(await focusedIs(page, 'input[type="password"]'), 'Tab goes on to the pairing token');
      await page.keyboard.type('tok');
      await tabTo(page, 'button', 'Connect & verify');
      await page.keyboard.press('Enter');
      await card.getByTestId('team-verify').getByText('Team server URL must use https', { exact: false }).waitFor();

      // A section header folds and unfolds with Enter and tells its state.
      const header = page.locator('button[aria-expanded]', { hasText: 'Team server (collaboration)' });
      await header.focus();
      assert.equal(await header.getAttribute('aria-expanded'), 'true');
      await page.keyboard.press('Enter');
      await until(async () => (await header.getAttribute('aria-expanded')) === 'false', { message: 'folded' });
      await page.keyboard.press('Space');
      await until(async () => (await header.getAttribute('aria-expanded')) === 'true', { message: 'unfolded' });
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

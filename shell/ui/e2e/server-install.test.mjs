// The server install screen. On the SSH target host of tests/target_host, with its Docker Compose
// emulator running the stack's processes, against the real backend: an install of a saved server
// through the page (nothing typed), reopening it mid-job, the history, an update, re-verification,
// repair, a rollback to the update's snapshot and a reconcile run. Against the scripted mock backend:
// the records a real job cannot give on demand (a failed update whose automatic restore failed), the
// version table, and the knowledge capture and "This helped" buttons.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { desktopOrigin, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';
import { startMockBackend } from './mock-backend.mjs';
import { BACKEND_PROGRAM, openApp, seedConnections, selfHostInstance, signInTab, signUpAdminAndPlainUser } from './app-helpers.mjs';
import { runFileInTarget, targetFromEnv } from './target-host.mjs';

const THIS_FILE = fileURLToPath(import.meta.url);
const REPO = resolve(dirname(THIS_FILE), '..', '..', '..');
const target = targetFromEnv();
const VERSION = '3.4.0';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** Records the bodies the page sends to the agent-tool gate and the reconcile and rollback routes. */
function recordJobRequests(page) {
  const sent = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === 'POST' && /^\/api\/(agent-tools\/execute|remote-install\/rollback|server-reconcile\/run)$/.test(path)) sent.push({ path, body: r.postDataJSON() });
  });
  return sent;
}

async function setTheme(page, dark) {
  await page.evaluate((d) => document.documentElement.classList.toggle('dark', d), dark);
}

async function shootTabs(page, prefix) {
  for (const dark of [true, false]) {
    await setTheme(page, dark);
    for (const tab of ['Install', 'History', 'Troubleshoot', 'Advanced']) {
      await page.getByRole('tab', { name: tab }).click();
      await screenshot(page, `${prefix}-${tab.toLowerCase()}-${dark ? 'dark' : 'light'}`);
    }
  }
  await setTheme(page, true);
  await page.getByRole('tab', { name: 'Install' }).click();
}

if (!target) {
  describe('server install (mock backend: records a real job cannot give on demand)', () => {
    const baseRoutes = (extra = {}) => ({
      'GET /api/remote-install/active': () => [200, { status: 'ok', active: false }],
      'GET /api/remote-install/last-finished': () => [200, { status: 'ok', has_result: false }],
      'GET /api/remote-install/history': () => [200, { status: 'ok', items: [] }],
      'GET /api/server-reconcile/last': () => [200, { status: 'ok', has_result: false }],
      'GET /api/deploy/connections/c1/rollbacks': () => [200, { status: 'ok', rollbacks: [] }],
      'GET /api/system/version': () => [200, { version: '1.4.2', build_id: null, source: 'local' }],
      ...extra,
    });
    const connections = { c1: { id: 'c1', name: 'Edge', host: '203.0.113.10', port: 22, username: 'root', hasPassword: true } };

    test('the version table decides the update; a failed update whose restore failed says so', async () => {
      let serverVersion = '1.4.2-beta';
      const backend = await startMockBackend({
        connections,
        routes: baseRoutes({
          'POST /api/remote-install/probe-target-health': () => [200, { ok: true, version: serverVersion, build_id: null, status: 'healthy' }],
          'GET /api/remote-install/last-finished': () => [200, {
            status: 'ok', has_result: true, job_id: 'upd-1', install_status: 'error', session_kind: 'update', error: 'Health check failed after update.',
            rollback_attempted: true, rollback_succeeded: false, log: ['[12:00:00] [update] failed'], host: '203.0.113.10',
          }],
        }),
      });
      const app = await openApp(browser, backend, '/server-install');
      try {
        const { page } = app;
        await page.getByTestId('restored-banner').waitFor();
        await page.getByTestId('rollback-note').getByText('Rollback: Automatic restore did not complete successfully', { exact: false }).waitFor();
        await page.getByRole('button', { name: 'Dismiss' }).click();
        assert.equal(await page.getByTestId('restored-banner').count(), 0);

        const update = page.getByRole('button', { name: 'Update server from local' });
        const comparison = page.getByTestId('version-comparison');
        await comparison.getByText('Same version (v1.4.2) — ', { exact: false }).waitFor();
        assert.equal(await update.isEnabled(), true);
        for (const [server, local, title] of [
          ['1.4.2', '1.4', 'Semver strings could not be compared.'],
          ['1.5.0', '1.4.1', 'Local semver is behind the server — upgrade this panel first.'],
        ]) {
          serverVersion = server;
          backend.state.routes['GET /api/system/version'] = () => [200, { version: local, source: 'local' }];
          await page.reload();
          await page.getByTestId('target-version').getByText(`v${server}`).waitFor();
          await until(async () => !(await update.isEnabled()), { message: `update disabled for ${local} vs ${server}` });
          assert.equal(await update.getAttribute('title'), title);
        }
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    test('"Save as Knowledge Base fix" and "This helped" (knowledge routes scripted here)', async () => {
      const result = {
        drift: { status: 'drift_detected', items: [{ severity: 'high', code: 'health_failed', expected: 'ok', actual: 'fail', message: 'Health check failed' }, { severity: 'low', code: 'x' }, { severity: 'low', code: 'port', message: 'Port 8080 not listening' }] },
        actual: { version: '1.4.2', listening_ports: [22], health: { ok: false }, compose_services_running: [] },
        repair_guidance: { items: [{ action_label: 'Repair stack', action_type: 'safe_existing_action', ui_action: 'repair_stack', requires_confirmation: true, primary: true, impact: 'Restarts containers', manual_steps: ['Check docker'] }] },
      };
      const backend = await startMockBackend({
        connections,
        routes: baseRoutes({
          'POST /api/remote-install/probe-target-health': () => [200, { ok: false, error: 'timeout' }],
          'GET /api/server-reconcile/last': () => [200, {
            status: 'ok', has_result: true, reconcile_id: 'rec-1', result,
            knowledge_suggestions: { summary: { primary_knowledge_id: 'kb-9', capture_recommended: true }, items: [{ knowledge_id: 'kb-9', title: 'Restart the web service', category: 'Troubleshooting', relevance: 'high' }] },
            kb_capture_prefill: { title: 'Health failing', category: 'Troubleshooting', tags: ['docker', 'health'], related_actions: ['repair_stack'], draft_summary: 'Draft', primary_drift_code: 'health_failed', reconcile_id: 'rec-1' },
            kb_capture_candidate: true, kb_capture_reason: 'No known fix matched.',
          }],
          'POST /api/knowledge/mark-used': () => [200, { status: 'ok', entry: { id: 'kb-9' } }],
          'POST /api/knowledge/capture-from-reconcile': () => [200, { status: 'ok', entry: { id: 'kb new/1' } }],
          'POST /api/agent-tools/execute': () => [200, { success: true, data: { status: 'started', job_id: 'rep-1' } }],
          'GET /api/remote-install/progress/rep-1': () => [200, { status: 'running', progress: 10, current: 'Repairing', log: [] }],
        }),
      });
      const app = await openApp(browser, backend, '/server-install');
      try {
        const { page } = app;
        await page.getByTestId('primary-fix').waitFor();
        await page.getByRole('button', { name: 'This helped' }).click();
        await until(() => backend.requests.some((r) => r.path === '/api/knowledge/mark-used'), { message: 'mark-used sent' });
        assert.deepEqual(backend.requests.filter((r) => r.path === '/api/knowledge/mark-used').map((r) => r.body), [{ knowledge_id: 'kb-9', reconcile_id: 'rec-1', was_helpful: true }]);

        // A guided repair asks first; declining sends nothing.
        app.page.removeAllListeners('dialog');
        const asked = [];
        page.on('dialog', (d) => {
          asked.push(d.message());
          void d.dismiss();
        });
        await page.getByTestId('suggested-actions').getByRole('button', { name: 'Repair stack' }).click();
        await until(() => asked.length === 1);
        assert.equal(asked[0], 'Run Repair stack? This pulls images and runs compose up on the target.');
        assert.equal(backend.requests.filter((r) => r.path === '/api/agent-tools/execute').length, 0);

        await page.getByRole('button', { name: 'Save as Knowledge Base fix' }).click();
        const dialog = page.locator('dialog[open]');
        assert.equal(await dialog.getByLabel('Tags (comma-separated)').inputValue(), 'docker, health');
        await screenshot(page, 'server-install-kb-capture');
        await dialog.getByRole('button', { name: 'Save to Knowledge Base' }).click();
        await page.waitForURL(/\/knowledge\/kb%20new%2F1$/);
        const sent = backend.requests.find((r) => r.path === '/api/knowledge/capture-from-reconcile').body;
        assert.equal(sent.message, 'Health check failed\nPort 8080 not listening');
        assert.deepEqual([sent.reconcile_id, sent.server_id, sent.drift_code, sent.tags], ['rec-1', 'c1', 'health_failed', ['docker', 'health']]);
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    test('troubleshooting follows the install; keyboard and dialogs; a sign-in lost during a poll', async () => {
      let progress = { status: 'installing', progress: 30, current: 'Uploading', session_kind: 'install', log: ['[12:00:00] one'] };
      const backend = await startMockBackend({
        connections,
        routes: baseRoutes({
          'POST /api/remote-install/probe-target-health': () => [200, { ok: true, version: '1.4.2', status: 'healthy' }],
          'GET /api/remote-install/last-finished': () => [200, {
            status: 'ok', has_result: true, job_id: 'inst-1', install_status: 'completed', session_kind: 'install', bootstrap_used: false,
            open_url: 'http://203.0.113.10:8091/', frontend_port: 8091, install_verified_local: true, log: ['[12:00:00] done'],
          }],
          'POST /api/agent-tools/execute': () => [200, { success: true, data: { status: 'started', job_id: 'inst-2' } }],
          'GET /api/remote-install/progress/inst-2': () => (progress ? [200, progress] : [401, { detail: 'Sign in required to use remote server install.' }]),
        }),
      });
      const app = await openApp(browser, backend, '/server-install', { storage: { tessaryn_dark_mode: '1' } });
      try {
        const { page } = app;
        await page.getByTestId('restored-banner').waitFor();
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByLabel('Install directory on server').fill('');
        // The desktop page's backend is loopback: no curl line, a download of the script instead.
        assert.equal(await page.getByTestId('manual-command').count(), 0);
        assert.match(await page.getByTestId('manual-download').getAttribute('href'), /^http:\/\/127\.0\.0\.1:\d+\/api\/remote-install\/bundled-install\.sh$/);
        await page.getByRole('tab', { name: 'Troubleshoot' }).click();
        assert.equal(await page.getByTestId('port-grep').innerText(), "grep '^TESSARYN_FRONTEND_PORT=' /opt/tessaryn/.env");
        assert.equal(await page.getByTestId('stack-health').innerText(), 'cd /opt/tessaryn && docker compose ps');
        const post = page.getByTestId('post-install');
        await post.getByText('Enable Self-Host on the new instance').waitFor();
        assert.equal(await post.getByRole('link', { name: 'Open Settings on the new server' }).getAttribute('href'), 'http://203.0.113.10:8091/settings');
        assert.equal(await page.getByTestId('post-install-ufw').innerText(), 'sudo ufw allow 8091/tcp\nsudo ufw reload\nsudo ufw status');
        await post.getByRole('button', { name: 'Copy UFW commands' }).click();
        await post.getByText('Copied to clipboard.').waitFor();
        const copiedAt = Date.now();
        await post.getByText('Copied to clipboard.').waitFor({ state: 'detached', timeout: 10000 });
        assert.ok(Date.now() - copiedAt >= 2000, 'the notice stays about 2.5 s');
        await screenshot(page, 'server-install-post-install-dark');

        // Keyboard: the update dialog opens with Enter, keeps focus inside, and Escape gives it back.
        await page.getByRole('tab', { name: 'Install' }).click();
        const update = page.getByRole('button', { name: 'Update server from local' });
        await until(() => update.isEnabled(), { message: 'update allowed' });
        await update.focus();
        await page.keyboard.press('Enter');
        const dialog = page.locator('dialog[open]');
        await dialog.getByText('Current server version:').waitFor();
        assert.equal(await page.evaluate(() => !!document.activeElement?.closest('dialog[open]')), true, 'the dialog takes focus');
        for (let i = 0; i < 2; i += 1) {
          await page.keyboard.press('Tab');
          assert.equal(await page.evaluate(() => !!document.activeElement?.closest('dialog[open]')), true, 'focus stays in the dialog');
        }
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Update server from local');

        // "Dismiss", then an install whose sign-in is lost while it is followed.
        await page.getByRole('button', { name: 'Dismiss' }).click();
        await page.getByRole('button', { name: 'Install Tessaryn on this server' }).click();
        await page.getByTestId('job-step').getByText('Uploading').waitFor();
        progress = null;
        await page.getByTestId('job-error').getByText('Sign in required to view install progress.').waitFor({ timeout: 10000 });
        // Nothing but the page's own backend was asked ("Open" links are links only).
        const hosts = new Set(app.requests.map((r) => new URL(r.url).host));
        for (const host of hosts) assert.ok(host === new URL(app.origin).host || host === `127.0.0.1:${backend.port}`, host);
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    test('a custom install script with the source it fetches: the two fields show with a script address and go with it', async () => {
      const backend = await startMockBackend({
        connections,
        routes: baseRoutes({
          'POST /api/agent-tools/execute': () => [200, { success: true, data: { status: 'started', job_id: 'inst-9' } }],
          'GET /api/remote-install/progress/inst-9': () => [200, { status: 'installing', progress: 8, current: 'Running install script on server…', session_kind: 'install', log: [] }],
        }),
      });
      const app = await openApp(browser, backend, '/server-install', { storage: { tessaryn_dark_mode: '1' } });
      const sent = recordJobRequests(app.page);
      try {
        const { page } = app;
        await page.getByRole('tab', { name: 'Advanced' }).click();
        assert.equal(await page.getByTestId('script-source').count(), 0, 'no source fields for the uploaded install');
        await page.getByLabel('Custom install script URL').fill(' https://get.example.com/install.sh ');
        const digest = 'AB12'.repeat(16);
        await page.getByLabel('Source archive URL (https)').fill('https://get.example.com/tessaryn-source.tar.gz');
        await page.getByLabel('Source archive SHA-256').fill(digest);
        await screenshot(page, 'server-install-script-source');
        await page.getByRole('tab', { name: 'Install' }).click();
        await page.getByRole('button', { name: 'Install Tessaryn on this server' }).click();
        await until(() => sent.some((r) => r.path === '/api/agent-tools/execute'), { message: 'the install sent' });
        const payload = sent.find((r) => r.path === '/api/agent-tools/execute').body.payload;
        assert.equal(payload.install_script_url, 'https://get.example.com/install.sh');
        assert.equal(payload.source_url, 'https://get.example.com/tessaryn-source.tar.gz');
        assert.equal(payload.source_sha256, digest.toLowerCase());
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    /**
     * The install screen on a real backend with a target typed (127.0.0.1, a user and a password, no
     * port touched) and the install offered: `body` gets the page, the job requests it sent and the
     * install button. No page error may come up.
     */
    async function onInstallScreenOfRealBackend(t, body) {
      if (!BACKEND_PROGRAM) return t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
      const backend = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin() } });
      const app = await openApp(browser, backend, '/server-install', { storage: { tessaryn_dark_mode: '1' } });
      const sent = recordJobRequests(app.page);
      try {
        const { page } = app;
        const install = page.getByRole('button', { name: 'Install Tessaryn on this server' });
        await page.getByLabel('Host').fill('127.0.0.1');
        await page.getByLabel('Username').fill('nobody');
        await page.getByLabel('Password', { exact: true }).fill('not-a-real-password');
        await until(() => install.isEnabled(), { message: 'the install is offered' });
        await body({ page, sent, install });
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    }

    /** Presses install (offered again) and waits for the job to end: the payload the install sent. */
    async function installPayloadSent({ page, sent, install }) {
      await until(() => install.isEnabled(), { message: 'the install is offered again' });
      await install.click();
      await until(() => sent.some((r) => r.path === '/api/agent-tools/execute'), { message: 'the install sent' });
      const { payload } = sent.find((r) => r.path === '/api/agent-tools/execute').body;
      await until(async () => /Failed|Complete/.test(await page.getByTestId('job-status').innerText()), { timeout: 120000, interval: 500, message: 'the install ends' });
      return payload;
    }

    test('the SSH port keeps what was typed and holds back the install while it is no port (real backend)', (t) =>
      onInstallScreenOfRealBackend(t, async ({ page, sent, install }) => {
        const rule = 'SSH port must be a whole number from 1 to 65535';
        const port = page.getByLabel('SSH port');
        for (const typed of ['70000', '0']) {
          await port.fill(typed);
          await page.getByTestId('target-card').getByText(rule).waitFor();
          assert.equal(await port.inputValue(), typed);
          assert.equal(await install.isEnabled(), false, typed);
        }
        // The field that says what is wrong keeps its amber border while the user is still in it.
        const border = () => port.evaluate((el) => getComputedStyle(el).borderTopColor);
        await port.focus();
        const focusedBorder = await border();
        await screenshot(page, 'server-install-ssh-port-refused-focused');
        await port.blur();
        assert.equal(await border(), focusedBorder, 'the border of the refused field, with and without the focus');
        await screenshot(page, 'server-install-ssh-port-refused');
        // What the browser cannot read as a number: the field says so too.
        await port.fill('');
        await port.pressSequentially('2e');
        await until(async () => (await port.evaluate((el) => el.validity.badInput)) === true, { message: 'the field holds what is no number' });
        await page.getByTestId('target-card').getByText(rule).waitFor();
        assert.equal(await install.isEnabled(), false);
        assert.equal(sent.length, 0);
        // A port: the install runs on it.
        await port.fill('1');
        await until(() => install.isEnabled(), { message: 'the install is offered again' });
        assert.equal(await page.getByTestId('target-card').getByText(rule).count(), 0);
        assert.equal((await installPayloadSent({ page, sent, install })).port, 1);
      }));

    test('the frontend port keeps what was typed and holds back the install while it is no port (real backend)', (t) =>
      onInstallScreenOfRealBackend(t, async ({ page, sent, install }) => {
        const rule = 'Frontend port must be a whole number from 1 to 65535';
        await page.getByRole('tab', { name: 'Advanced' }).click();
        const port = page.getByLabel('Tessaryn frontend port (on server)');
        await port.fill('70000');
        await page.getByTestId('advanced-tab').getByText(rule).first().waitFor();
        assert.equal(await port.inputValue(), '70000');
        // Said under the field itself, and the maintenance jobs are held back on this tab.
        assert.equal(await port.locator('xpath=..').getByText(rule).count(), 1);
        assert.equal(await page.getByRole('button', { name: 'Re-run verification' }).isEnabled(), false);
        await port.blur();
        await screenshot(page, 'server-install-frontend-port-refused');
        // The Install tab holds the install back and says why.
        await page.getByRole('tab', { name: 'Install' }).click();
        await page.getByTestId('advanced-port-problem').getByText(rule).waitFor();
        assert.equal(await install.isEnabled(), false);
        await page.getByTestId('advanced-port-problem').scrollIntoViewIfNeeded();
        await screenshot(page, 'server-install-frontend-port-holds-install');
        assert.equal(sent.length, 0);
        // Fixed: the text typed is still there; the install runs on the port typed.
        await page.getByRole('tab', { name: 'Advanced' }).click();
        assert.equal(await port.inputValue(), '70000');
        await port.fill('8181');
        await until(async () => (await page.getByText(rule).count()) === 0, { message: 'the rule is no longer said' });
        await page.getByRole('tab', { name: 'Install' }).click();
        assert.equal((await installPayloadSent({ page, sent, install })).frontend_port, 8181);
      }));

    test('self-host (real backend): nobody installs from here; an administrator may re-verify and repair', async (t) => {
      if (!BACKEND_PROGRAM) return t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
      const { origin, backend } = await selfHostInstance();
      const tabs = [];
      try {
        await signUpAdminAndPlainUser(backend);
        const fill = async (page) => {
          await page.getByLabel('Host').fill('127.0.0.1');
          await page.getByLabel('SSH port').fill('1');
          await page.getByLabel('Username').fill('nobody');
          await page.getByLabel('Password', { exact: true }).fill('not-a-real-password');
        };

        const user = await signInTab(browser, origin, backend, 'plain@example.test', 'plain-pass-1');
        tabs.push(user);
        await user.page.goto(`${origin}/server-install`);
        await user.page.getByTestId('self-host-banner').getByText('Self-host: You must be signed in as an administrator to start or view a remote install.', { exact: false }).waitFor();
        await fill(user.page);
        // A fresh install runs from a local installation only: offered nowhere here, and the page says why.
        const localOnly = 'A fresh install runs from the Tessaryn app on your computer (local mode), not from a self-hosted server.';
        await user.page.getByTestId('install-local-only').getByText(localOnly).waitFor();
        assert.equal(await user.page.getByRole('button', { name: 'Install Tessaryn on this server' }).isEnabled(), false);

        const admin = await signInTab(browser, origin, backend, 'admin@example.test', 'admin-pass-1');
        tabs.push(admin);
        const { page } = admin;
        await page.goto(`${origin}/server-install`);
        await page.getByTestId('self-host-banner').getByText('Signed in as', { exact: false }).waitFor();
        await fill(page);
        await page.getByTestId('install-local-only').getByText(localOnly).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Install Tessaryn on this server' }).isEnabled(), false);
        assert.equal(await page.getByText('Action not available in this context', { exact: false }).count(), 0);
        await screenshot(page, 'server-install-self-host-admin');
        await page.getByRole('tab', { name: 'Advanced' }).click();
        // The default maintenance role (server_ops_agent) is scoped to a local installation, so the gate
        // refuses it here; the administrator role may run both.
        const picker = page.getByTestId('maintenance').getByTestId('run-as-picker');
        await picker.getByRole('button').click();
        await page.getByRole('option', { name: 'Admin Agent' }).click();
        for (const name of ['Re-run verification', 'Repair stack (pull images + compose up)']) {
          await page.getByRole('button', { name }).click();
          await page.getByRole('tab', { name: 'Install' }).click();
          // The job started (it has a session); it then fails to reach the made-up SSH target.
          await page.getByTestId('progress-panel').getByText('Install session', { exact: false }).waitFor({ timeout: 20000 }).catch(async (e) => {
            throw new Error(`${name}: ${await page.getByTestId('progress-panel').innerText()}\n${e.message}`);
          });
          await until(async () => /Failed|Complete/.test(await page.getByTestId('job-status').innerText()), { timeout: 120000, interval: 500, message: `${name} ends` });
          await page.getByRole('button', { name: 'Clear result' }).click();
          await page.getByRole('tab', { name: 'Advanced' }).click();
        }
      } finally {
        for (const tab of tabs) await tab.close();
        await backend.close();
      }
    });

    test('on the SSH target host (tests/target_host)', (t) => runFileInTarget(t, THIS_FILE));
  });
} else {
  // The web service of the compose emulator (tests/target_host/compose_launcher.h): /health answers
  // /etc/fake-docker/health.json, the health of a server edition at this installation's version.
  const header = readFileSync(join(REPO, 'tests', 'target_host', 'compose_launcher.h'), 'utf8');
  const WEB_LAUNCHER = header.slice(header.indexOf('R"PY(') + 5, header.indexOf(')PY"'));
  const HEALTH = JSON.stringify({ status: 'healthy', version: VERSION, database: 'sqlite', migrations_ready: true });

  /** The real backend with a small source tree to install, trusting the target, with saved servers t1 and t2. */
  async function installBackend(t) {
    if (!BACKEND_PROGRAM) {
      t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
      return null;
    }
    const src = mkdtempSync(join(tmpdir(), 'tessaryn-install-src-'));
    writeFileSync(join(src, 'VERSION'), `${VERSION}\n`);
    mkdirSync(join(src, 'app', 'server', 'app'), { recursive: true });
    writeFileSync(join(src, 'app', 'server', 'app', 'main.cc'), 'int main() {}\n');
    writeFileSync(join(src, 'app', 'VERSION'), `${VERSION}\n`);
    cpSync(join(REPO, 'install'), join(src, 'install'), { recursive: true });
    const backend = await startRealBackend({
      program: BACKEND_PROGRAM,
      env: {
        TESSARYN_MODE: 'local',
        APP_PUBLIC_URL: await desktopOrigin(),
        TESSARYN_REPO_ROOT: src,
        TESSARYN_APP_VERSION: VERSION,
        REMOTE_INSTALL_COMPOSE_RUNNING_RETRIES: '3',
        REMOTE_INSTALL_COMPOSE_RUNNING_DELAY_SEC: '1',
        REMOTE_INSTALL_HEALTH_RETRIES: '30',
        REMOTE_INSTALL_HEALTH_DELAY_SEC: '1',
        REMOTE_INSTALL_REPAIR_GRACE_SEC: '0.2',
        REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB: '64',
      },
    });
    const ssh = join(backend.home, 'home', '.ssh');
    mkdirSync(ssh, { recursive: true, mode: 0o700 });
    writeFileSync(join(ssh, 'known_hosts'), target.knownHosts, { mode: 0o600 });
    const user = target.users.nopasswd;
    await seedConnections(backend, {
      t1: { id: 't1', name: 'Target', host: target.host, port: target.port, username: user.name, password: user.password, provider: 'other' },
      t2: { id: 't2', name: 'Other', host: '127.0.0.2', port: target.port, username: user.name, password: user.password, provider: 'other' },
    });
    const exec = target.exec(`rm -rf /opt/tessaryn && mkdir -p /etc/fake-docker && printf 'exec sleep 600\\n' > /etc/fake-docker/backend.sh && rm -f /etc/fake-docker/up-slow`);
    assert.equal(exec.status, 0, exec.out);
    writeFileSync(target.path('/etc/fake-docker/web.sh'), WEB_LAUNCHER);
    writeFileSync(target.path('/etc/fake-docker/health.json'), HEALTH);
    const close = backend.close;
    backend.close = async () => {
      target.exec('cd /opt/tessaryn 2>/dev/null && docker compose --project-directory /opt/tessaryn -f install/docker-compose.yml down >/dev/null 2>&1; true');
      await close();
      rmSync(src, { recursive: true, force: true });
    };
    return backend;
  }

  const panel = (page) => page.getByTestId('progress-panel');
  async function waitFinished(page, timeout = 240000) {
    await until(async () => /Complete|Failed|Cancelled/.test(await page.getByTestId('job-status').innerText()), { timeout, interval: 500, message: 'the job ends' });
    return page.getByTestId('job-status').innerText();
  }

  describe('server install on the SSH target host', () => {
    test('install a saved server through the page, reopen it mid-job, update, re-verify, repair, roll back and reconcile', async (t) => {
      const backend = await installBackend(t);
      if (!backend) return;
      // The install's compose "up" waits, so the job is seen at its step when the screen is reopened.
      target.exec('echo "25 1" > /etc/fake-docker/up-slow');
      const app = await openApp(browser, backend, '/server-install?connection=t1');
      const sent = recordJobRequests(app.page);
      try {
        const { page } = app;
        await until(async () => (await page.getByLabel('Host').inputValue()) === target.host, { message: 'the saved server fills the form' });
        assert.equal(await page.getByLabel('Username').inputValue(), target.users.nopasswd.name);
        assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('placeholder'), '(Saved securely in vault. Type to override)');
        // The saved server's secrets are in the vault: nothing to type, and no hint that something is missing.
        assert.equal(await page.getByText('Enter an SSH password or private key to continue.').count(), 0);
        const install = page.getByRole('button', { name: 'Install Tessaryn on this server' });
        assert.equal(await install.isEnabled(), true, 'a saved server needs nothing typed');

        // A half-given bootstrap administrator blocks the install.
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByLabel('Bootstrap email').fill('admin@example.com');
        await page.getByRole('tab', { name: 'Install' }).click();
        assert.equal(await install.isEnabled(), false);
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByLabel('Bootstrap password').fill('12345');
        await page.getByRole('tab', { name: 'Install' }).click();
        assert.equal(await install.isEnabled(), false);
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByLabel('Bootstrap password').fill('s3cret-Pass');
        await page.getByRole('tab', { name: 'Install' }).click();
        assert.equal(await install.isEnabled(), true);

        await install.click();
        await panel(page).getByText('Executing with Admin Agent role').waitFor({ timeout: 30000 });
        await until(async () => (await page.getByTestId('log-count').innerText()) !== '0 lines', { timeout: 60000, message: 'the log streams' });

        // Reopened while the job runs: the job is shown at its step and polled on.
        await page.goto(`${app.origin}/servers`);
        await page.getByTestId('sidebar').waitFor({ timeout: 30000 });
        await page.goto(`${app.origin}/server-install`);
        await page.getByTestId('job-dot').waitFor({ timeout: 30000 });
        await until(async () => /Installing|Verifying/.test(await page.getByTestId('job-status').innerText()), { message: 'the running job is shown' });
        const status = await waitFinished(page);
        assert.match(status, /Complete/, await page.getByTestId('install-log').innerText());
        await page.getByText('✅ Tessaryn installed and running').waitFor();
        await screenshot(page, 'server-install-installed');

        // What went to the gate: the saved server's id, the chosen role, no secret.
        const first = sent.find((r) => r.body?.tool_id === 'install_tessaryn_server');
        assert.ok(first, JSON.stringify(sent));
        assert.equal(first.body.payload.connection_id, 't1');
        assert.equal(first.body.payload.confirmed, true);
        assert.equal(first.body.payload.bootstrap_admin_email, 'admin@example.com');
        assert.deepEqual([first.body.context.role_id, first.body.context.role, first.body.context.source], ['admin_agent', 'admin_agent', 'ui']);

        // Typed secrets live in the screen alone: browser storage holds only the role choices.
        const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
        assert.equal(stored.includes('s3cret-Pass'), false);
        assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_role_install_server')), 'admin_agent');

        // The Troubleshoot tab after a bootstrap install.
        await page.getByRole('tab', { name: 'Troubleshoot' }).click();
        await page.getByText('Sign in (bootstrap admin)').waitFor();
        await page.getByText('the installer does not install Docker: the server needs Docker with the Compose plugin', { exact: false }).waitFor();
        assert.equal(await page.getByText('installs Docker system-wide', { exact: false }).count(), 0);
        assert.equal(await page.getByTestId('port-grep').innerText(), "grep '^TESSARYN_FRONTEND_PORT=' /opt/tessaryn/.env");

        // History lists the run.
        await page.getByRole('tab', { name: 'History' }).click();
        await page.getByTestId('history-entry').first().getByText('Completed').waitFor({ timeout: 20000 });
        await shootTabs(page, 'server-install');

        // Update from this installation: same version, allowed, confirmed in the dialog.
        await page.getByTestId('version-comparison').getByText(`Same version (v${VERSION})`, { exact: false }).waitFor({ timeout: 30000 });
        await page.getByRole('button', { name: 'Update server from local' }).click();
        await page.locator('dialog[open]').getByRole('button', { name: 'Update server' }).click();
        await panel(page).getByText(/Updating server|Verifying/).first().waitFor({ timeout: 30000 });
        assert.match(await waitFinished(page), /Complete/, await page.getByTestId('install-log').innerText());
        await page.getByText('Updated successfully — server version matches this panel. Data preserved; health verified.').waitFor();

        // Re-verify and repair from the Advanced tab (the repair role).
        for (const name of ['Re-run verification', 'Repair stack (pull images + compose up)']) {
          await page.getByRole('tab', { name: 'Advanced' }).click();
          await page.getByRole('button', { name }).click();
          await page.getByRole('tab', { name: 'Install' }).click();
          await panel(page).getByText('Executing with Server Ops Agent role').waitFor({ timeout: 30000 });
          assert.match(await waitFinished(page), /Complete/, await page.getByTestId('install-log').innerText());
        }

        // A step that hangs (compose up held by the target's control file) is ended by Cancel: the job ends
        // "Cancelled" and the next job (the rollback below) runs.
        target.exec('echo "600 1" > /etc/fake-docker/up-slow');
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByRole('button', { name: 'Repair stack (pull images + compose up)' }).click();
        await page.getByRole('tab', { name: 'Install' }).click();
        // The emulator takes the control file away as its "up" starts waiting.
        await until(() => target.exec('test ! -e /etc/fake-docker/up-slow').status === 0, { timeout: 60000, message: 'the step hangs' });
        await page.getByRole('button', { name: 'Cancel repair' }).click();
        assert.match(await waitFinished(page), /Cancelled/, await page.getByTestId('install-log').innerText());

        // Rollback to the update's snapshot: offered in the history, not added to it. The history is
        // counted once the page shows the backend's answer (the last run's entry included).
        const entries = page.getByTestId('history-entry');
        const shownHistory = async () => {
          const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/remote-install/history' && r.request().method() === 'GET');
          await page.getByRole('tab', { name: 'History' }).click();
          const items = (await (await answered).json()).items;
          await until(async () => (await entries.count()) === items.length, { message: `the history shows its ${items.length} entries` });
          return items.length;
        };
        const before = await shownHistory();
        await entries.getByRole('button', { name: 'Rollback' }).first().waitFor({ timeout: 30000 });
        await entries.getByRole('button', { name: 'Rollback' }).first().click();
        await until(() => app.dialogs.some((d) => d.startsWith('Are you sure you want to rollback to tessaryn-code-')), { message: 'the rollback asks first' });
        await page.getByRole('tab', { name: 'Install' }).click();
        assert.match(await waitFinished(page), /Complete/, await page.getByTestId('install-log').innerText());
        assert.match(await page.getByTestId('job-step').innerText(), /^Rollback (complete!|successfully applied!)$/);
        // A rollback says what it put back, never that the server was updated.
        assert.match(await page.getByTestId('rollback-done').innerText(), /^Rolled back to tessaryn-code-\S+\.tar\.gz — health verified\.$/);
        assert.equal(await page.getByText('Updated successfully', { exact: false }).count(), 0);
        assert.equal(await shownHistory(), before);

        // Reconcile on the target: ports, health and compose count; another saved server shows its own.
        await page.getByRole('tab', { name: 'Install' }).click();
        await page.getByRole('button', { name: 'Reconcile with server' }).click();
        const summary = page.getByTestId('reconcile-summary');
        await summary.getByText('Services (compose):', { exact: false }).waitFor({ timeout: 120000 });
        assert.match(await summary.innerText(), /Ports: .*8080/);
        assert.match(await summary.innerText(), /Health: OK/);
        await screenshot(page, 'server-install-reconcile');
        await page.getByTestId('saved-server').getByRole('button').first().click();
        await page.getByRole('option', { name: /^Other/ }).click();
        await until(async () => (await page.getByLabel('Host').inputValue()) === '127.0.0.2', { message: 'the other server fills the form' });

        // Every job request named the saved server and carried no SSH secret.
        const tools = sent.filter((r) => r.path === '/api/agent-tools/execute').map((r) => r.body.tool_id);
        for (const tool of ['install_tessaryn_server', 'update_server_from_local', 'reverify_server', 'repair_stack']) assert.ok(tools.includes(tool), tools.join());
        assert.ok(tools.includes('cancel_remote_install_job'), tools.join());
        for (const r of sent) {
          const payload = r.body.payload ?? r.body;
          // A cancel names its job, not a server.
          if (r.body.tool_id !== 'cancel_remote_install_job') assert.equal(payload.connection_id ?? payload.server_id, 't1', JSON.stringify(r.body));
          for (const key of ['password', 'private_key', 'sudo_password']) assert.equal(key in payload, false, `${r.path} sent ${key}`);
          assert.equal(JSON.stringify(r.body).includes(target.users.nopasswd.password), false);
        }
        assert.deepEqual(app.errors, []);
      } catch (e) {
        const shown = await app.page.getByTestId('server-install').innerText().catch(() => '(no screen)');
        throw new Error(`${e.message}\n--- screen ---\n${shown}\n--- backend ---\n${backend.stderr?.() ?? ''}`.slice(0, 20000));
      } finally {
        await app.close();
        await backend.close();
      }
    });
  });
}

// The Settings screen against the real backend: the instance mode and backend address, the MCP wiring
// (Cursor's mcp.json in the backend's HOME, the agent files of a registered project folder), the tool
// registry, the shared connections, the database tools, pairing tokens, the self-update's lost answer,
// and, in self-host mode, what an administrator and a plain user see. Screenshots of every tab.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { isAbsolute, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BACKEND_PROGRAM, openApp, seedConnections, seedProjects, selfHostInstance, signInTab, signUpAdminAndPlainUser, startRegistryBackend, tabTo } from './app-helpers.mjs';
import { httpJson, launchBrowser, screenshot, screenshotsDarkAndLight, startRealBackend, desktopOrigin, until, waitPastStartup } from './harness.mjs';
import { startVekNode } from './vek-node.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** Records every text the page copies (the page reads `navigator.clipboard` at each copy). */
async function recordCopies(page) {
  await page.evaluate(() => {
    window.__copies = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => void window.__copies.push(t) } });
  });
  return () => page.evaluate(() => window.__copies);
}

const openTab = async (page, name) => {
  await page.getByRole('tab', { name }).click();
  await page.locator(`[role="tab"][aria-selected="true"]`, { hasText: name }).waitFor();
};

const shots = screenshotsDarkAndLight;

const online = (page) => page.getByTestId('backend-status').getByText('Connected').waitFor();

describe('settings (real backend, local)', { skip }, () => {
  test('general: mode choice, backend address; agents: MCP setup, copies, sync, registry; screenshots', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const folder = mkdtempSync(join(tmpdir(), 'tessaryn-settings-project-'));
    const cursor = join(backend.home, 'home', '.cursor');
    mkdirSync(cursor, { recursive: true });
    writeFileSync(join(cursor, 'mcp.json'), JSON.stringify({ mcpServers: { other: { url: 'http://example.test/mcp' } } }, null, 2));
    await seedProjects(backend, [{ id: 'p1', name: 'Alpha', slug: 'alpha', projectFolder: folder }]);
    rmSync(join(folder, 'AGENTS.md'), { force: true });
    const app = await openApp(browser, backend, '/settings');
    try {
      const { page } = app;
      await online(page);
      const copies = await recordCopies(page);

      // The current mode hides "Apply"; another choice shows it with the sign-in note.
      const apply = page.getByTestId('instance-mode-card').getByRole('button', { name: 'Apply' });
      assert.equal(await apply.count(), 0);
      await page.getByRole('radio', { name: /Self-Host/ }).check();
      await apply.waitFor();
      await page.getByText('You will need to sign in after the page refreshes.').waitFor();
      await page.getByRole('radio', { name: /Local/ }).check();
      await until(async () => (await apply.count()) === 0, { message: 'Apply hidden again' });
      assert.equal(await page.getByTestId('team-users-card').count(), 0, 'no Team & users card in local mode');
      await shots(page, 'settings-general');

      // The backend address: slashes trimmed and stored; an ftp address refused with the alert.
      const field = page.getByLabel('API Base URL');
      // It shows the address the page talks to (the port the desktop window injected), nothing built in.
      assert.equal(await field.inputValue(), `http://127.0.0.1:${backend.port}`);
      await field.fill(` http://127.0.0.1:${backend.port}/// `);
      await page.getByTestId('backend-card').getByRole('button', { name: 'Apply' }).click();
      await page.getByTestId('backend-card').getByRole('button', { name: 'Saved' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_backend_url')), `http://127.0.0.1:${backend.port}`);
      assert.equal(await field.inputValue(), `http://127.0.0.1:${backend.port}`);
      await field.fill('ftp://127.0.0.1:21');
      await page.getByTestId('backend-card').getByRole('button', { name: /Apply|Saved/ }).click();
      await until(() => app.dialogs.includes('Enter a valid backend URL (example: http://localhost:8000)'), { message: 'the address alert' });
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_backend_url')), `http://127.0.0.1:${backend.port}`);

      // Agents: "Setup MCP" keeps the other server and adds ours.
      await openTab(page, 'Agents');
      await page.getByRole('button', { name: 'Setup MCP' }).click();
      await page.getByRole('button', { name: 'Configured' }).waitFor();
      await page.getByText('Restart your IDE to use it.').waitFor();
      const written = JSON.parse(readFileSync(join(cursor, 'mcp.json'), 'utf8'));
      assert.deepEqual(written.mcpServers.other, { url: 'http://example.test/mcp' });
      assert.ok(written.mcpServers.tessaryn, JSON.stringify(written));

      // "Copy config" copies the client configuration indented by 2; "Copy URL" the address.
      await page.getByRole('button', { name: 'Copy config' }).click();
      await page.getByText('Copied to clipboard.').waitFor();
      const config = (await httpJson('GET', `${backend.url}/api/mcp/client-config`)).body.config;
      await until(async () => (await copies()).includes(JSON.stringify(config, null, 2)), { message: 'the config copied' });
      await page.getByRole('button', { name: 'Copy URL' }).click();
      await until(async () => (await copies()).includes(`http://127.0.0.1:${backend.port}/mcp`), { message: 'the URL copied' });
      await page.getByRole('button', { name: 'Copy Claude Code command' }).click();
      const command = (await httpJson('GET', `${backend.url}/api/mcp/client-config`)).body.claudeCodeCommand;
      if (command) await until(async () => (await copies()).includes(command), { message: 'the Claude Code command copied' });
      else await page.getByText('This computer cannot run the MCP connector (no working python3 was found).').waitFor();

      // "Sync Agent Configs" rewrites the project folder's agent files.
      await page.getByRole('button', { name: 'Sync Agent Configs' }).click();
      await page.getByRole('button', { name: 'Synced' }).waitFor();
      assert.match(readFileSync(join(folder, 'AGENTS.md'), 'utf8'), /<!-- tessaryn:agents-md:start -->/);

      // The registry: no saved connection → the three connection flags false; rows read Yes/No.
      await page.getByTestId('tool-row').first().waitFor();
      const evaluated = page.waitForRequest((r) => r.url().endsWith('/api/agent-tools/evaluate'));
      await page.getByRole('button', { name: 'Evaluate availability (this session)' }).click();
      const body = (await evaluated).postDataJSON();
      assert.deepEqual(
        [body.context.has_server_connection, body.context.has_ssh_credentials, body.context.has_install_context, body.context.has_project, body.context.runtime_mode],
        [false, false, false, true, 'local'],
      );
      await page.getByTestId('tool-available').first().waitFor();
      const cells = await page.getByTestId('tool-available').allInnerTexts();
      assert.ok(cells.every((c) => c === 'Yes' || c === 'No') && cells.includes('No'), cells.join());
      const refused = page.getByTestId('tool-available').filter({ hasText: 'No' }).first();
      assert.ok(await refused.getAttribute('title'), 'a refused row carries its reason as tooltip');
      await shots(page, 'settings-agents');

      // Notifications: the default channel editor.
      await openTab(page, 'Notifications');
      await page.getByTestId('default-notifications-card').waitFor();
      await shots(page, 'settings-notifications');

      // Apply "Self-Host": PUT, the page reloads and asks for sign-in.
      await openTab(page, 'General');
      await page.getByRole('radio', { name: /Self-Host/ }).check();
      const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/app/mode'));
      await apply.click();
      assert.deepEqual((await put).postDataJSON(), { mode: 'self-host' });
      await page.getByRole('button', { name: 'Saved — refreshing...' }).waitFor();
      await until(() => app.reloaded().catch(() => false), { message: 'the page reloaded', timeout: 15000 });
      await waitPastStartup(page);
      await page.locator('#signin-identifier, #signup-email, [data-testid="signin-screen"], [data-testid="signup-screen"]').first().waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test('servers tab deletes after confirming; system tab: database, tokens, lost self-update; stopped backend', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedConnections(backend, {
      c1: { id: 'c1', name: 'Box One', host: '10.0.0.1', port: 22, username: 'root', password: 'pw-1', provider: 'hetzner' },
      c2: { id: 'c2', name: 'Box Two', host: '10.0.0.2', port: 2222, username: 'ops', password: 'pw-2', provider: 'aws' },
    });
    const app = await openApp(browser, backend, '/settings');
    try {
      const { page } = app;
      await online(page);

      await openTab(page, 'Servers');
      await page.getByTestId('settings-connection').nth(1).waitFor();
      await shots(page, 'settings-servers');
      const row = page.getByTestId('settings-connection').filter({ hasText: 'Box One' });
      await row.hover();
      await row.getByRole('button', { name: 'Delete Box One' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByText('Remove Server').waitFor();
      await dialog.getByRole('button', { name: /Remove/ }).click();
      await until(async () => {
        const saved = (await httpJson('GET', `${backend.url}/api/deploy/connections`)).body;
        const ids = Object.values(saved.connections ?? saved).map((c) => c.id);
        return !ids.includes('c1') && ids.includes('c2');
      }, { message: 'c1 gone from the saved connections' });
      await page.goto(`${app.origin}/servers`);
      await page.getByTestId('server-card').first().waitFor();
      assert.deepEqual(await page.getByTestId('server-card').locator('h2').allInnerTexts(), ['Box Two']);

      await page.goto(`${app.origin}/settings`);
      await online(page);
      await openTab(page, 'System');
      // The database: pragmas, counts, integrity, a backup that exists.
      await page.getByTestId('db-pragmas').waitFor();
      await page.getByTestId('db-counts').waitFor();
      await page.getByRole('button', { name: 'Run integrity check' }).click();
      assert.equal(await page.getByTestId('integrity-result').innerText(), 'Integrity: OK');
      await page.getByRole('button', { name: 'Create backup' }).click();
      const line = await page.getByTestId('backup-result').innerText();
      const m = /^Backup: (.+) \((.+)\)$/.exec(line);
      assert.ok(m, line);
      const file = isAbsolute(m[1]) ? m[1] : join(backend.home, m[1]);
      assert.ok(existsSync(file) && statSync(file).size > 0, `${file} exists`);

      // Pairing tokens are a self-hosted server's: a local instance says where they come from, with no
      // refusal in red and no list call that would be refused.
      await page.getByTestId('team-tokens-local').waitFor();
      assert.match(await page.getByTestId('team-tokens-local').innerText(), /generated on the Master Server/);
      assert.equal(await page.getByTestId('team-tokens-card').getByRole('alert').count(), 0);
      await shots(page, 'settings-system');

      // A self-update whose connection is lost leaves its mark; the version unchanged on reopening
      // says it did not complete, and the mark is gone. The token never reaches storage.
      await page.route('**/api/system/update/self', (route) => route.abort('connectionreset'));
      await page.getByLabel('Master Server URL').fill('https://master.example.test');
      await page.getByLabel('Master Pairing Token').fill('secret-pairing-token');
      await page.getByRole('button', { name: 'Update Now' }).click();
      await page.getByText('Tessaryn is restarting with the new update. The page will refresh automatically...').waitFor();
      const stored = await page.evaluate(() => ({ ...localStorage }));
      assert.equal(stored.tessaryn_update_in_progress, '1');
      assert.equal(stored.tessaryn_update_server_url, 'https://master.example.test');
      assert.ok(!JSON.stringify(stored).includes('secret-pairing-token'));
      const version = (await httpJson('GET', `${backend.url}/api/system/version`)).body.version;
      await page.unroute('**/api/system/update/self');
      await page.goto(`${app.origin}/settings`);
      await online(page);
      await openTab(page, 'System');
      await page.getByText(`The update did not complete (still v${version}). Check the backend log.`).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_update_in_progress')), null);
      assert.equal(await page.getByLabel('Master Pairing Token').inputValue(), '');
      assert.equal(await page.getByLabel('Master Server URL').inputValue(), 'https://master.example.test');

      // A "warning" answer (dependency setup failed after the code was placed) is amber and clears the mark.
      await page.route('**/api/system/update/self', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'warning', message: 'Code downloaded and extracted, but dependency setup failed.' }) }),
      );
      await page.getByLabel('Master Pairing Token').fill('secret-pairing-token');
      await page.getByRole('button', { name: 'Update Now' }).click();
      const warning = page.getByTestId('update-message').getByText('Code downloaded and extracted, but dependency setup failed.');
      await warning.waitFor();
      assert.match(await page.getByTestId('update-message').getAttribute('class'), /amber/);
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_update_in_progress')), null);
      await page.unroute('**/api/system/update/self');

      // A rollback asks first, then shows what the backend answered. The listed archive is one the
      // backend does not keep: this backend runs from the build's own checkout, whose kept archives
      // a real rollback would place over it (ui_e2e_self_update rolls back in a tree of its own).
      await page.route('**/api/system/update/rollbacks', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ rollbacks: [{ filename: 'tessaryn-rollback-20260101-000000.tgz', size: 3145728, date: '2026-01-01T00:00:00Z' }] }) }),
      );
      await page.goto(`${app.origin}/settings`);
      await online(page);
      await openTab(page, 'System');
      const entry = page.getByTestId('rollback-entry').first();
      await entry.waitFor();
      const archive = (await entry.innerText()).match(/(\S+\.tgz)/)?.[1];
      await entry.getByRole('button', { name: 'Rollback' }).click();
      await until(() => app.dialogs.some((d) => d.startsWith(`Are you sure you want to rollback to ${archive}?`)), { message: 'the rollback question' });
      await page.getByTestId('update-message').getByText('Rollback file not found.').waitFor();
      await page.unroute('**/api/system/update/rollbacks');

      // A real refusal of the backend (an address that is not https) is an error, and clears the mark.
      await page.getByLabel('Master Server URL').fill('http://master.example.test');
      await page.getByLabel('Master Pairing Token').fill('x');
      await page.getByRole('button', { name: 'Update Now' }).click();
      await page.getByText('master_server_url must use https').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_update_in_progress')), null);

      // The backend stopped: the actions that need it are disabled, the local copies still copy.
      await backend.close();
      await page.getByTestId('settings-footer').waitFor();
      await openTab(page, 'General');
      await page.getByTestId('backend-status').click();
      await page.getByTestId('backend-status').getByText('Offline').waitFor();
      await openTab(page, 'Agents');
      const copies = await recordCopies(page);
      for (const name of ['Copy config', 'Copy Claude Code command', 'Setup MCP', 'Sync Agent Configs', 'Evaluate availability (this session)']) {
        assert.equal(await page.getByRole('button', { name }).isDisabled(), true, name);
      }
      await page.getByRole('button', { name: 'Copy URL' }).click();
      await page.getByRole('button', { name: 'copy command' }).click();
      await until(async () => (await copies()).length === 2, { message: 'two copies' });
      assert.deepEqual(await copies(), [`http://127.0.0.1:${backend.port}/mcp`, `curl -s http://127.0.0.1:${backend.port}/api/mcp/setup-script | node`]);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('keyboard: tabs by arrow keys, a dialog keeps focus and Escape returns it', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedConnections(backend, { c1: { id: 'c1', name: 'Box One', host: '10.0.0.1', port: 22, username: 'root', password: 'pw', provider: 'custom' } });
    const app = await openApp(browser, backend, '/settings');
    try {
      const { page } = app;
      await online(page);
      await page.getByRole('tab', { name: 'General' }).focus();
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      await page.locator('[role="tab"][aria-selected="true"]', { hasText: 'Servers' }).waitFor();
      await tabTo(page, 'button', 'Add');
      await page.keyboard.press('Enter');
      await page.locator('dialog[open]').getByText('New Connection').waitFor();
      assert.ok(await page.evaluate(() => document.querySelector('dialog[open]').contains(document.activeElement)));
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'dialog closed' });
      assert.ok(await page.evaluate(() => (document.activeElement?.textContent ?? '').includes('Add')));
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

/** A local backend on a VEK node of its own; `close` ends both. */
async function backendWithNode() {
  const node = await startVekNode();
  try {
    const backend = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin(), ...node.backendEnv } });
    await until(async () => (await httpJson('GET', `${backend.url}/api/knowledge`)).body?.vek_available === true, { timeout: 30000, message: 'the backend reaches its node' });
    return { backend, node, close: async () => (await backend.close(), await node.stop()) };
  } catch (error) {
    await node.stop();
    throw error;
  }
}

const transferMessage = (page) => page.getByTestId('transfer-message');

/** Chooses `file` ({name, mimeType, buffer}) in the card's import picker, through its button. */
async function importFile(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Import Data' }).click()]);
  await chooser.setFiles(file);
}

describe('settings: my data against our VEK node', { skip }, () => {
  test('export downloads the dated bundle, a fresh backend imports it; a second import, a non-JSON file and a stopped node are refused', async () => {
    const source = await backendWithNode();
    const target = await backendWithNode();
    try {
      const base = source.backend.url;
      for (const entry of [
        { title: 'Restart the worker', category: 'Runbook', content: 'systemctl restart worker' },
        { title: 'Rotate the logs', category: 'Runbook', content: 'logrotate -f' },
      ]) {
        assert.equal((await httpJson('POST', `${base}/api/knowledge`, entry)).status, 200);
      }
      assert.equal((await httpJson('POST', `${base}/api/chunks`, { title: 'House style', content: 'Short sentences.' })).status, 201);
      const role = await httpJson('POST', `${base}/api/agent-roles`, { role_id: 'release_bot', label: 'Release bot', allowed_tools: [] });
      assert.equal(role.status, 200, JSON.stringify(role.body));

      let bundle;
      const app = await openApp(browser, source.backend, '/settings');
      try {
        const { page } = app;
        await online(page);
        await openTab(page, 'System');
        const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export My Data' }).click()]);
        const utcDay = new Date().toISOString().slice(0, 10);
        assert.equal(download.suggestedFilename(), `tessaryn-data-export-${utcDay}.json`);
        bundle = JSON.parse(readFileSync(await download.path(), 'utf8'));
        assert.deepEqual([bundle.knowledge.length, bundle.chunks.length, bundle.agent_roles.length], [2, 1, 1]);
        assert.deepEqual(bundle.knowledge.map((e) => e.title).sort(), ['Restart the worker', 'Rotate the logs']);
        assert.equal(bundle.agent_roles[0].id, 'release_bot');
        assert.equal(await transferMessage(page).innerText(), 'Export downloaded.');
        await shots(page, 'settings-my-data-export');
      } finally {
        await app.close();
      }

      const fresh = await openApp(browser, target.backend, '/settings');
      try {
        const { page } = fresh;
        await online(page);
        await openTab(page, 'System');
        const file = { name: `tessaryn-data-export-${bundle.exported_at.slice(0, 10)}.json`, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bundle, null, 2)) };
        await importFile(page, file);
        await transferMessage(page).getByText('Imported: 2 knowledge, 1 chunks, 1 agent roles.', { exact: true }).waitFor();
        const listed = (await httpJson('GET', `${target.backend.url}/api/knowledge`)).body.entries.filter((e) => e.source !== 'factory');
        assert.deepEqual(listed.map((e) => e.title).sort(), ['Restart the worker', 'Rotate the logs']);
        const roles = (await httpJson('GET', `${target.backend.url}/api/agent-roles`)).body;
        assert.ok(JSON.stringify(roles).includes('release_bot'), 'the role was recreated');
        await shots(page, 'settings-my-data-import');

        // Import makes fresh copies: the entries again, but the role's id is taken now.
        await importFile(page, file);
        await transferMessage(page).getByText('Imported: 2 knowledge, 1 chunks, 0 agent roles — 1 item(s) failed (see logs).', { exact: true }).waitFor();
        assert.match(await transferMessage(page).getAttribute('class'), /red/);

        // A file that is not JSON is refused in the page with the parser's own words; nothing is sent.
        const imports = () => fresh.requests.filter((r) => r.url.endsWith('/api/vek-data/import')).length;
        const sent = imports();
        const parse = await page.evaluate(() => {
          try {
            JSON.parse('not json at all');
            return '';
          } catch (e) {
            return e.message;
          }
        });
        await importFile(page, { name: 'notes.json', mimeType: 'application/json', buffer: Buffer.from('not json at all') });
        await transferMessage(page).getByText(`Import failed: ${parse}`, { exact: true }).waitFor();
        assert.equal(imports(), sent, 'nothing sent for a non-JSON file');

        // A JSON file that is not a bundle: the backend's refusal, as its text.
        await importFile(page, { name: 'other.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({ knowledge: 'everything' })) });
        await until(async () => /^Import failed: .*knowledge/.test(await transferMessage(page).innerText()), { message: 'the refusal of a body that is no bundle' }).catch(async (e) => {
          throw new Error(`${e.message}: ${await transferMessage(page).innerText()}`);
        });

        // The node stopped: an export would miss the user's content, so the backend refuses it.
        await target.node.stop();
        await until(async () => (await httpJson('GET', `${target.backend.url}/api/knowledge`)).body?.vek_available !== true, { timeout: 30000, message: 'the backend notices the node is gone' });
        await page.getByRole('button', { name: 'Export My Data' }).click();
        await transferMessage(page).getByText('Export failed: VEK service unavailable', { exact: true }).waitFor();
        await shots(page, 'settings-my-data-refused');
        assert.deepEqual(fresh.errors, []);
      } finally {
        await fresh.close();
      }
    } finally {
      await source.close();
      await target.close();
    }
  });
});

const signIn = (origin, backend, identifier, password) => signInTab(browser, origin, backend, identifier, password);

describe('settings (real backend, self-host)', { skip }, () => {
  test('an administrator sees Team & users, the update and the tokens; a plain user sees neither', async () => {
    const { origin, backend } = await selfHostInstance();
    try {
      await signUpAdminAndPlainUser(backend);

      const admin = await signIn(origin, backend, 'admin@example.test', 'admin-pass-1');
      try {
        await admin.page.goto(`${origin}/settings`);
        await waitPastStartup(admin.page);
        await admin.page.getByTestId('team-users-card').waitFor();
        await shots(admin.page, 'settings-general-self-host');
        await admin.page.getByRole('button', { name: 'Open Users' }).click();
        await admin.page.waitForURL((u) => u.pathname === '/settings/users');
        await admin.page.goto(`${origin}/settings`);
        await waitPastStartup(admin.page);
        await openTab(admin.page, 'System');
        await admin.page.getByTestId('system-update-card').waitFor();
        await admin.page.getByTestId('team-tokens-card').getByText('No pairing tokens yet.').waitFor();
        await admin.page.getByTestId('db-pragmas').waitFor();

        // Tokens: shown once, "Never used", answer /api/team/info until revoked.
        await admin.page.getByLabel('Token name').fill('CI laptop');
        await admin.page.getByTestId('team-tokens-card').getByRole('button', { name: 'Generate' }).click();
        const token = await admin.page.getByTestId('generated-token-value').innerText();
        assert.ok(token.length > 16);
        const tokenRow = admin.page.getByTestId('token-row').filter({ hasText: 'CI laptop' });
        await tokenRow.getByText('Never used').waitFor();
        const info = () => fetch(`${backend.url}/api/team/info`, { headers: { authorization: `Bearer ${token}` } }).then((r) => r.status);
        assert.equal(await info(), 200);
        await admin.page.getByLabel('Token name').fill('Other laptop');
        await admin.page.getByTestId('team-tokens-card').getByRole('button', { name: 'Generate' }).click();
        await admin.page.getByTestId('token-row').filter({ hasText: 'Other laptop' }).waitFor();
        await admin.page.getByRole('button', { name: 'Dismiss' }).click();
        assert.equal(await admin.page.getByTestId('generated-token').count(), 0);
        await screenshot(admin.page, 'settings-system-self-host');
        await tokenRow.getByRole('button', { name: 'Revoke CI laptop' }).click();
        await until(async () => (await tokenRow.count()) === 0, { message: 'the revoked row gone' });
        assert.equal(await admin.page.getByTestId('token-row').filter({ hasText: 'Other laptop' }).count(), 1);
        // A revoked token is no credential any more: the backend refuses it as unauthenticated.
        assert.ok([401, 403].includes(await info()), 'the revoked token is refused');
      } finally {
        await admin.close();
      }

      const user = await signIn(origin, backend, 'plain@example.test', 'plain-pass-1');
      try {
        await user.page.goto(`${origin}/settings`);
        await waitPastStartup(user.page);
        await user.page.getByTestId('instance-mode-card').waitFor();
        assert.equal(await user.page.getByTestId('team-users-card').count(), 0);
        await openTab(user.page, 'System');
        await user.page.getByTestId('data-transfer-card').waitFor();
        assert.equal(await user.page.getByTestId('system-update-card').count(), 0);
        assert.equal(await user.page.getByTestId('team-tokens-card').count(), 0);
      } finally {
        await user.close();
      }
    } finally {
      await backend.close();
    }
  });
});

// The Servers screens against the real backend: saved connections and their secrets, the host-key
// hint, an unknown server, and on the SSH target host of tests/target_host the SSH test, the disk,
// this host's deploys and the last reconcile run.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { backendWithTarget, openApp, seedConnections, seedHistory, startRegistryBackend } from './app-helpers.mjs';
import { runFileInTarget, targetFromEnv } from './target-host.mjs';

const THIS_FILE = fileURLToPath(import.meta.url);
const target = targetFromEnv();

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const connectionsOf = async (backend) => (await httpJson('GET', `${backend.url}/api/deploy/connections`)).body;
const map = (body) => body.connections ?? body;

if (!target) {
  describe('servers (real backend)', () => {
    test('a new server needs a credential; a cleared port reads 22; an unknown id is "Server Not Found" without a request', async (t) => {
      const backend = await startRegistryBackend(t);
      if (!backend) return;
      const app = await openApp(browser, backend, '/servers');
      const deployCalls = [];
      app.page.on('request', (r) => {
        if (/\/api\/(deploy\/(service-status|server-info|diagnostics)|server-reconcile)/.test(r.url())) deployCalls.push(r.url());
      });
      try {
        const { page } = app;
        await page.getByRole('button', { name: 'Add Server' }).click();
        const dialog = page.locator('dialog[open]');
        await dialog.getByPlaceholder('My Production Server').fill('Edge');
        await dialog.getByPlaceholder('203.0.113.10').fill('198.51.100.7');
        await dialog.getByLabel('Port').fill('');
        assert.equal(await dialog.getByLabel('Port').inputValue(), '22');
        await dialog.getByRole('button', { name: 'First-time connection?' }).click();
        assert.equal(await dialog.getByTestId('keyscan-hint').innerText(), 'ssh-keyscan -H 198.51.100.7 >> ~/.ssh/known_hosts');
        await dialog.getByRole('button', { name: 'Add Server' }).click();
        assert.equal(await dialog.isVisible(), true, 'without a credential the dialog stays open');
        assert.deepEqual(Object.keys(map(await connectionsOf(backend))), []);
        await dialog.getByLabel('Password').fill('s3cret');
        await dialog.getByRole('button', { name: 'Add Server' }).click();
        await page.getByTestId('server-card').waitFor();
        const saved = Object.values(map(await connectionsOf(backend)));
        assert.equal(saved.length, 1);
        assert.match(saved[0].id, /^conn_[0-9a-f]{32}$/);
        assert.equal(saved[0].hasPassword, true);
        assert.equal(saved[0].password, undefined, 'secrets never come back');

        await page.goto(`${app.origin}/servers/no-such-server`);
        await page.getByRole('heading', { name: 'Server Not Found' }).waitFor();
        assert.deepEqual(deployCalls, []);
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    test('a save the backend refuses keeps the dialog open with its message at the field; nothing vanishes', async (t) => {
      const backend = await startRegistryBackend(t);
      if (!backend) return;
      await seedConnections(backend, { c1: { id: 'c1', name: 'Kept', host: '203.0.113.10', port: 22, username: 'deploy', password: 'pw', provider: 'hetzner' } });
      const app = await openApp(browser, backend, '/servers');
      try {
        const { page } = app;
        await page.getByTestId('server-card').filter({ hasText: 'Kept' }).waitFor();
        await page.getByRole('button', { name: 'Add Server' }).click();
        const dialog = page.locator('dialog[open]');
        await dialog.getByPlaceholder('My Production Server').fill('N'.repeat(300));
        await dialog.getByPlaceholder('203.0.113.10').fill('198.51.100.7');
        await dialog.getByLabel('Password').fill('s3cret');
        // The form's port rule is the backend's: 70000 is refused before any request.
        await dialog.getByLabel('Port').fill('70000');
        await dialog.getByText('Input should be a whole number from 1 to 65535').waitFor();
        assert.equal(await dialog.getByRole('button', { name: 'Add Server' }).isDisabled(), true);
        // 0, and what the browser cannot read as a number, are refused too and stay as typed (no port put in their place).
        for (const typed of ['0', '1e']) {
          await dialog.getByLabel('Port').press('Control+a');
          await dialog.getByLabel('Port').pressSequentially(typed);
          await dialog.getByText('Input should be a whole number from 1 to 65535').waitFor();
          if (typed === '0') assert.equal(await dialog.getByLabel('Port').inputValue(), typed);
          assert.equal(await dialog.getByRole('button', { name: 'Add Server' }).isDisabled(), true, `port ${typed} is refused`);
          if (typed === '0') await screenshot(page, 'servers-port-zero-refused');
        }
        await dialog.getByLabel('Port').fill('2222');
        // A name longer than the backend keeps: refused, and said so at the field.
        await dialog.getByRole('button', { name: 'Add Server' }).click();
        await dialog.getByTestId('connection-save-error').waitFor();
        assert.match(await dialog.getByTestId('connection-save-error').innerText(), /^Not saved: .+/);
        assert.equal(await dialog.isVisible(), true, 'the dialog stays open');
        assert.equal(await dialog.getByPlaceholder('My Production Server').inputValue(), 'N'.repeat(300), 'what was typed stays');
        const fieldText = await dialog.locator('p.text-amber-500').allInnerTexts();
        assert.ok(fieldText.some((text) => /255/.test(text)), `the name field says why: ${fieldText}`);
        assert.deepEqual(Object.keys(map(await connectionsOf(backend))), ['c1']);
        assert.equal(await page.getByTestId('server-card').count(), 1, 'the saved server is still listed');
        await screenshot(page, 'servers-refused-save');
        await dialog.getByPlaceholder('My Production Server').fill('Edge');
        await dialog.getByRole('button', { name: 'Add Server' }).click();
        await until(async () => (await page.getByTestId('server-card').count()) === 2, { message: 'both servers listed' });
        assert.equal(Object.keys(map(await connectionsOf(backend))).length, 2);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    test('on the SSH target host (tests/target_host)', (t) => runFileInTarget(t, THIS_FILE));
  });
} else {
  describe('servers on the SSH target host', () => {
    test('an edit with the password left blank keeps it: the SSH test and the detail screen work with the stored one', async (t) => {
      const backend = await backendWithTarget(t, target);
      if (!backend) return;
      seedHistory(backend, [
        ...Array.from({ length: 11 }, (_, i) => ({ job_id: `j${i}`, status: 'completed', namespace: `app${i}`, host: target.host, finished_at: '2025-03-07T10:00:00' })),
        { job_id: 'other', status: 'failed', namespace: 'elsewhere', host: '203.0.113.99', finished_at: '2025-03-07T10:00:00' },
      ]);
      const app = await openApp(browser, backend, '/servers');
      try {
        const { page } = app;
        await page.getByTestId('server-card').hover();
        await page.getByRole('button', { name: 'Edit server' }).click();
        const dialog = page.locator('dialog[open]');
        assert.equal(await dialog.getByLabel('Password').getAttribute('placeholder'), 'Saved — leave blank to keep');
        await dialog.getByRole('button', { name: 'Test SSH' }).click();
        await dialog.getByText('Connection Successful').waitFor({ timeout: 45000 });
        await dialog.getByPlaceholder('My Production Server').fill('Target renamed');
        await dialog.getByRole('button', { name: 'Save Changes' }).click();
        await page.getByText('Target renamed').waitFor();
        // The card shows the new name at once; the backend has it once the save's answer is back.
        const stored = await until(async () => {
          const now = map(await connectionsOf(backend)).t1;
          return now?.name === 'Target renamed' && now;
        }, { message: 'the renamed server stored' });
        assert.equal(stored.hasPassword, true, 'the stored password stays');

        await page.getByTestId('server-card').click();
        await page.getByTestId('server-detail').waitFor();
        await until(async () => (await page.getByTestId('server-history-entry').count()) === 10, { timeout: 30000, message: "ten of this host's deploys" });
        assert.equal(await page.getByText('elsewhere').count(), 0);
        await page.getByTestId('disk-card').getByText(/available on/).or(page.getByTestId('disk-card').getByRole('button', { name: 'Retry' })).waitFor({ timeout: 60000 });
        await screenshot(page, 'server-detail');
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });

    test('a reconcile run on the saved server (its stored secrets) shows on the detail screen', async (t) => {
      const backend = await backendWithTarget(t, target);
      if (!backend) return;
      const started = await httpJson('POST', `${backend.url}/api/server-reconcile/run`, {
        server_id: 't1', host: target.host, port: target.port, username: target.users.sudo.name, install_dir: '/opt/tessaryn',
      });
      assert.equal(started.status, 200, JSON.stringify(started.body));
      let record;
      await until(async () => {
        record = (await httpJson('GET', `${backend.url}/api/server-reconcile/progress/${started.body.job_id}`)).body;
        return record.status !== 'running';
      }, { timeout: 90000, message: 'the reconcile run ends' });
      assert.equal(record.status, 'completed', JSON.stringify(record));
      assert.equal(record.summary_status, 'drift_detected', 'nothing is installed there');
      assert.equal(JSON.stringify(record).includes(target.users.sudo.password), false);
      const app = await openApp(browser, backend, '/servers/t1');
      try {
        const { page } = app;
        const card = page.getByTestId('reconcile-card');
        await card.getByText('Last: Drift detected').waitFor({ timeout: 30000 });
        await card.getByText(`Drift items: ${record.drift_count}`, { exact: false }).waitFor();
        await card.getByText('Suggested: Reinstall required').waitFor();
        await screenshot(page, 'server-detail-reconcile');
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
        await backend.close();
      }
    });
  });
}

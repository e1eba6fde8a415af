// Notification channels on a project's Deploy tab against the real backend and a loopback receiver:
// inherited defaults stay read-only, an edit without an address keeps it, "Test" reaches the receiver.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { openApp, seedProjects, startRegistryBackend } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function receiver() {
  const hits = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      hits.push({ path: req.url, body });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, hits, close: () => new Promise((r) => server.close(r)) };
}

const SHOP = { id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: '/srv/apps/shop', status: 'active', gitEnabled: false };

describe('notification channels (real backend)', () => {
  test('a default is listed read-only; a project channel is added, edited without its address and tested', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const hook = await receiver();
    await seedProjects(backend, [SHOP]);
    const made = await httpJson('POST', `${backend.url}/api/deploy/notifications/channels`, {
      project_id: null, type: 'webhook', label: 'Team default', enabled: true, events: ['deploy_failure'], target_url: `${hook.url}/default`,
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const app = await openApp(browser, backend, '/projects/shop/deploy');
    const bodies = [];
    app.page.on('request', (r) => {
      if (r.url().includes('/api/deploy/notifications/channels') && ['POST', 'PUT'].includes(r.method()) && !r.url().endsWith('/test')) bodies.push([r.method(), r.postDataJSON()]);
    });
    try {
      const { page } = app;
      await page.getByRole('tab', { name: 'Advanced' }).or(page.getByRole('button', { name: 'Advanced', exact: true })).first().click();
      await page.getByRole('button', { name: /Outbound Notifications/ }).click();
      const editor = page.getByTestId('notification-channels');
      const defaultRow = editor.getByTestId('notification-channel').filter({ hasText: 'Team default' });
      await defaultRow.getByText('Default', { exact: true }).waitFor();
      assert.equal(await defaultRow.getByRole('button', { name: 'Edit' }).count(), 0);
      await defaultRow.getByRole('link', { name: 'Edit in Settings → Notifications' }).waitFor();

      await editor.getByRole('button', { name: 'Add channel' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByPlaceholder('e.g. #deploys').fill('Shop alerts');
      await dialog.getByRole('button', { name: 'Type' }).or(dialog.locator('button', { hasText: 'Slack' })).first().click();
      await page.getByRole('option', { name: 'Generic webhook' }).click();
      await dialog.getByLabel('Webhook URL').fill(`${hook.url}/shop`);
      await dialog.getByRole('button', { name: 'Save' }).click();
      const row = editor.getByTestId('notification-channel').filter({ hasText: 'Shop alerts' });
      await row.waitFor();

      await row.getByRole('button', { name: 'Edit' }).click();
      for (const box of await dialog.locator('input[type="checkbox"]').all()) {
        const label = await box.evaluate((el) => el.parentElement?.textContent ?? '');
        if (!label.includes('Enabled')) await box.uncheck();
      }
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('Select at least one event to notify on.').waitFor();
      await dialog.locator('label', { hasText: 'Deploy failed' }).locator('input').check();
      await dialog.getByRole('button', { name: 'Save' }).click();
      await until(async () => !(await dialog.isVisible()), { message: 'the dialog closes' });
      const [, put] = bodies.find(([m]) => m === 'PUT');
      assert.equal('target_url' in put, false, 'an edit without an address sends none');
      assert.equal(put.project_id, SHOP.id);

      await row.getByRole('button', { name: 'Test' }).click();
      await until(() => hook.hits.some((h) => h.path === '/shop'), { message: 'the receiver got the test' });
      await screenshot(page, 'notification-channels');
      const listed = (await httpJson('GET', `${backend.url}/api/deploy/notifications/channels`)).body.channels;
      assert.ok(listed.some((c) => c.label === 'Team default' && c.project_id === null), 'the default stays a default');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      await hook.close();
    }
  });
});

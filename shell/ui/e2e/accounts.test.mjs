// Accounts and Service Comparison against the real backend's profiles document: what is stored,
// that each screen rewrites only its own key, and that after a failed read nothing is written
// until a read succeeds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshot, until } from './harness.mjs';
import { openApp, profiles, startRegistryBackend } from './app-helpers.mjs';
import { httpJson } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function seedProfiles(backend, fields) {
  const res = await httpJson('PATCH', `${backend.url}/api/deploy/profiles`, fields);
  assert.equal(res.status, 200, JSON.stringify(res.body));
}

describe('accounts (real backend)', () => {
  test('an account typed with a grouped cost is stored as a number, and other keys stay', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProfiles(backend, { user: { name: 'Ada' }, service_comparison: [{ id: 'svc_1', name: 'Kept' }] });
    const app = await openApp(browser, backend, '/accounts');
    try {
      const { page } = app;
      await page.getByRole('button', { name: 'Add Account' }).first().click();
      await page.getByPlaceholder('e.g. OpenAI, Claude, Vercel').fill('OpenAI');
      await page.getByPlaceholder('0', { exact: true }).fill('1,250.50');
      await page.getByPlaceholder('https://...').fill('platform.example.com');
      await page.locator('dialog').getByRole('button', { name: 'Add Account' }).click();
      await until(async () => ((await profiles(backend)).accounts ?? []).length === 1, { message: 'the account is stored' });
      const stored = await profiles(backend);
      assert.equal(stored.accounts[0].costMonthly, 1250.5);
      assert.match(stored.accounts[0].id, /^acc_\d+$/);
      assert.deepEqual(stored.user, { name: 'Ada' });
      assert.deepEqual(stored.service_comparison, [{ id: 'svc_1', name: 'Kept' }]);
      assert.equal(await page.getByTestId('accounts-total').innerText(), '$1250.50 / month');
      assert.equal(await page.getByRole('link', { name: 'Open URL' }).getAttribute('href'), 'https://platform.example.com');

      // "abc" as a cost is 0; the edit replaces the record in place.
      await page.getByTestId('account-card').hover();
      await page.getByRole('button', { name: 'Edit OpenAI' }).click();
      await page.getByPlaceholder('0', { exact: true }).fill('abc');
      await page.getByRole('button', { name: 'Save Changes' }).click();
      await until(async () => (await profiles(backend)).accounts[0].costMonthly === 0, { message: 'the edit is stored' });
      assert.equal((await profiles(backend)).accounts.length, 1);
      await screenshot(page, 'accounts-dark');

      // Removing asks first and writes the list without the account; other keys stay.
      await page.getByTestId('account-card').hover();
      await page.getByRole('button', { name: 'Remove OpenAI' }).click();
      await page.locator('dialog[open]').getByText('Remove OpenAI from your accounts?').waitFor();
      await page.locator('dialog[open]').getByRole('button', { name: 'Remove' }).click();
      await until(async () => (await profiles(backend)).accounts?.length === 0, { message: 'the account is removed' });
      assert.deepEqual((await profiles(backend)).service_comparison, [{ id: 'svc_1', name: 'Kept' }]);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a profiles read that fails shows the error with Retry, and nothing is written until a read succeeds', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProfiles(backend, { accounts: [{ id: 'acc_1', service: 'Vercel', costMonthly: 20 }] });
    const app = await openApp(browser, backend, '/');
    const writes = [];
    app.page.on('request', (r) => {
      if (r.method() === 'PATCH' && new URL(r.url()).pathname === '/api/deploy/profiles') writes.push(r.postData());
    });
    try {
      const { page } = app;
      // The connection to the backend drops for the profiles read (as a lost network would).
      const drop = (route) => (route.request().method() === 'GET' ? route.abort('connectionreset') : route.continue());
      await page.route('**/api/deploy/profiles?*', drop);
      await page.getByRole('button', { name: 'Accounts', exact: true }).click();
      await page.getByRole('button', { name: 'Retry' }).waitFor();
      await page.getByText('Could not read your saved list:').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Add Account' }).first().isDisabled(), true);
      await screenshot(page, 'accounts-load-failed');
      await page.unroute('**/api/deploy/profiles?*', drop);
      await page.getByRole('button', { name: 'Retry' }).click();
      await page.getByText('Vercel').waitFor();
      assert.deepEqual(writes, []);
      assert.deepEqual((await profiles(backend)).accounts, [{ id: 'acc_1', service: 'Vercel', costMonthly: 20 }]);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('service comparison (real backend)', () => {
  test('the seed imports once, sorting follows the column rules, and only its own key changes', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProfiles(backend, { accounts: [{ id: 'acc_1', service: 'Kept', costMonthly: 1 }] });
    const app = await openApp(browser, backend, '/services-compare', { storage: { tessaryn_dark_mode: '0' } });
    try {
      const { page } = app;
      const importButton = page.getByRole('button', { name: 'Import seed' });
      assert.equal(await importButton.getAttribute('title'), 'Import 15 curated services (adds only new)');
      await importButton.click();
      await until(async () => ((await profiles(backend)).service_comparison ?? []).length === 15, { message: 'the seed is stored' });
      await until(async () => await importButton.isDisabled(), { message: 'the import button is disabled' });
      assert.equal(await importButton.getAttribute('title'), 'All seed services already imported');
      const stored = await profiles(backend);
      assert.deepEqual(stored.accounts, [{ id: 'acc_1', service: 'Kept', costMonthly: 1 }]);

      const firstRow = () => page.getByTestId('service-row').first().locator('td').first().innerText();
      assert.match(await firstRow(), /^Auth0/);
      await page.getByRole('button', { name: 'Service', exact: true }).click();
      assert.match(await firstRow(), /^Vercel Pro/);
      // Another column keeps the descending direction: the highest input price first.
      await page.getByRole('button', { name: 'Input $/1M', exact: true }).click();
      assert.match(await firstRow(), /^GPT-4o\n/);
      const gemini = page.getByTestId('service-row').filter({ hasText: 'Gemini 1.5 Pro' });
      assert.equal(await gemini.locator('td').nth(6).innerText(), '1000K');
      assert.equal(await page.locator('a[aria-current="page"], button[aria-current="page"]').count(), 1, 'one sidebar entry is active');
      await screenshot(page, 'service-comparison-light');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

// The Users screen of a self-hosted instance against the real backend: an administrator approves,
// verifies, creates, edits and removes accounts; renaming oneself signs out; a plain user is sent away.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { REAL_BACKEND, httpJson, launchBrowser, screenshot, until, waitPastStartup } from './harness.mjs';
import { BACKEND_PROGRAM, selfHostInstance, signInTab } from './app-helpers.mjs';

const program = BACKEND_PROGRAM || REAL_BACKEND;
const skip = program ? false : 'no backend program';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function instance() {
  const { origin, backend } = await selfHostInstance(program);
  const admin = await httpJson('POST', `${backend.url}/auth/signup`, { email: 'admin@example.test', password: 'admin-pass-1', name: 'Admin' });
  assert.equal(admin.status, 200, JSON.stringify(admin.body));
  return { origin, backend };
}

const signIn = (origin, backend, identifier, password) => signInTab(browser, origin, backend, identifier, password);

const listed = async (backend, token) => (await fetch(`${backend.url}/admin/users`, { headers: { authorization: `Bearer ${token}` } }).then((r) => r.json())).data;

describe('users (real backend, self-host)', { skip }, () => {
  test('create, edit away the e-mail and display name, set a password, delete; renaming oneself signs out', async () => {
    const { origin, backend } = await instance();
    const tab = await signIn(origin, backend, 'admin@example.test', 'admin-pass-1');
    const dialogs = [];
    tab.page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.accept();
    });
    try {
      const { page } = tab;
      const token = await page.evaluate(() => localStorage.getItem('tessaryn_access_token'));
      await page.goto(`${origin}/settings/users`);
      await page.getByTestId('user-row').first().waitFor();

      await page.getByRole('button', { name: 'Add user' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByLabel('Username').fill('bob');
      await dialog.getByLabel('Password').fill('bob-pass-1');
      await dialog.getByLabel('Email (optional)').fill('bob@example.test');
      await dialog.getByLabel('Display name (optional)').fill('Bob B');
      await dialog.getByRole('button', { name: 'Create user' }).click();
      const bob = page.getByTestId('user-row').filter({ hasText: 'bob@example.test' });
      await bob.waitFor();
      assert.equal(await bob.getByTestId('user-status').innerText(), 'Active');

      await bob.getByRole('button', { name: 'Edit' }).click();
      await dialog.getByLabel('Email').fill('');
      await dialog.getByLabel('Display name').fill('');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await until(async () => {
        const b = (await listed(backend, token)).find((u) => u.username === 'bob');
        return b && !b.email && !b.display_name;
      }, { message: 'the e-mail and display name removed' });
      await page.getByTestId('user-row').filter({ hasText: 'bob' }).getByTestId('user-status').getByText('No email').waitFor();

      await page.getByTestId('user-row').filter({ hasText: 'bob' }).getByRole('button', { name: 'Password' }).click();
      await dialog.getByLabel('New password').fill('short');
      await dialog.getByRole('button', { name: 'Update password' }).click();
      await page.getByText('Password must be at least 6 characters.').waitFor();
      await dialog.getByLabel('New password').fill('bob-pass-2');
      await dialog.getByRole('button', { name: 'Update password' }).click();
      await until(async () => (await httpJson('POST', `${backend.url}/auth/login`, { identifier: 'bob', password: 'bob-pass-2' })).status === 200, { message: 'the new password signs in' });
      await screenshot(page, 'users');

      await page.getByRole('button', { name: 'Delete bob' }).click();
      await until(async () => !(await listed(backend, token)).some((u) => u.username === 'bob'), { message: 'bob deleted' });
      assert.deepEqual(dialogs, ['Delete user "bob" and their stored data? This cannot be undone.']);

      const adminName = (await listed(backend, token))[0].username;
      await page.getByTestId('user-row').filter({ hasText: adminName }).getByRole('button', { name: 'Edit' }).click();
      await dialog.getByLabel('Username').fill(`${adminName}-renamed`);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await page.locator('#signin-identifier').waitFor();
    } finally {
      await tab.close();
      await backend.close();
    }
  });

  test('a plain user who opens /settings/users lands on /settings', async () => {
    const { origin, backend } = await instance();
    const made = await httpJson('POST', `${backend.url}/auth/signup`, { email: 'plain@example.test', password: 'plain-pass-1', name: 'Plain' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const admin = await httpJson('POST', `${backend.url}/auth/login`, { identifier: 'admin@example.test', password: 'admin-pass-1' });
    const token = admin.body.access_token ?? admin.body.token;
    const plain = (await listed(backend, token)).find((u) => u.email === 'plain@example.test');
    if (plain?.pending_signup_approval) {
      await fetch(`${backend.url}/admin/users/${encodeURIComponent(plain.username)}`, {
        method: 'PATCH', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify({ signup_approved: true }),
      });
    }
    const tab = await signIn(origin, backend, 'plain@example.test', 'plain-pass-1');
    try {
      await tab.page.goto(`${origin}/settings/users`);
      await waitPastStartup(tab.page);
      await tab.page.waitForURL((url) => url.pathname === '/settings');
    } finally {
      await tab.close();
      await backend.close();
    }
  });
});

// The Agent roles screen against the real backend: the id rule before sending, a created role with
// sorted tools, built-in roles read-only, clone by prompt, the backend's refusals and the briefing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { openApp, startRegistryBackend } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const roles = async (backend) => (await httpJson('GET', `${backend.url}/api/agent-roles`)).body.roles;

describe('agent roles (real backend)', () => {
  test('create, view a built-in, clone, refusals and the global briefing', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const probe = await httpJson('GET', `${backend.url}/api/agent-roles`);
    if (probe.status !== 200) return t.skip('no agent roles routes');
    const app = await openApp(browser, backend, '/settings/agent-roles');
    const prompts = [];
    app.page.removeAllListeners('dialog');
    app.page.on('dialog', (d) => {
      prompts.push([d.type(), d.message(), d.defaultValue()]);
      void (d.type() === 'prompt' ? d.accept(d.defaultValue()) : d.accept());
    });
    const posts = [];
    app.page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/agent-roles') posts.push(r.postDataJSON());
    });
    try {
      const { page } = app;
      await page.getByTestId('role-row').first().waitFor();
      const builtIn = (await roles(backend)).find((r) => r.built_in);
      assert.ok(builtIn, 'the backend has built-in roles');

      // A built-in role opens read-only without Save.
      await page.getByTestId('role-row').filter({ hasText: builtIn.role_id }).getByRole('button', { name: 'View' }).click();
      const dialog = page.getByTestId('role-dialog');
      await page.getByRole('heading', { name: 'View role' }).waitFor();
      assert.equal(await dialog.getByLabel('Label').isDisabled(), true);
      assert.equal(await dialog.getByRole('button', { name: 'Save' }).count(), 0);
      await dialog.getByRole('button', { name: 'Close' }).click();

      // The id rule holds before sending; a good id with tools ticked out of order is stored sorted.
      await page.getByRole('button', { name: 'New role' }).click();
      await dialog.getByLabel('Role ID').fill('Deploy_x');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('role_id must start with a letter and use lowercase letters, digits, underscores only.').waitFor();
      assert.deepEqual(posts, []);
      await dialog.getByLabel('Role ID').fill('my_role_2');
      await dialog.getByLabel('Label').fill('My role');
      const toolBoxes = dialog.locator('label:has(span.font-mono) input[type="checkbox"]');
      const count = await toolBoxes.count();
      assert.ok(count >= 2, 'the registry lists tools');
      await toolBoxes.nth(count - 1).check();
      await toolBoxes.nth(0).check();
      await toolBoxes.nth(0).uncheck();
      await toolBoxes.nth(0).check();
      await dialog.getByRole('button', { name: 'Save' }).click();
      await page.getByTestId('role-row').filter({ hasText: 'my_role_2' }).waitFor();
      const mine = (await roles(backend)).find((r) => r.role_id === 'my_role_2');
      assert.deepEqual(mine.allowed_tools, [...mine.allowed_tools].sort());
      assert.equal(mine.allowed_tools.length, 2);

      // The same id again: the backend's refusal shows.
      await page.getByRole('button', { name: 'New role' }).click();
      await dialog.getByLabel('Role ID').fill('my_role_2');
      await dialog.getByLabel('Label').fill('Again');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByText('A role with this role_id already exists.').waitFor();
      await dialog.getByRole('button', { name: 'Close' }).click();

      // Clone proposes "<id>_copy".
      await page.getByTestId('role-row').filter({ hasText: builtIn.role_id }).getByRole('button', { name: 'Clone' }).click();
      await until(async () => (await roles(backend)).some((r) => r.role_id === `${builtIn.role_id}_copy`), { message: 'the clone' });
      assert.deepEqual(prompts.at(-1), ['prompt', 'New role_id (e.g. my_deploy_agent)', `${builtIn.role_id}_copy`]);

      // The briefing.
      await page.getByTestId('global-briefing').getByRole('button', { name: 'Edit' }).click();
      await page.getByLabel('Global briefing').fill('# Rules\n- Test before you push.');
      await page.getByTestId('global-briefing').getByRole('button', { name: 'Save' }).click();
      await page.getByTestId('briefing-text').waitFor();
      assert.equal(await page.getByTestId('briefing-text').innerText(), '# Rules\n- Test before you push.');
      assert.equal((await httpJson('GET', `${backend.url}/api/agent-roles/global-briefing`)).body.content, '# Rules\n- Test before you push.');
      await screenshot(page, 'agent-roles');

      // The built-in agents page names roles the store really has.
      await page.getByRole('link', { name: 'Built-in Agents model →' }).click();
      await until(async () => (await page.getByTestId('agent-card').count()) === 4, { message: 'four agent cards' });
      const stored = new Set((await roles(backend)).map((r) => r.role_id));
      for (const card of await page.getByTestId('agent-card').all()) {
        const id = (await card.locator('code').innerText()).trim();
        assert.ok(stored.has(id), `${id} is a built-in role`);
      }
      await screenshot(page, 'built-in-agents');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

// The release-notes pages against the real backend: a project's curated notes with versions taken
// from its deploy history, the visibility switch, the product's own notes and the not-found page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot } from './harness.mjs';
import { openApp, seedHistory, seedProjects, startRegistryBackend } from './app-helpers.mjs';
import { waitPastStartup } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SHOP = { id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: '/srv/apps/shop', status: 'active', gitEnabled: false };
const deploy = (version, status = 'completed') => ({ job_id: `j-${version}-${Math.random()}`, status, version, app_project_id: SHOP.id, namespace: 'shop' });

describe('release notes (real backend)', () => {
  test('a free-text version without deploys; the backend refusal shows in the dialog; the switch follows the answers', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [SHOP]);
    const app = await openApp(browser, backend, '/projects/shop/release-notes');
    const visibility = [];
    app.page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith('/release-notes-public')) visibility.push(r.postDataJSON().public);
    });
    try {
      const { page } = app;
      await page.getByText('No release notes yet.').waitFor();
      await page.getByRole('button', { name: 'Add Entry' }).click();
      const dialog = page.locator('dialog');
      await dialog.getByPlaceholder('e.g. 0.3.124').fill('0.3.1');
      await dialog.getByRole('button', { name: 'Add Entry' }).click();
      await dialog.getByText('title or notes is required').waitFor();
      await dialog.getByPlaceholder('e.g. Faster page loads').fill('Faster checkout');
      await dialog.getByRole('button', { name: 'Add Entry' }).click();
      await page.getByTestId('release-note').getByText('Faster checkout').waitFor();
      assert.equal((await httpJson('GET', `${backend.url}/api/projects/${SHOP.id}/release-notes`)).body.entries[0].version, '0.3.1');

      await page.getByRole('button', { name: 'Make Public' }).click();
      await page.getByRole('button', { name: 'Make Private' }).waitFor();
      await page.getByText('Published at /release-notes.html on your live site after the next deploy.').waitFor();
      await page.getByRole('button', { name: 'Make Private' }).click();
      await page.getByRole('button', { name: 'Make Public' }).waitFor();
      assert.deepEqual(visibility, [true, false]);
      assert.equal((await httpJson('GET', `${backend.url}/api/projects/${SHOP.id}/release-notes`)).body.public, false);
      await screenshot(page, 'release-notes-project');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a version deployed three times is offered once, and an entry keeps its own version when edited', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [SHOP]);
    seedHistory(backend, [deploy('1.2.0'), deploy('1.3.0', 'failed'), deploy('1.2.0'), deploy('1.1.0'), deploy('1.2.0')]);
    const old = await httpJson('POST', `${backend.url}/api/projects/${SHOP.id}/release-notes`, { version: '0.9.0', title: 'Old', notes: '' });
    assert.equal(old.status, 200, JSON.stringify(old.body));
    const app = await openApp(browser, backend, '/projects/shop/release-notes');
    try {
      const { page } = app;
      await page.getByRole('button', { name: 'Add Entry' }).click();
      const dialog = page.locator('dialog');
      await dialog.getByRole('button', { name: 'v1.2.0' }).click();
      assert.deepEqual(await page.getByRole('option').allInnerTexts(), ['v1.2.0', 'v1.1.0']);
      await page.getByRole('option', { name: 'v1.1.0' }).click();
      await dialog.getByPlaceholder('e.g. Faster page loads').fill('Older fix');
      await dialog.getByRole('button', { name: 'Add Entry' }).click();
      await page.getByTestId('release-note').filter({ hasText: 'Older fix' }).getByText('v1.1.0').waitFor();

      await page.getByTestId('release-note').filter({ hasText: 'Old' }).filter({ hasText: 'v0.9.0' }).getByRole('button', { name: 'Edit' }).click();
      await dialog.getByRole('button', { name: 'v0.9.0' }).click();
      assert.deepEqual(await page.getByRole('option').allInnerTexts(), ['v0.9.0', 'v1.2.0', 'v1.1.0']);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('the product page renders the backend notes, and an unknown address is "Page Not Found"', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const notes = await httpJson('GET', `${backend.url}/api/system/release-notes`);
    const app = await openApp(browser, backend, '/release-notes');
    try {
      const { page } = app;
      // The product's notes ship with the source tree: the page shows each of their headings.
      assert.equal(notes.status, 200, JSON.stringify(notes.body));
      await page.locator('.md-preview.md-compact').waitFor();
      assert.equal(await page.getByTestId('current-version').innerText(), `v${notes.body.version}`);
      const headings = notes.body.content
        .split('\n')
        .filter((line) => /^#{2,3} /.test(line))
        .map((line) => line.replace(/^#+ /, ''));
      assert.ok(headings.length > 2 && headings[0].startsWith(`[${notes.body.version}]`), headings.join(' | '));
      for (const text of headings) await page.getByRole('heading', { name: text, exact: true }).waitFor();
      await page.goto(`${app.origin}/no/such/screen`);
      await waitPastStartup(page);
      await page.getByRole('heading', { name: 'Page Not Found' }).waitFor();
      await page.getByRole('button', { name: 'Back to Dashboard' }).click();
      await page.waitForURL((url) => url.pathname === '/');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

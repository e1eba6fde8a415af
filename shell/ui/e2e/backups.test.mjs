// The Backups tab against the real backend: copies made by its command route on this machine, for
// a project folder whose name holds rsync wildcards and a quote.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshot } from './harness.mjs';
import { openApp, seedProjects, startRegistryBackend } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('backups (real backend)', () => {
  test("create with a note, restore over later changes, delete: for a folder named shop[1]'s", async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const root = mkdtempSync(join(tmpdir(), 'ui-backups-'));
    const folder = join(root, "shop[1]'s");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'index.html'), 'version one');
    await seedProjects(backend, [{ id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: folder, status: 'active', gitEnabled: false }]);
    const app = await openApp(browser, backend, '/projects/shop/backups');
    try {
      const { page } = app;
      await page.getByText('No backups found. Create one above.').waitFor();
      await page.getByPlaceholder('e.g. Implementing new AI Features next').fill('Before the redesign');
      await page.getByRole('button', { name: 'Create Backup' }).click();
      const result = page.getByTestId('backup-result');
      await result.getByText('Success').waitFor();
      assert.match(await result.innerText(), /Backup created: shop\[1\]'s_backup_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d/);
      const entry = page.getByTestId('backup-entry');
      await entry.getByText('Before the redesign').waitFor();
      const backups = join(folder, "shop[1]'s Backups");
      const [name] = readdirSync(backups);
      assert.equal(readFileSync(join(backups, name, '.backup_note'), 'utf8'), 'Before the redesign');
      assert.equal(existsSync(join(backups, name, "shop[1]'s Backups")), false);

      writeFileSync(join(folder, 'index.html'), 'version two!');
      writeFileSync(join(folder, 'later.txt'), 'added after the backup');
      await entry.getByRole('button', { name: 'Restore' }).click();
      await entry.getByText('Replace project?').waitFor();
      await entry.getByRole('button', { name: 'Yes' }).click();
      await result.getByText(`Restored from ${name}`).waitFor();
      assert.equal(readFileSync(join(folder, 'index.html'), 'utf8'), 'version one');
      assert.equal(existsSync(join(folder, 'later.txt')), false);
      assert.deepEqual(readdirSync(backups), [name], 'the backups folder survives the restore');
      await screenshot(page, 'backups');

      await entry.getByRole('button', { name: 'Delete' }).click();
      await entry.getByRole('button', { name: 'Yes' }).click();
      await page.getByText('No backups found. Create one above.').waitFor();
      assert.deepEqual(readdirSync(backups), []);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(root, { recursive: true, force: true });
    }
  });

  test('a project folder with "$" is refused before any command runs', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [{ id: 'p-x', slug: 'x', name: 'X', projectFolder: '/tmp/a$HOME', status: 'active', gitEnabled: false }]);
    const app = await openApp(browser, backend, '/projects/x/backups');
    const commands = [];
    app.page.on('request', (r) => {
      if (r.url().endsWith('/api/deploy/run-command') && !String(r.postDataJSON()?.command).includes('===NAME:')) commands.push(r.postDataJSON());
    });
    try {
      const { page } = app;
      await page.getByRole('button', { name: 'Create Backup' }).click();
      await page.getByTestId('backup-result').getByText('Folder path contains invalid characters.').waitFor();
      assert.deepEqual(commands, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

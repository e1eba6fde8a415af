// The project terminal against the real backend: commands run on this machine, the page's guards,
// the stored log in the profiles document and saved commands on the project record.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { openApp, profiles, registry, seedProjects, startRegistryBackend } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('terminal (real backend)', () => {
  test('a command runs in the project folder; refused ones are never sent; the log is stored, capped and cleared', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const folder = mkdtempSync(join(tmpdir(), 'ui-terminal-'));
    await seedProjects(backend, [{ id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: folder, status: 'active', gitEnabled: false }]);
    // 49 stored entries: two more make 51, of which the newest 50 are kept.
    const old = Array.from({ length: 49 }, (_, i) => ({ command: `echo old-${i}`, context: 'local-shell', exitCode: 0, stdout: `old-${i}\n`, stderr: '', timestamp: 't' }));
    await httpJson('PATCH', `${backend.url}/api/deploy/profiles`, { terminal_history: { 'p-shop': old, other: [old[0]] } });
    const app = await openApp(browser, backend, '/projects/shop/terminal');
    const sent = [];
    app.page.on('request', (r) => {
      if (r.url().endsWith('/api/deploy/run-command')) sent.push(r.postDataJSON().command);
    });
    try {
      const { page } = app;
      const input = page.getByLabel('Command', { exact: true });
      await page.getByTestId('terminal-entry').nth(48).waitFor();
      await input.fill('ls; rm -rf /tmp/nothing-here');
      await input.press('Enter');
      await page.getByText('Blocked: this command contains a potentially destructive pattern.').waitFor();
      await input.fill('pwd');
      await input.press('Enter');
      await until(async () => (await page.getByTestId('terminal-entry').count()) === 51, { message: 'both entries shown' });
      assert.match(await page.getByTestId('terminal-entry').last().innerText(), new RegExp(folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      assert.deepEqual(sent, ['pwd'], 'the refused command never left the page');

      await until(async () => (await profiles(backend)).terminal_history?.['p-shop']?.length === 50 && (await profiles(backend)).terminal_history['p-shop'].at(-1).command === 'pwd', { message: 'the stored log' });
      const stored = (await profiles(backend)).terminal_history;
      assert.equal(stored['p-shop'][0].command, 'echo old-1', 'the oldest entry was dropped');
      assert.equal(stored.other.length, 1, 'other projects keep their logs');

      await input.press('ArrowUp');
      assert.equal(await input.inputValue(), 'pwd');
      await input.press('ArrowUp');
      assert.equal(await input.inputValue(), 'ls; rm -rf /tmp/nothing-here');
      await input.press('ArrowDown');
      await input.press('ArrowDown');
      assert.equal(await input.inputValue(), '');
      await screenshot(page, 'terminal');

      await page.getByRole('button', { name: 'Clear' }).click();
      await until(async () => !('p-shop' in ((await profiles(backend)).terminal_history ?? {})), { message: 'the log removed' });
      assert.equal((await profiles(backend)).terminal_history.other.length, 1);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test('a saved command without a label takes its first 40 characters and runs with one click', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const folder = mkdtempSync(join(tmpdir(), 'ui-terminal-'));
    await seedProjects(backend, [{ id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: folder, status: 'active', gitEnabled: false }]);
    const app = await openApp(browser, backend, '/projects/shop/terminal');
    try {
      const { page } = app;
      await page.getByRole('button', { name: 'Add command' }).click();
      const command = 'echo saved-command-output-that-is-longer-than-forty';
      await page.getByPlaceholder('npm run dev').fill(command);
      await page.locator('dialog').getByRole('button', { name: 'Add', exact: true }).click();
      await until(async () => (await registry(backend)).find((p) => p.id === 'p-shop')?.terminalCommands?.length === 1, { message: 'the saved command' });
      const [saved] = (await registry(backend)).find((p) => p.id === 'p-shop').terminalCommands;
      assert.equal(saved.label, command.slice(0, 40));
      assert.match(saved.id, /^tcmd_\d+$/);
      await page.getByRole('button', { name: `Run ${saved.label}` }).click();
      await page.getByTestId('saved-command').getByText('✓').waitFor();
      await page.getByTestId('terminal-entry').locator('pre').getByText('saved-command-output-that-is-longer-than-forty').waitFor();
    } finally {
      await app.close();
      await backend.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

// The Commands screen against the real backend and its VEK node: pins from the pack shown with their
// source, a pin whose command is gone counted but not listed, search by category, the user's own
// commands created, changed and deleted through the dialogs, hostile notes rendered inert, the
// keyboard, and screenshots dark and light.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { HOSTILE_MARKDOWN, assertInertMarkdown, watchForeignRequests } from './hostile-markdown.mjs';
import { focusedIs, openApp, startVekBackend, tabTo } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const commands = async (backend) => (await httpJson('GET', `${backend.url}/api/commands`)).body.commands;
const pins = async (backend) => (await httpJson('GET', `${backend.url}/api/commands/pins`)).body.pinned;
const tab = (page, name) => page.getByRole('tab', { name });
const rows = (page) => page.getByTestId('command-row');

describe('commands (real backend, VEK node)', () => {
  test('pins, sources, search, own commands, hostile notes and the keyboard', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app;
    try {
      // The backend pushes the shipped pack into the node once it is up.
      const pack = await until(async () => {
        const list = ((await commands(backend)) ?? []).filter((c) => c.source === 'factory');
        return list.length >= 1 && list;
      }, { timeout: 60000, interval: 250, message: 'the shipped pack in the node' });
      const hostile = await httpJson('POST', `${backend.url}/api/commands`, {
        title: 'Hostile notes', command: 'echo hostile', category: 'zz-test', notes: HOSTILE_MARKDOWN,
      });
      assert.equal(hostile.status, 200, JSON.stringify(hostile.body));

      app = await openApp(browser, backend, '/commands');
      const { page } = app;
      const foreign = watchForeignRequests(page);
      await page.getByTestId('commands-empty').getByText('No pinned commands yet. Click the pin icon on any command to pin it here.').waitFor();

      // Pinning from the pack: the Pinned tab counts it and lists it with its source.
      await tab(page, 'Tessaryn Pack').click();
      await until(async () => (await rows(page).count()) === pack.length, { message: 'the pack rows' });
      assert.equal(await page.getByRole('button', { name: 'New command' }).count(), 0, 'no "New command" on the pack tab');
      const first = pack[0];
      await rows(page).filter({ has: page.getByText(first.title, { exact: true }) }).first().getByRole('button', { name: 'Pin', exact: true }).click();
      await tab(page, 'Pinned (1)').waitFor();
      assert.deepEqual(await pins(backend), [first.id]);
      await tab(page, 'Pinned (1)').click();
      await until(async () => (await rows(page).count()) === 1, { message: 'one pinned row' });
      assert.equal(await rows(page).first().getByTestId('command-source').textContent(), 'factory');

      // A category name finds every command of that category.
      await tab(page, 'Tessaryn Pack').click();
      const category = pack[0].category;
      assert.ok(pack.filter((c) => c.category === category).some((c) => !`${c.title} ${c.command} ${c.description} ${c.tags.join(' ')}`.toLowerCase().includes(category.toLowerCase())),
        'a pack command found only by its category');
      await page.getByTestId('commands-search').fill(category.toUpperCase());
      const shownIds = async () => rows(page).evaluateAll((els) => els.map((e) => e.dataset.commandId));
      await until(async () => (await page.getByTestId('commands-count').textContent()).endsWith('matching filters'), { message: 'the filtered count' });
      const shown = await shownIds();
      for (const c of pack.filter((x) => x.category === category)) assert.ok(shown.includes(c.id), `"${category}" finds ${c.id}`);
      // Switching tabs clears the search and the filters.
      await tab(page, 'My Commands').click();
      assert.equal(await page.getByTestId('commands-search').inputValue(), '');

      // The user's own command: created by the dialog, by keyboard alone.
      await page.getByRole('button', { name: 'New command' }).focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', { name: 'New Command' }).waitFor();
      const create = dialog.getByRole('button', { name: 'Create' });
      assert.equal(await create.isDisabled(), true, 'Create waits for a title and a command');
      await dialog.getByPlaceholder('e.g. Git Status', { exact: true }).fill('  Show disk  ');
      await dialog.getByPlaceholder('e.g. git status', { exact: true }).fill('df -h');
      await dialog.getByPlaceholder('git, node…', { exact: true }).fill('coreutils, , bash');
      await dialog.getByPlaceholder('Caveats, flags, examples…', { exact: true }).fill('Use `-x tmpfs`');
      await dialog.getByLabel('Runs on').selectOption('both');
      await create.click();
      await dialog.waitFor({ state: 'hidden' });
      const own = await until(async () => (await commands(backend)).find((c) => c.title === 'Show disk'), { message: 'the created command' });
      assert.deepEqual([own.command, own.context, own.category, own.requires, own.source], ['df -h', 'both', 'general', ['coreutils', 'bash'], 'user']);
      await rows(page).filter({ hasText: 'Show disk' }).waitFor();

      // Edit: the dialog is prefilled and the change is stored.
      await rows(page).filter({ hasText: 'Show disk' }).getByRole('button', { name: 'Edit' }).click();
      await dialog.getByRole('heading', { name: 'Edit Command' }).waitFor();
      assert.equal(await dialog.getByLabel('Requires').inputValue(), 'coreutils, bash');
      await dialog.getByLabel('Title').fill('Show disk usage');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await rows(page).filter({ hasText: 'Show disk usage' }).waitFor();
      assert.equal((await commands(backend)).find((c) => c.id === own.id).title, 'Show disk usage');

      // Hostile notes stored through the real route render inert when the row opens (Enter on the row).
      await page.getByTestId('commands-search').fill('hostile');
      await rows(page).filter({ hasText: 'Hostile notes' }).getByRole('button', { expanded: false }).focus();
      await page.keyboard.press('Enter');
      await assertInertMarkdown(page, '[data-testid="command-notes"] .md-preview', foreign);
      await page.getByTestId('commands-search').fill('');

      // Pinned, then deleted: the pin stays counted, the command is not listed.
      await rows(page).filter({ hasText: 'Show disk usage' }).getByRole('button', { name: 'Pin', exact: true }).click();
      await tab(page, 'Pinned (2)').waitFor();
      await rows(page).filter({ hasText: 'Show disk usage' }).getByRole('button', { name: 'Delete' }).click();
      await until(async () => !(await commands(backend)).some((c) => c.id === own.id), { message: 'the deletion' });
      assert.ok(app.dialogs.includes('Delete this command?'));
      await tab(page, 'Pinned (2)').click();
      await until(async () => (await rows(page).count()) === 1, { message: 'only the pack command listed' });
      assert.equal(await page.getByTestId('commands-count').textContent(), '1 command');

      // Folder line: the pack's folder opens, My Commands has no folder button (the node holds it).
      await tab(page, 'Tessaryn Pack').click();
      await page.getByTestId('data-location').getByRole('button', { name: 'Open folder' }).waitFor();
      await tab(page, 'My Commands').click();
      await page.getByTestId('data-location').getByRole('button', { name: 'Copy path' }).waitFor();
      assert.equal(await page.getByTestId('data-location').getByRole('button', { name: 'Open folder' }).count(), 0);

      // Dialogs keep focus and Escape gives it back to the opener.
      await tabTo(page, 'button', 'New command');
      await page.keyboard.press('Enter');
      await dialog.getByRole('heading', { name: 'New Command' }).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      assert.ok(await focusedIs(page, 'button', 'New command'), 'focus is back on "New command"');
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  for (const theme of ['dark', 'light']) {
    test(`screenshots, ${theme}`, async (t) => {
      const backend = await startVekBackend(t);
      if (!backend) return;
      let app;
      try {
        await httpJson('POST', `${backend.url}/api/commands`, {
          title: 'Restart the app', command: 'systemctl restart my-app', context: 'server', category: 'systemd', requires: ['sudo'], dangerous: true,
          notes: '## When\nAfter a **config** change. See `journalctl -u my-app`.',
        });
        app = await openApp(browser, backend, '/commands', { storage: { tessaryn_dark_mode: theme === 'dark' ? '1' : '0' }, colorScheme: theme });
        const { page } = app;
        await tab(page, 'Tessaryn Pack').click();
        await rows(page).first().waitFor();
        await screenshot(page, `commands-pack-${theme}`, { settleMs: 500 });
        await tab(page, 'My Commands').click();
        await rows(page).filter({ hasText: 'Restart the app' }).getByRole('button', { expanded: false }).click();
        await page.getByTestId('command-notes').waitFor();
        await screenshot(page, `commands-mine-${theme}`, { settleMs: 300 });
        await page.getByRole('button', { name: 'New command' }).click();
        await page.getByRole('dialog').getByRole('heading', { name: 'New Command' }).waitFor();
        await screenshot(page, `commands-new-${theme}`, { settleMs: 300 });
      } finally {
        await app?.close();
        await backend.close();
      }
    });
  }
});

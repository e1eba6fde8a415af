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

  test('1,000 commands: only the rows near the view are created; scrolling, Tab and Enter reach the last; a search finds one far down', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app;
    try {
      const TOTAL = 1000;
      const names = Array.from({ length: TOTAL }, (_, i) => `Bulk command ${String(i).padStart(4, '0')}`);
      for (let i = 0; i < TOTAL; i += 20) {
        const answers = await Promise.all(
          names.slice(i, i + 20).map((title, j) =>
            httpJson('POST', `${backend.url}/api/commands`, { title, command: `echo ${i + j}`, category: 'bulk', notes: `Notes of **${title}**.` }),
          ),
        );
        for (const a of answers) assert.equal(a.status, 200, JSON.stringify(a.body));
      }
      const mine = ((await commands(backend)) ?? []).filter((c) => c.source === 'user');
      assert.equal(mine.length, TOTAL);
      // The list shows them in the backend's order.
      const listed = mine.map((c) => c.title);
      const last = mine[TOTAL - 1];

      for (const theme of ['dark', 'light']) {
        app = await openApp(browser, backend, '/commands', { storage: { tessaryn_dark_mode: theme === 'dark' ? '1' : '0' }, colorScheme: theme });
        const { page } = app;
        await tab(page, 'My Commands').click();
        await page.getByTestId('commands-count').getByText(`${TOTAL} commands`).waitFor();
        await rows(page).first().waitFor();
        const list = page.locator(`ul[data-rows-total="${TOTAL}"]`);
        await list.waitFor();
        const created = async () => rows(page).count();
        assert.ok((await created()) < 100, `only the rows near the view are created (${await created()})`);
        assert.equal(await rows(page).first().getAttribute('aria-posinset'), '1');
        assert.equal(await rows(page).first().getAttribute('aria-setsize'), String(TOTAL));
        // The page's scroller: the shell's main area.
        const scrollTo = (where) => page.evaluate((w) => {
          const main = document.querySelector('main');
          main.scrollTop = w === 'end' ? main.scrollHeight : main.scrollHeight * w;
        }, where);
        const row = (title) => rows(page).filter({ has: page.getByText(title, { exact: true }) });
        const inView = (locator) => locator.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const m = document.querySelector('main').getBoundingClientRect();
          return r.bottom > m.top && r.top < m.bottom;
        });
        await screenshot(page, `commands-long-top-${theme}`, { settleMs: 300 });

        // Scrolling creates the rows it reaches: the middle, then the end.
        await scrollTo(0.5);
        await until(async () => (await rows(page).evaluateAll((els) => els.map((e) => Number(e.getAttribute('aria-posinset'))))).some((n) => n > 400 && n < 600),
          { message: 'rows of the middle created' });
        assert.ok((await created()) < 100);
        await scrollTo('end');
        await until(async () => (await row(listed[TOTAL - 5]).count()) === 1 && inView(row(last.title)), { message: 'the rows at the end created and the last in view' });
        assert.equal(await row(last.title).getAttribute('aria-posinset'), String(TOTAL));
        await screenshot(page, `commands-long-end-${theme}`, { settleMs: 300 });
        if (theme === 'light') {
          await app.close();
          app = null;
          break;
        }

        // Tab from the first row (always created; focused without scrolling, as a screen reader's
        // cursor may) while the view is at the end: the second row, not created until then, gets
        // focus and is scrolled to.
        await rows(page).first().getByRole('button', { name: 'Delete' }).evaluate((el) => el.focus({ preventScroll: true }));
        assert.equal(await row(listed[1]).count(), 0, 'the second row is not created while the view is at the end');
        await page.keyboard.press('Tab');
        await until(() => focusedIs(page, '[data-testid="command-row"] button[aria-expanded]', listed[1]), { message: 'Tab reaches the second row' });
        await until(() => inView(row(listed[1])), { message: 'the second row scrolled into view' });
        // Shift+Tab goes back to the first row's last button.
        await page.keyboard.press('Shift+Tab');
        assert.ok(await focusedIs(page, '[data-testid="command-row"] button[aria-label="Delete"]'));

        // To the last row by keyboard: focus in the row before it, Tab on to its toggle, Enter opens it;
        // scrolling away keeps the focused row.
        await scrollTo('end');
        await until(async () => (await row(listed[TOTAL - 2]).count()) === 1, { message: 'the row before the last' });
        await row(listed[TOTAL - 2]).getByRole('button', { expanded: false }).focus();
        await tabTo(page, '[data-testid="command-row"] button[aria-expanded]', last.title, 12);
        await page.keyboard.press('Enter');
        await row(last.title).getByTestId('command-notes').getByText(last.title).waitFor();
        assert.equal(await row(last.title).getByRole('button', { expanded: true }).count(), 1);
        await scrollTo(0);
        await until(async () => (await row(listed[3]).count()) === 1, { message: 'the rows at the top again' });
        assert.ok(await focusedIs(page, '[data-testid="command-row"] button[aria-expanded]', last.title), 'the focused last row stays while scrolled away');

        // A search over all 1,000 finds a row far down that was never created; a new search while
        // scrolled down brings the list back to its top.
        await page.getByTestId('commands-search').fill(listed[987]);
        await page.getByTestId('commands-count').getByText('1 command matching filters').waitFor();
        assert.equal(await created(), 1);
        assert.equal(await rows(page).first().getByTestId('command-title').textContent(), listed[987]);
        await page.getByTestId('commands-search').fill('');
        await page.getByTestId('commands-count').getByText(`${TOTAL} commands`).waitFor();
        await scrollTo('end');
        await until(() => inView(row(last.title)), { message: 'the end again' });
        await page.evaluate(() => {
          const input = document.querySelector('[data-testid="commands-search"]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'command 09');
          input.dispatchEvent(new Event('input', { bubbles: true }));
        });
        await page.getByTestId('commands-count').getByText('100 commands matching filters').waitFor();
        await until(() => inView(rows(page).first()), { message: 'the filtered list shown from its top' });
        assert.equal(await created(), 100, 'a list of 100 renders whole');
        assert.equal(await rows(page).first().getAttribute('aria-posinset'), null, 'a whole list carries no positions');
        assert.deepEqual(app.errors, []);
        await app.close();
        app = null;
      }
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

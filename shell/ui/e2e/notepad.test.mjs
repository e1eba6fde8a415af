// The Notepad against the real backend and its VEK node: folders and their counts, autosave and the
// save before another note opens, moving onto a taken slug, links and attachments, hostile Markdown,
// promotion to the Knowledge Base and its reference note, the Split preview following typing, the node
// stopped, the keyboard, and screenshots dark and light.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { HOSTILE_MARKDOWN, assertInertMarkdown, watchForeignRequests } from './hostile-markdown.mjs';
import { focusedIs, openApp, startVekBackend } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const note = async (backend, folder, slug) => httpJson('GET', `${backend.url}/api/notes/${encodeURIComponent(folder)}/${encodeURIComponent(slug)}`);
const seedNote = async (backend, folder, title, content = '') => {
  const res = await httpJson('POST', `${backend.url}/api/notes/create`, { folder, title, content, links: [] });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body.slug;
};
const item = (page, folder, slug) => page.locator(`[data-testid="note-item"][data-folder="${folder}"][data-slug="${slug}"]`);
const folderCount = (page, folder) => page.locator(`[data-testid="folder-row"][data-folder="${folder}"] [data-testid="folder-count"]`).textContent();
const status = (page) => page.getByTestId('note-save-status');
const openedTitle = (page) => page.getByLabel('Note title').inputValue();

describe('notepad (real backend, VEK node)', () => {
  test('folders, autosave, moving, links, attachments, hostile Markdown and promotion', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app;
    try {
      await seedNote(backend, 'Work', 'Deploy steps', 'in Work already');
      await seedNote(backend, 'General', 'Deploy steps', 'first line');
      const hostileSlug = await seedNote(backend, 'General', 'Hostile', HOSTILE_MARKDOWN);

      app = await openApp(browser, backend, '/notepad');
      const { page } = app;
      const foreign = watchForeignRequests(page);
      const saves = [];
      const promotes = [];
      const uploads = [];
      page.on('request', (r) => {
        const path = new URL(r.url()).pathname;
        if (r.method() === 'PUT' && path.startsWith('/api/notes/')) saves.push({ path, body: r.postDataJSON() });
        if (r.method() === 'POST' && path === '/api/knowledge/promote') promotes.push(r.postDataJSON());
        if (r.method() === 'POST' && path.endsWith('/attachments')) uploads.push(path);
      });
      await page.getByText('Select or create a note').waitFor();
      await item(page, 'General', 'deploy-steps').waitFor();

      // A new folder holds the backend's starter note: it counts one once the notes reload.
      await page.getByRole('button', { name: 'New folder' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('Folder name').fill('Ops');
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'hidden' });
      await page.reload();
      await page.evaluate(() => {
        window.__sameDocument = true;
      });
      await page.locator('[data-testid="folder-row"][data-folder="Ops"]').waitFor();
      assert.equal(await folderCount(page, 'Ops'), '1');
      assert.equal(await folderCount(page, 'Work'), '1');

      // Typing: one save after the quiet time, "Saved", kept after a reload.
      await item(page, 'General', 'deploy-steps').click();
      await until(async () => (await openedTitle(page)) === 'Deploy steps', { message: 'the note to open' });
      await page.getByLabel('Note content').fill('first line\n\n- step **one**');
      await status(page).getByText('Saved', { exact: true }).waitFor();
      assert.equal(saves.length, 1);
      assert.deepEqual(Object.keys(saves[0].body).sort(), ['content', 'links', 'title']);
      assert.equal((await note(backend, 'General', 'deploy-steps')).body.note.content, 'first line\n\n- step **one**');
      await status(page).getByText(/^Last saved [A-Z][a-z]{2} \d{1,2}, \d{4}/).waitFor({ timeout: 8000 });

      // A title edit, then another note within the quiet time: saved before the other note opens.
      await page.getByLabel('Note title').fill('Deploy steps v2');
      await item(page, 'General', hostileSlug).click();
      await until(async () => (await openedTitle(page)) === 'Hostile', { message: 'the hostile note to open' });
      assert.equal((await note(backend, 'General', 'deploy-steps')).body.note.title, 'Deploy steps v2');
      assert.equal(await status(page).textContent(), '', '"Last saved" never shows for a note not saved since it opened');

      // Hostile Markdown stored through the real routes renders inert in Preview.
      await page.getByRole('group', { name: 'Editor mode' }).getByRole('button', { name: 'Preview' }).click();
      await assertInertMarkdown(page, '[data-testid="note-editor"] .md-preview', foreign);
      await page.getByRole('group', { name: 'Editor mode' }).getByRole('button', { name: 'Edit' }).click();

      // Links: an outside address opens in a new tab; a script address shows as text only.
      for (const [label, url] of [['Design Doc', 'https://example.test/design'], ['Bad', 'javascript:window.__pwned=1']]) {
        await page.getByRole('button', { name: 'Add link' }).click();
        await dialog.getByLabel('Label (e.g. Design Doc)').fill(label);
        await dialog.getByLabel('URL (e.g. https://...)').fill(url);
        await page.keyboard.press('Enter');
        await dialog.waitFor({ state: 'hidden' });
      }
      const links = page.getByTestId('note-link');
      assert.equal(await links.nth(0).locator('a').getAttribute('href'), 'https://example.test/design');
      assert.equal(await links.nth(0).locator('a').getAttribute('rel'), 'noopener noreferrer');
      assert.equal(await links.nth(1).locator('a').count(), 0);
      await until(async () => (await note(backend, 'General', hostileSlug)).body.note.links.length === 2, { message: 'the links saved' });

      // Attachments: two files in one request, listed with their download links.
      await page.getByTestId('note-upload-input').setInputFiles([
        { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('alpha') },
        { name: 'b.log', mimeType: 'text/plain', buffer: Buffer.from('bravo!') },
      ]);
      await until(async () => (await page.getByTestId('note-attachment').count()) === 2, { message: 'two attachments' });
      assert.equal(uploads.length, 1, 'one multipart request');
      const download = await page.getByRole('link', { name: 'Download a.txt' }).getAttribute('href');
      assert.equal(new URL(download).pathname, '/api/notes/General/attachments/a.txt');
      assert.equal((await httpJson('GET', download)).body, 'alpha');
      assert.match(await page.getByTestId('note-attachment').nth(1).textContent(), /6 B/);

      // Moving onto a folder that holds the slug opens the note under "<slug>-1".
      await item(page, 'General', 'deploy-steps').click();
      await until(async () => (await openedTitle(page)) === 'Deploy steps v2', { message: 'the note to open again' });
      await page.getByRole('button', { name: 'Move to folder' }).click();
      assert.equal(await dialog.getByRole('button', { name: 'General (current)' }).isDisabled(), true);
      await dialog.getByRole('button', { name: 'Work', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
      await item(page, 'Work', 'deploy-steps-1').waitFor();
      assert.equal(await item(page, 'Work', 'deploy-steps-1').getAttribute('aria-current'), 'true');
      assert.equal((await note(backend, 'Work', 'deploy-steps-1')).body.note.title, 'Deploy steps v2');

      // Promote: the note becomes an entry, the page moves to it, the reference note links to it.
      await page.getByRole('button', { name: 'Promote to Knowledge Base' }).click();
      assert.equal(await dialog.getByLabel('Title').inputValue(), 'Deploy steps v2');
      await dialog.getByLabel('Category').selectOption('Runbook');
      await dialog.getByLabel('Tags (comma-separated)').fill('deploy, , ops');
      await dialog.getByRole('button', { name: 'Confirm' }).click();
      await page.waitForURL(/\/knowledge\/[^/]+$/);
      const entryId = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
      assert.deepEqual(promotes, [{ folder: 'Work', slug: 'deploy-steps-1', title: 'Deploy steps v2', category: 'Runbook', tags: ['deploy', 'ops'] }]);
      const entry = await httpJson('GET', `${backend.url}/api/knowledge/${encodeURIComponent(entryId)}`);
      assert.equal(entry.status, 200);
      assert.equal(entry.body.entry.title, 'Deploy steps v2');
      assert.equal(entry.body.entry.category, 'Runbook');
      assert.ok(await app.reloaded() === false, 'the page moved without a reload');

      await page.locator('[data-testid="sidebar"] button', { hasText: 'Notepad' }).first().click();
      await item(page, 'Work', 'deploy-steps-1').click();
      await until(async () => (await openedTitle(page).catch(() => '')) === 'Knowledge Base: Deploy steps v2', { message: 'the reference note' }).catch(async (error) => {
        // Where the page was when the note did not open: the address and what the screen says.
        const text = await page.locator('main').innerText().catch(() => '?');
        throw new Error(`${error.message}\nat ${page.url()}:\n${text.slice(0, 1500)}`);
      });
      await page
        .getByTestId('note-link')
        .getByRole('link', { name: 'Open in Knowledge Base' })
        .click()
        .catch(async (error) => {
          // Where the page was when the link went away: the address and the open note, for the log.
          throw new Error(`${error.message}\nat ${page.url()}, open note: ${await openedTitle(page).catch(() => '?')}`);
        });
      await page.waitForURL(`**/knowledge/${encodeURIComponent(entryId)}`);
      assert.equal(await app.reloaded(), false, 'the in-app link navigated inside the page');
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('the node stopped: nothing shown as saved, the note stays open, no promote without its save', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app;
    try {
      const one = await seedNote(backend, 'General', 'One', 'one');
      const two = await seedNote(backend, 'General', 'Two', 'two');
      app = await openApp(browser, backend, '/notepad');
      const { page } = app;
      const promotes = [];
      page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/knowledge/promote' && promotes.push(1));
      await item(page, 'General', one).click();
      await until(async () => (await openedTitle(page)) === 'One', { message: 'note One' });
      await item(page, 'General', two).waitFor();

      await backend.stopNode();
      await page.getByLabel('Note content').fill('one, changed offline');
      await status(page).getByText(/^Not saved: /).waitFor();
      // The backend's own text for a node that is down, not a missing note.
      assert.match(await status(page).textContent(), /^Not saved: (Olvanor Intelligence Runtime could not start|VEK service unavailable)/);

      // Opening another note first saves this one; the save fails, so this one stays open.
      await item(page, 'General', two).click();
      await status(page).getByText(/^Not saved: /).waitFor();
      assert.equal(await openedTitle(page), 'One');
      assert.equal(await page.getByLabel('Note content').inputValue(), 'one, changed offline');

      // Promote: the save before it fails, so no promote is sent and the note is kept.
      await page.getByRole('button', { name: 'Promote to Knowledge Base' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Confirm' }).click();
      await dialog.getByText('The note could not be saved, so it was not promoted.').waitFor();
      assert.deepEqual(promotes, []);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });

      // Delete with the node down: the backend's text, and the note stays.
      await page.getByRole('button', { name: 'Delete note' }).click();
      await until(() => app.dialogs.length >= 2, { message: 'the confirmation and the failure' });
      assert.equal(app.dialogs[0], 'Delete "One"?');
      assert.notEqual(app.dialogs[1], '');
      assert.equal(await openedTitle(page), 'One');

      // The node back: the next change saves.
      await backend.startNode();
      await page.getByLabel('Note content').fill('one, changed again');
      await status(page).getByText('Saved', { exact: true }).waitFor({ timeout: 15000 });
      assert.equal((await note(backend, 'General', one)).body.note.content, 'one, changed again');
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('Split mode: the preview follows typing and ends on the typed text, short and long notes; one save each', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app;
    try {
      // Over 20,000 characters the preview follows once typing pauses; below, right after each keystroke.
      const long = Array.from({ length: 1500 }, (_, i) => (i % 50 === 0 ? `## Part ${i / 50}` : `Line ${i} with _some_ text.`)).join('\n');
      assert.ok(long.length > 20000);
      await seedNote(backend, 'General', 'Short', 'start');
      await seedNote(backend, 'General', 'Long', long);
      app = await openApp(browser, backend, '/notepad');
      const { page } = app;
      const saves = [];
      page.on('request', (r) => {
        if (r.method() === 'PUT' && new URL(r.url()).pathname.startsWith('/api/notes/')) saves.push(r.postDataJSON());
      });
      const lastBlock = () => page.evaluate(() => document.querySelector('.md-preview')?.lastElementChild?.textContent?.trim());
      for (const [slug, title, typed, expected] of [
        ['short', 'Short', '\n\n- **bold** end', 'bold end'],
        ['long', 'Long', '\n\nlast _words_ here', 'last words here'],
      ]) {
        await item(page, 'General', slug).click();
        await until(async () => (await openedTitle(page)) === title, { message: `the note ${title}` });
        await page.getByRole('group', { name: 'Editor mode' }).getByRole('button', { name: 'Split' }).click();
        await page.locator('.md-preview').first().waitFor();
        const area = page.getByLabel('Note content');
        await area.focus();
        await page.evaluate(() => {
          const a = document.querySelector('textarea[aria-label="Note content"]');
          a.setSelectionRange(a.value.length, a.value.length);
        });
        const before = saves.length;
        await page.keyboard.type(typed);
        const text = await area.inputValue();
        assert.ok(text.endsWith(typed));
        await until(async () => (await lastBlock()) === expected, { message: `the ${title} preview to end on the typed text` });
        await status(page).getByText('Saved', { exact: true }).waitFor();
        assert.equal(saves.length, before + 1, 'one save after typing stops');
        assert.equal(saves.at(-1).content, text);
        assert.equal((await note(backend, 'General', slug)).body.note.content, text);
        await page.getByRole('group', { name: 'Editor mode' }).getByRole('button', { name: 'Edit' }).click();
      }
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('keyboard alone: folders, hover buttons on focus, drop zone picker, dialogs return focus', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app;
    try {
      await seedNote(backend, 'Ideas', 'Keyboard note', 'text');
      app = await openApp(browser, backend, '/notepad');
      const { page } = app;
      const rename = page.getByRole('button', { name: 'Rename Ideas' });
      await rename.waitFor({ state: 'attached' });
      assert.equal(await rename.evaluate((b) => getComputedStyle(b).opacity), '0', 'hidden until hover or focus');
      await rename.focus();
      await until(async () => (await rename.evaluate((b) => getComputedStyle(b).opacity)) === '1', { message: 'the focused button to show' });
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', { name: 'Rename Folder' }).waitFor();
      await dialog.getByLabel('New folder name').fill('Ideas 2');
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="folder-row"][data-folder="Ideas 2"]').waitFor();

      await page.locator('[data-testid="folder-row"][data-folder="Ideas 2"] button').first().focus();
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { name: 'Ideas 2 Notes' }).waitFor();
      await page.getByTestId('note-item').first().focus();
      await page.keyboard.press('Enter');
      await until(async () => (await openedTitle(page)) === 'Keyboard note', { message: 'the note by keyboard' });

      // The drop zone opens the file picker on Enter.
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Drop files here or click to upload' }).focus();
      await page.keyboard.press('Enter');
      await (await chooser).setFiles([{ name: 'k.txt', mimeType: 'text/plain', buffer: Buffer.from('k') }]);
      await page.getByTestId('note-attachment').waitFor();

      // Escape closes a dialog and gives focus back to its opener.
      await page.getByRole('button', { name: 'Move to folder' }).focus();
      await page.keyboard.press('Enter');
      await dialog.getByRole('heading', { name: 'Move to Folder' }).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      assert.ok(await focusedIs(page, 'button', 'Move to folder'));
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
        await seedNote(backend, 'Work', 'Release checklist', '# Release\n\n1. Tag the version\n2. Run `make dist`\n\n> Check the **changelog** first.');
        await seedNote(backend, 'General', 'Scratch', 'quick thoughts');
        app = await openApp(browser, backend, '/notepad', { storage: { tessaryn_dark_mode: theme === 'dark' ? '1' : '0' }, colorScheme: theme });
        const { page } = app;
        await screenshot(page, `notepad-empty-${theme}`, { settleMs: 500 });
        await page.getByTestId('note-item').filter({ hasText: 'Release checklist' }).click();
        await until(async () => (await openedTitle(page)) === 'Release checklist', { message: 'the note' });
        await page.getByRole('group', { name: 'Editor mode' }).getByRole('button', { name: 'Split' }).click();
        await screenshot(page, `notepad-split-${theme}`, { settleMs: 300 });
        await page.getByRole('button', { name: 'Promote to Knowledge Base' }).click();
        await page.getByRole('dialog').getByRole('heading', { name: 'Promote to Knowledge Base' }).waitFor();
        await screenshot(page, `notepad-promote-${theme}`, { settleMs: 300 });
      } finally {
        await app?.close();
        await backend.close();
      }
    });
  }
});

// The Docs tab and My Library against the real backend: documents written into the project folder,
// the autosave and what it does when a save fails, hostile Markdown in the preview, the Library's
// archive round trip and its conflict report, and the refusals of a self-hosted server's plain user.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until, waitPastStartup } from './harness.mjs';
import { BACKEND_PROGRAM, focusedIs, openApp, seedProjects, selfHostInstance, signInTab, startRegistryBackend, tabTo } from './app-helpers.mjs';
import { HOSTILE_MARKDOWN, assertInertMarkdown, watchForeignRequests } from './hostile-markdown.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const project = (folder) => ({ id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: folder, status: 'active', gitEnabled: false });

/** The text of the open document's save status. */
const statusText = (page) => page.getByTestId('docs-editor').getByRole('status').innerText();

describe('docs (real backend)', () => {
  test('first visit, folders and documents, autosave before switching, a failed save, hostile Markdown, delete', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const root = mkdtempSync(join(tmpdir(), 'ui-docs-'));
    const folder = join(root, 'shop');
    mkdirSync(folder);
    await seedProjects(backend, [project(folder)]);
    const app = await openApp(browser, backend, '/projects/shop/docs');
    const foreign = watchForeignRequests(app.page);
    const docs = join(folder, 'docs');
    const onDisk = (path) => readFileSync(join(docs, path), 'utf8');
    try {
      const { page } = app;
      // The first visit makes the docs folder and has nothing to list.
      await page.getByText('No docs yet').waitFor();
      assert.ok(existsSync(docs), 'the docs folder was made');
      await page.getByText('Select or create a doc').waitFor();

      await page.getByRole('button', { name: 'New Folder' }).click();
      await page.locator('dialog[open]').getByPlaceholder('e.g. architecture').fill('guides');
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'the folder dialog closed' });
      const guides = page.getByTestId('docs-folder').filter({ hasText: 'guides' });
      assert.equal(await guides.getAttribute('aria-expanded'), 'true', 'the new folder is expanded');

      // A name of two words in a subfolder: "guides/my-notes.md", with a first heading from its name.
      await page.getByRole('button', { name: 'New Doc' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByRole('button', { name: 'Select folder' }).click();
      await page.getByRole('option', { name: 'guides' }).click();
      await dialog.getByPlaceholder('my-notes.md').fill('my notes');
      await dialog.getByPlaceholder('my-notes.md').press('Enter');
      await page.getByTestId('docs-open-path').getByText('guides/my-notes.md').waitFor();
      assert.match(onDisk('guides/my-notes.md'), /^# My Notes\n/);
      // A document opens in Preview.
      assert.equal(await page.getByRole('button', { name: 'Preview', exact: true }).getAttribute('aria-pressed'), 'true');
      await page.locator('.md-preview h1', { hasText: 'My Notes' }).waitFor();
      const myNotes = page.getByTestId('docs-file').filter({ hasText: 'my-notes.md' });
      assert.equal(await myNotes.evaluate((el) => getComputedStyle(el).paddingLeft), '32px', 'a file in a top folder sits at 32 px');
      assert.equal(await guides.evaluate((el) => getComputedStyle(el).paddingLeft), '16px');

      // A refused creation stays in its dialog with the backend's text.
      await page.getByRole('button', { name: 'New Doc' }).click();
      await dialog.getByPlaceholder('my-notes.md').fill('guides/my-notes.md');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.getByText('File already exists').waitFor();
      await dialog.getByPlaceholder('my-notes.md').fill('other');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await page.getByTestId('docs-open-path').getByText('other.md').waitFor();

      // Typing saves a second after the last change; "Saved" only after the backend said so.
      await myNotes.click();
      await page.getByTestId('docs-open-path').getByText('guides/my-notes.md').waitFor();
      await page.getByRole('button', { name: 'Edit', exact: true }).click();
      await page.getByLabel('Document').fill('# My Notes\n\nfirst draft');
      await until(async () => (await statusText(page)) === 'Saved', { message: '"Saved"' });
      assert.equal(onDisk('guides/my-notes.md'), '# My Notes\n\nfirst draft');

      // Another document opened right after typing: the typed text is saved first.
      await page.getByLabel('Document').fill('# My Notes\n\nsecond draft');
      await page.getByTestId('docs-file').filter({ hasText: 'other.md' }).click();
      await page.getByTestId('docs-open-path').getByText('other.md').waitFor();
      assert.equal(onDisk('guides/my-notes.md'), '# My Notes\n\nsecond draft');
      assert.equal(onDisk('other.md'), '# Other\n\n');
      assert.equal(await page.getByLabel('Document').inputValue(), '# Other\n\n');

      // A failed save says so, keeps the text and keeps the document open; the next switch saves it.
      await myNotes.click();
      await page.getByTestId('docs-open-path').getByText('guides/my-notes.md').waitFor();
      const refuse = (route) => route.abort('connectionreset');
      await page.route('**/api/docs/save', refuse);
      await page.getByLabel('Document').fill('# My Notes\n\nkept through a failure');
      await until(async () => /^Not saved: /.test(await statusText(page)), { message: '"Not saved"' });
      await page.getByTestId('docs-file').filter({ hasText: 'other.md' }).click();
      await until(async () => /^Not saved: /.test(await statusText(page)), { message: 'the failure again' });
      assert.equal(await page.getByTestId('docs-open-path').innerText(), 'guides/my-notes.md');
      assert.equal(await page.getByLabel('Document').inputValue(), '# My Notes\n\nkept through a failure');
      await screenshot(page, 'docs-not-saved');
      await page.unroute('**/api/docs/save', refuse);
      await page.getByTestId('docs-file').filter({ hasText: 'other.md' }).click();
      await page.getByTestId('docs-open-path').getByText('other.md').waitFor();
      assert.equal(onDisk('guides/my-notes.md'), '# My Notes\n\nkept through a failure');

      // Hostile Markdown stored through the save route shows inert; hidden folders and other files are not listed.
      const saved = await httpJson('POST', `${backend.url}/api/docs/save`, { project_folder: folder, docs_dir: 'docs', file_path: 'hostile.md', content: HOSTILE_MARKDOWN });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      for (const hidden of ['.git/x.md', 'node_modules/y.md', '.venv/z.md']) {
        mkdirSync(join(docs, hidden, '..'), { recursive: true });
        writeFileSync(join(docs, hidden), '# hidden');
      }
      writeFileSync(join(docs, 'x.png'), 'not a document');
      await page.reload();
      await waitPastStartup(page);
      await page.getByTestId('docs-file').filter({ hasText: 'hostile.md' }).click();
      await page.getByTestId('docs-open-path').getByText('hostile.md').waitFor();
      await assertInertMarkdown(page, '.md-preview', foreign);
      const files = await page.getByTestId('docs-file').allInnerTexts();
      const folders = await page.getByTestId('docs-folder').allInnerTexts();
      assert.deepEqual(files.sort(), ['hostile.md', 'other.md']);
      assert.deepEqual(folders.map((f) => f.split('\n')[0]), ['guides']);
      await screenshot(page, 'docs-dark');

      // Delete asks the browser's box first.
      await page.getByRole('button', { name: 'Delete doc' }).click();
      await page.getByText('Select or create a doc').waitFor();
      assert.ok(app.dialogs.includes('Delete "hostile.md"?'));
      assert.equal(existsSync(join(docs, 'hostile.md')), false);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(root, { recursive: true, force: true });
    }
  });

  test('by keyboard alone: a folder, a document, the dialogs give focus back; light mode', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const root = mkdtempSync(join(tmpdir(), 'ui-docs-keys-'));
    const folder = join(root, 'shop');
    mkdirSync(join(folder, 'docs', 'guides', 'setup'), { recursive: true });
    writeFileSync(join(folder, 'docs', 'guides', 'setup', 'linux.md'), '# Linux\n\nSteps for **Linux**.\n');
    writeFileSync(join(folder, 'docs', 'README.md'), '# Read me\n');
    await seedProjects(backend, [project(folder)]);
    const app = await openApp(browser, backend, '/projects/shop/docs', { colorScheme: 'light', storage: { tessaryn_dark_mode: '0' } });
    try {
      const { page } = app;
      await page.getByTestId('docs-folder').first().waitFor();
      await tabTo(page, '[data-testid="docs-folder"]', 'guides');
      await page.keyboard.press('Enter');
      await tabTo(page, '[data-testid="docs-folder"]', 'setup');
      await page.keyboard.press('Enter');
      const linux = page.getByTestId('docs-file').filter({ hasText: 'linux.md' });
      assert.equal(await linux.evaluate((el) => getComputedStyle(el).paddingLeft), '48px', 'a file one folder down sits at 48 px');
      await tabTo(page, '[data-testid="docs-file"]', 'linux.md');
      await page.keyboard.press('Enter');
      await page.locator('.md-preview strong', { hasText: 'Linux' }).waitFor();
      await screenshot(page, 'docs-light');

      await tabTo(page, 'button', 'New Doc');
      await page.keyboard.press('Enter');
      await page.locator('dialog[open]').getByText('New Document').waitFor();
      await until(() => focusedIs(page, 'dialog[open] input[placeholder="my-notes.md"]'), { message: 'the file name has focus' });
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'the dialog closed' });
      assert.ok(await focusedIs(page, 'button', 'New Doc'), 'focus is back on "New Doc"');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('library (real backend)', () => {
  test('export downloads the archive; importing it back finds nothing new; a changed file is a preserved conflict', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const library = join(backend.home, 'library');
    mkdirSync(join(library, 'notes', 'General'), { recursive: true });
    writeFileSync(join(library, 'notes', 'General', 'hello.md'), 'hello from the Library\n');
    mkdirSync(join(library, 'commands'), { recursive: true });
    writeFileSync(join(library, 'commands', 'list.json'), '[]\n');
    const app = await openApp(browser, backend, '/library');
    const work = mkdtempSync(join(tmpdir(), 'ui-library-'));
    try {
      const { page } = app;
      await page.getByRole('heading', { name: 'My Library' }).waitFor();
      await page.getByTestId('library-category').first().waitFor();
      assert.match(await page.getByTestId('data-location').innerText(), /library/);
      assert.ok((await page.getByTestId('library-category').count()) >= 8);
      assert.equal(await page.getByRole('button', { name: 'Open Notes' }).getAttribute('title'), 'Open Notes');
      await screenshot(page, 'library-dark');

      const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export' }).click()]);
      assert.equal(download.suggestedFilename(), 'tovin-library.olvlib');
      const archive = join(work, 'tovin-library.olvlib');
      await download.saveAs(archive);

      // The same archive back: nothing conflicts and nothing is imported.
      await page.getByTestId('library-import-input').setInputFiles(archive);
      const preview = page.getByTestId('library-preview');
      await preview.getByText(/file\(s\) found across \d+ categories\./).waitFor();
      assert.doesNotMatch(await preview.innerText(), /conflict/);
      await preview.getByRole('button', { name: 'Import files' }).click();
      await page.getByTestId('library-message').getByText('Imported 0 file(s) into My Library.').waitFor();
      assert.equal(await preview.count(), 0);

      // One file changed on disk and one gone: the import does what the preview says, the changed file
      // preserved and skipped, the missing one imported.
      writeFileSync(join(library, 'notes', 'General', 'hello.md'), 'changed here\n');
      rmSync(join(library, 'commands', 'list.json'));
      await page.getByTestId('library-import-input').setInputFiles(archive);
      await preview.getByText('1 conflict(s) will be preserved and skipped.').waitFor();
      await screenshot(page, 'library-preview-dark');
      await preview.getByRole('button', { name: 'Import files' }).click();
      await page.getByTestId('library-message').getByText('Imported 1 file(s) into My Library. 1 conflict(s) were preserved and skipped.').waitFor();
      assert.equal(await preview.count(), 0);
      assert.equal(readFileSync(join(library, 'notes', 'General', 'hello.md'), 'utf8'), 'changed here\n');
      assert.equal(readFileSync(join(library, 'commands', 'list.json'), 'utf8'), '[]\n');

      // The overwrite the preview offers for a conflict replaces the file with the archive's.
      await page.getByTestId('library-import-input').setInputFiles(archive);
      await preview.getByRole('button', { name: 'Import and overwrite conflicts' }).click();
      await page.getByTestId('library-message').getByText('Imported 1 file(s) into My Library.', { exact: true }).waitFor();
      assert.equal(readFileSync(join(library, 'notes', 'General', 'hello.md'), 'utf8'), 'hello from the Library\n');

      // A cancelled preview imports nothing.
      writeFileSync(join(library, 'notes', 'General', 'hello.md'), 'changed again\n');
      await page.getByTestId('library-import-input').setInputFiles(archive);
      await preview.getByText('1 conflict(s) will be preserved and skipped.').waitFor();
      await preview.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await preview.count(), 0);
      assert.equal(readFileSync(join(library, 'notes', 'General', 'hello.md'), 'utf8'), 'changed again\n');

      // Something that is no archive: the backend's refusal, and no preview.
      const junk = join(work, 'junk.olvlib');
      writeFileSync(junk, 'not a zip');
      await page.getByTestId('library-import-input').setInputFiles(junk);
      const message = page.getByTestId('library-message');
      await until(async () => (await message.count()) === 1 && !/conflict/.test(await message.innerText()), { message: 'the refusal' });
      assert.match(await message.innerText(), /\S/);
      assert.equal(await preview.count(), 0);

      // Light mode, by keyboard: the Import button opens the chooser.
      await page.evaluate(() => localStorage.setItem('tessaryn_dark_mode', '0'));
      await page.emulateMedia({ colorScheme: 'light' });
      await page.reload();
      await waitPastStartup(page);
      await page.getByTestId('library-category').first().waitFor();
      await page.getByTestId('library-import-input').evaluate((input) => {
        input.addEventListener('click', (event) => {
          window.__chooserOpened = true;
          event.preventDefault();
        });
      });
      await tabTo(page, 'button', 'Import');
      await page.keyboard.press('Enter');
      await until(() => page.evaluate(() => window.__chooserOpened === true), { message: 'the file chooser asked for' });
      await screenshot(page, 'library-light');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(work, { recursive: true, force: true });
    }
  });
});

describe('docs and library on a self-hosted server (real backend)', { skip: BACKEND_PROGRAM ? false : 'no backend program' }, () => {
  test("a plain user sees the backend's refusal of documents and of the Library export", async () => {
    const { origin, backend } = await selfHostInstance();
    const root = mkdtempSync(join(tmpdir(), 'ui-docs-self-'));
    try {
      assert.equal((await httpJson('POST', `${backend.url}/auth/signup`, { email: 'admin@example.test', password: 'admin-pass-1', name: 'Admin' })).status, 200);
      assert.equal((await httpJson('POST', `${backend.url}/auth/signup`, { email: 'plain@example.test', password: 'plain-pass-1', name: 'Plain' })).status, 200);
      const login = await httpJson('POST', `${backend.url}/auth/login`, { identifier: 'admin@example.test', password: 'admin-pass-1' });
      const token = login.body.access_token ?? login.body.token;
      const auth = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
      const users = (await fetch(`${backend.url}/admin/users`, { headers: auth }).then((r) => r.json())).data;
      const plain = users.find((u) => u.email === 'plain@example.test');
      if (plain?.pending_signup_approval) {
        await fetch(`${backend.url}/admin/users/${encodeURIComponent(plain.username)}`, { method: 'PATCH', headers: auth, body: JSON.stringify({ signup_approved: true }) });
      }
      const seeded = await fetch(`${backend.url}/api/mcp/projects`, { method: 'POST', headers: auth, body: JSON.stringify({ projects: [project(join(root, 'shop'))] }) });
      assert.equal(seeded.status, 200, await seeded.text());
      // The plain user joins the administrator's organisation (its projects are per organisation).
      execFileSync('sqlite3', [join(backend.home, 'db', 'tessaryn.db'),
        "UPDATE organization_members SET org_id = (SELECT m.org_id FROM organization_members m JOIN users u ON u.id = m.user_id WHERE u.email = 'admin@example.test') " +
        "WHERE user_id = (SELECT id FROM users WHERE email = 'plain@example.test')"]);

      const tab = await signInTab(browser, origin, backend, 'plain@example.test', 'plain-pass-1');
      try {
        await tab.page.goto(`${origin}/projects/shop/docs`);
        await waitPastStartup(tab.page);
        await tab.page.getByRole('alert').getByText('Administrators only.').waitFor();
        await tab.page.goto(`${origin}/library`);
        await waitPastStartup(tab.page);
        await tab.page.getByTestId('library-category').first().waitFor();
        await tab.page.getByRole('button', { name: 'Export' }).click();
        await tab.page.getByTestId('library-message').getByText('Administrators only.').waitFor();
      } finally {
        await tab.close();
      }
    } finally {
      await backend.close();
      rmSync(root, { recursive: true, force: true });
    }
  });
});

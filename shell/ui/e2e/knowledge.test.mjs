// The Knowledge Base screen in Chromium against the real backend and the real VEK node that the
// backend's supervision starts: the autosave of an entry, switching entries, factory entries, search,
// the node going down and coming back, a refused save naming its field, hostile Markdown, the
// keyboard, and screenshots in both themes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { focusedIs, openApp, seedProjects, startVekBackend, tabTo } from './app-helpers.mjs';
import { HOSTILE_MARKDOWN, assertInertMarkdown, watchForeignRequests } from './hostile-markdown.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const entryUrl = (backend, id) => `${backend.url}/api/knowledge/${encodeURIComponent(id)}`;
const getEntry = async (backend, id) => (await httpJson('GET', entryUrl(backend, id))).body.entry;
async function createEntry(backend, fields) {
  const res = await httpJson('POST', `${backend.url}/api/knowledge`, { category: 'Troubleshooting', tags: [], content: '', ...fields });
  assert.equal(res.body.status, 'ok', JSON.stringify(res.body));
  return res.body.entry.id;
}
/** Waits until the node holds the factory entries (pushed once the node came up). */
async function factoryEntries(backend) {
  let entries = [];
  await until(
    async () => {
      entries = ((await httpJson('GET', `${backend.url}/api/knowledge`)).body.entries ?? []).filter((e) => e.source === 'factory');
      return entries.length > 0;
    },
    { timeout: 30000, message: 'the factory entries are in the node' },
  );
  return entries;
}
/** Records the entry writes the page sends. */
function recordWrites(page) {
  const writes = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/api/knowledge/') && ['PUT', 'DELETE'].includes(r.method())) writes.push({ method: r.method(), path, body: r.postDataJSON?.() ?? null });
  });
  return writes;
}
const saveStatus = (page) => page.getByTestId('kb-save-status');

describe('knowledge base (real backend, real VEK node)', () => {
  test('a new entry saves once after typing stops, survives a reload, and switching entries keeps each its own text', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app = null;
    try {
      const other = await createEntry(backend, { title: 'Other entry', content: 'other text' });
      app = await openApp(browser, backend, '/knowledge');
      const { page } = app;
      const writes = recordWrites(page);
      await page.getByRole('button', { name: 'New entry' }).click();
      await page.waitForURL(/\/knowledge\/[^/]+$/);
      const id = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
      await page.locator('#kb-title').fill('Disk full on deploy');
      await page.locator('#kb-tags').fill('disk, deploy, ');
      await page.getByRole('textbox', { name: 'Content' }).fill('## Symptoms\n\nNo space left');
      await until(async () => (await saveStatus(page).innerText()).includes('Saved'), { message: '"Saved"' });
      const puts = writes.filter((w) => w.method === 'PUT');
      assert.equal(puts.length, 1, 'one save for the burst of typing');
      assert.deepEqual(puts[0].body, { title: 'Disk full on deploy', category: 'Troubleshooting', tags: ['disk', 'deploy'], content: '## Symptoms\n\nNo space left', status: 'unverified' });
      assert.equal(puts[0].path, `/api/knowledge/${encodeURIComponent(id)}`);

      await page.reload();
      await page.locator('#kb-title').waitFor();
      assert.equal(await page.locator('#kb-title').inputValue(), 'Disk full on deploy');
      assert.equal(await page.getByRole('textbox', { name: 'Content' }).inputValue(), '## Symptoms\n\nNo space left');

      // Typing in this entry, then opening the other before the timer ran out.
      await page.getByRole('textbox', { name: 'Content' }).fill('typed just before leaving');
      await page.getByTestId('kb-entry').filter({ hasText: 'Other entry' }).click();
      await until(async () => (await page.locator('#kb-title').inputValue().catch(() => '')) === 'Other entry', { message: 'the other entry opened' });
      await until(async () => (await getEntry(backend, id)).content === 'typed just before leaving', { message: 'the first entry holds its text' });
      assert.equal((await getEntry(backend, other)).content, 'other text');
      assert.equal(await page.getByRole('textbox', { name: 'Content' }).inputValue(), 'other text');
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('factory entries are read-only and found by search on their own tab; a save brings the full list back', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app = null;
    try {
      const factory = await factoryEntries(backend);
      const mine = await createEntry(backend, { title: 'My own runbook', content: 'mine' });
      app = await openApp(browser, backend, '/knowledge');
      const { page } = app;
      const writes = recordWrites(page);
      await page.getByRole('button', { name: 'Tessaryn KB' }).click();
      const first = factory[0];
      await page.getByTestId('kb-entry').filter({ hasText: first.title }).click();
      await page.getByText('Ships with Tessaryn — read-only').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Delete entry' }).count(), 0);
      assert.ok(await page.locator('#kb-category').isDisabled());
      assert.equal(await page.locator('#kb-status').count(), 0, 'the status is a badge');
      await page.locator('#kb-title').click();
      await page.keyboard.type('changed');
      await page.getByRole('textbox', { name: 'Content' }).click();
      await page.keyboard.type('changed');
      // Nothing may be sent for it: the save of an own entry below comes after any it would cause.
      assert.equal(await page.locator('#kb-title').inputValue(), first.title);

      // A word of the factory entry's title finds it on this tab, not under "My KB".
      const word = first.title.split(/\s+/).find((w) => w.length > 4) ?? first.title;
      await page.getByPlaceholder('Search Knowledge Base…').fill(word);
      await page.keyboard.press('Enter');
      await until(async () => (await page.getByTestId("kb-entry").filter({ hasText: first.title }).count()) === 1, { message: "search results" });
      assert.ok((await page.getByTestId('kb-entry').filter({ hasText: first.title }).count()) === 1);
      await page.getByRole('button', { name: 'My KB' }).click();
      await page.waitForURL(/\/knowledge$/);
      assert.equal(await page.getByTestId('kb-entry').filter({ hasText: first.title }).count(), 0);

      // A search on My KB that matches nothing, then a save: the full list returns, the text stays.
      await page.getByPlaceholder('Search Knowledge Base…').fill('nothing-matches-this');
      await page.keyboard.press('Enter');
      await page.getByText('No entries yet').waitFor();
      await page.goto(`${app.origin}/knowledge/${encodeURIComponent(mine)}`);
      await page.locator('#kb-title').waitFor();
      await page.getByPlaceholder('Search Knowledge Base…').fill('nothing-matches-this');
      await page.keyboard.press('Enter');
      await page.getByText('No entries yet').waitFor();
      await page.getByRole('textbox', { name: 'Content' }).fill('mine, edited');
      const mineSaved = `/api/knowledge/${encodeURIComponent(mine)}`;
      await until(() => writes.some((w) => w.path === mineSaved), { message: 'the save of my own entry' });
      assert.deepEqual(writes.map((w) => `${w.method} ${w.path}`), writes.map(() => `PUT ${mineSaved}`), 'nothing written for the factory entry');
      await until(async () => (await page.getByTestId('kb-entry').filter({ hasText: 'My own runbook' }).count()) === 1, { message: 'the full list is back' });
      assert.equal(await page.getByPlaceholder('Search Knowledge Base…').inputValue(), 'nothing-matches-this');
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('with the node stopped a change and a delete show the refusal and keep the entry; once it is back the next change saves', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app = null;
    try {
      await factoryEntries(backend);
      const id = await createEntry(backend, { title: 'Kept while offline', content: 'first' });
      app = await openApp(browser, backend, `/knowledge/${encodeURIComponent(id)}`, { storage: { tessaryn_dark_mode: '0' } });
      const { page } = app;
      await page.locator('#kb-title').waitFor();
      await backend.stopNode();
      const refused = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/api/knowledge/'));
      await page.getByRole('textbox', { name: 'Content' }).fill('written while offline');
      const answer = await (await refused).json();
      assert.equal((await refused).status(), 503);
      const text = answer.detail ?? answer.message ?? answer.error;
      await until(async () => (await saveStatus(page).innerText()).includes(`Not saved: ${text}`), { message: '"Not saved" with the backend text' });

      await page.getByRole('button', { name: 'Delete entry' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByTestId('kb-delete-error').waitFor();
      assert.match(await page.getByTestId('kb-delete-error').innerText(), /could not start|unavailable/i);
      assert.match(page.url(), new RegExp(`/knowledge/${encodeURIComponent(id)}$`));
      assert.equal(await page.getByRole('textbox', { name: 'Content' }).inputValue(), 'written while offline');

      // Another entry cannot be opened while this one's text is not saved.
      await page.getByRole('button', { name: 'Tessaryn KB' }).click();
      assert.match(page.url(), new RegExp(`/knowledge/${encodeURIComponent(id)}$`));

      await page.goto(`${app.origin}/knowledge`);
      await page.getByTestId('kb-warning').waitFor();
      assert.match(await page.getByTestId('kb-warning').innerText(), /VEK is offline/);
      await page.getByRole('button', { name: 'Tessaryn KB' }).click();
      assert.ok((await page.getByTestId('kb-entry').count()) > 0, 'the factory entries are listed');
      await screenshot(page, 'knowledge-offline-light');

      await backend.startNode();
      await page.goto(`${app.origin}/knowledge/${encodeURIComponent(id)}`);
      await page.locator('#kb-title').waitFor();
      await page.getByRole('textbox', { name: 'Content' }).fill('saved once the node is back');
      await until(async () => (await saveStatus(page).innerText()).includes('Saved'), { message: '"Saved"' });
      assert.equal((await getEntry(backend, id)).content, 'saved once the node is back');
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('a title over the cap names the field, hostile Markdown stays inert, a chunk entry exports, and the keyboard reaches everything', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app = null;
    try {
      const root = mkdtempSync(join(tmpdir(), 'ui-knowledge-'));
      const folder = join(root, 'shop');
      mkdirSync(folder, { recursive: true });
      await seedProjects(backend, [
        { id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: folder, status: 'active', gitEnabled: false },
        { id: 'p-none', slug: 'none', name: 'No Folder', status: 'active', gitEnabled: false },
      ]);
      const hostile = await createEntry(backend, { title: 'Hostile', content: HOSTILE_MARKDOWN });
      const chunk = await createEntry(backend, { title: 'Chunk entry', category: 'Chunk', content: 'chunk body' });
      app = await openApp(browser, backend, `/knowledge/${encodeURIComponent(hostile)}`);
      const { page } = app;
      const foreign = watchForeignRequests(page);
      await page.locator('#kb-title').waitFor();
      await page.getByRole('button', { name: 'Preview', exact: true }).click();
      await assertInertMarkdown(page, '[data-testid="kb-editor"] .md-preview', foreign);
      // The in-app link navigates inside the page.
      await page.locator('.md-preview a[href="/knowledge/k1"]').click();
      await page.waitForURL(/\/knowledge\/k1$/);
      assert.equal(await app.reloaded(), false);
      await page.getByRole('button', { name: 'Back to Knowledge Base' }).waitFor();

      // A title over the backend's cap: the field's rule is shown, not "Validation failed" alone.
      await page.goto(`${app.origin}/knowledge/${encodeURIComponent(hostile)}`);
      await page.locator('#kb-title').fill('x'.repeat(1100));
      await until(async () => (await saveStatus(page).innerText()).includes('title: String should have at most 1020 characters'), { message: 'the field text' });
      assert.match(await page.locator('#kb-title + p').innerText(), /at most 1020 characters/);
      assert.equal((await getEntry(backend, hostile)).title, 'Hostile');

      // The chunk category is listed nowhere but opens by its address and exports.
      await page.goto(`${app.origin}/knowledge/${encodeURIComponent(chunk)}`);
      await page.locator('#kb-title').waitFor();
      assert.equal(await page.getByTestId('kb-entry').filter({ hasText: 'Chunk entry' }).count(), 0);
      await page.getByRole('button', { name: 'Export to project' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Writes Chunk entry into .tessaryn/chunks.md in the selected project.').waitFor();
      assert.ok(await dialog.locator('option', { hasText: 'No Folder' }).isDisabled());
      await dialog.getByRole('button', { name: 'Export', exact: true }).click();
      await dialog.getByText(/^✓ Exported to /).waitFor();
      const written = readFileSync(join(folder, '.tessaryn', 'chunks.md'), 'utf8');
      assert.match(written, new RegExp(`<!-- tessaryn-chunk:${chunk}:start -->`));
      await dialog.getByRole('button', { name: 'Close', exact: true }).first().click();

      // Keyboard: open an entry from the list, open the delete dialog, Escape returns focus to its opener.
      await page.goto(`${app.origin}/knowledge`);
      await page.getByTestId('kb-entry').first().waitFor();
      await tabTo(page, '[data-testid="kb-entry"]', 'Hostile');
      await page.keyboard.press('Enter');
      await page.waitForURL(new RegExp(`/knowledge/${encodeURIComponent(hostile)}$`));
      await page.locator('#kb-title').waitFor();
      await tabTo(page, 'button', 'Delete entry');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').getByText('This cannot be undone.').waitFor();
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('dialog')), 'focus is inside the dialog');
      await page.keyboard.press('Escape');
      await until(() => focusedIs(page, 'button', 'Delete entry'), { message: 'focus back on "Delete entry"' });
      await tabTo(page, 'button', 'Split');
      await page.keyboard.press('Enter');
      await screenshot(page, 'knowledge-entry-dark');
      assert.ok(existsSync(join(folder, '.tessaryn')));
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });
  test('with the node stopped every list says so: flags, MCP errors, banners and disabled writes on Knowledge, Chunks, Commands and Notepad; the header button brings the records back without a reload', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    const apps = [];
    try {
      await createEntry(backend, { title: 'Kept entry', content: 'kept' });
      const chunk = await httpJson('POST', `${backend.url}/api/chunks`, { title: 'Kept chunk', content: 'c' });
      assert.equal(chunk.status, 201, JSON.stringify(chunk.body));
      const command = await httpJson('POST', `${backend.url}/api/commands`, { title: 'Kept command', command: 'uptime' });
      assert.equal(command.body.status, 'ok', JSON.stringify(command.body));
      const note = await httpJson('POST', `${backend.url}/api/notes/create`, { title: 'Kept note', content: 'n', folder: 'General' });
      assert.equal(note.body.status, 'ok', JSON.stringify(note.body));
      await backend.stopNode();

      for (const path of ['/api/knowledge', '/api/knowledge/search?q=kept', '/api/chunks', '/api/commands', '/api/notes/list', '/api/notes/folders']) {
        const { status, body } = await httpJson('GET', `${backend.url}${path}`);
        assert.equal(status, 200, `${path} ${JSON.stringify(body)}`);
        assert.equal(body.vek_available, false, `${path} ${JSON.stringify(body)}`);
        assert.match(String(body.warning), /offline/, path);
      }
      const detail = (await backend.status()).detail;
      assert.doesNotMatch(String(detail), /healthy/, 'the status detail agrees with the state');
      let id = 0;
      for (const [name, args] of [['chunks.list', {}], ['chunks.read', { chunk_id: chunk.body.chunk.ref }], ['notes.search', { query: 'kept' }]]) {
        const call = { jsonrpc: '2.0', id: ++id, method: 'tools/call', params: { name, arguments: args } };
        const { body } = await httpJson('POST', `${backend.url}/mcp`, call);
        assert.equal(body.result?.isError, true, `${name} ${JSON.stringify(body)}`);
        assert.match(body.result.content[0].text, /^The knowledge node is offline/, name);
      }

      const screens = [
        { path: '/knowledge', banner: 'kb-warning', write: 'New entry', record: 'Kept entry' },
        { path: '/chunks', banner: 'node-offline', write: 'New chunk', record: 'Kept chunk' },
        { path: '/commands', banner: 'node-offline', write: 'New command', record: 'Kept command', tab: 'My Commands' },
        { path: '/notepad', banner: 'node-offline', write: 'New Note', record: 'Kept note' },
      ];
      for (const screen of screens) {
        const app = await openApp(browser, backend, screen.path);
        apps.push(app);
        const { page } = app;
        if (screen.tab) await page.getByRole('tab', { name: screen.tab }).click();
        await page.getByTestId(screen.banner).waitFor();
        assert.match(await page.getByTestId(screen.banner).innerText(), /offline/i, screen.path);
        assert.match(await page.getByTestId(screen.banner).innerText(), /Start or restart VEK/, `${screen.path}: names the control`);
        const write = page.getByRole('button', { name: screen.write });
        assert.equal(await write.isDisabled(), true, `${screen.path}: ${screen.write} is disabled`);
        assert.match(String(await write.getAttribute('title')), /offline/i, `${screen.path}: the reason is given`);
        assert.equal(await page.getByText(screen.record).count(), 0, `${screen.path}: the user's record is out of reach`);
      }
      await screenshot(apps[1].page, 'chunks-node-offline');
      // The texts of a local instance: the entries are in this machine's Library, whose folder the notepad names.
      assert.match(await apps[0].page.getByText(/entries are markdown files/).innerText(), /in your Library on this machine/);
      const library = (await httpJson('GET', `${backend.url}/api/library`)).body.root.display_path;
      assert.match(await apps[3].page.getByTestId('notes-folder').innerText(), new RegExp(`${library.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/notes/`));

      // The button the texts name starts the node; every screen opened while it was down shows its
      // records again, none reloaded.
      const restart = apps[3].page.getByRole('button', { name: 'Start or restart VEK' });
      await restart.waitFor();
      await restart.click();
      for (const [i, screen] of screens.entries()) {
        const { page } = apps[i];
        await page.getByText(screen.record).first().waitFor({ timeout: 90000 });
        await until(async () => (await page.getByTestId(screen.banner).count()) === 0, { timeout: 30000, message: `${screen.path}: the banner goes` });
        assert.equal(await page.getByRole('button', { name: screen.write }).isDisabled(), false, screen.path);
        assert.equal(await apps[i].reloaded(), false, `${screen.path} was not reloaded`);
        assert.deepEqual(apps[i].errors, [], screen.path);
      }
    } finally {
      for (const app of apps) await app.close();
      await backend.close();
    }
  });
});

// The Chunks screen in Chromium against the real backend and the real VEK node: a parent with an
// extension by id and one by reference, the export of all three into a project's chunk file, photos,
// a factory chunk, new and edit dialogs, hostile Markdown, the keyboard, and screenshots in both themes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { focusedIs, openApp, pngFile, seedProjects, startVekBackend, tabTo } from './app-helpers.mjs';
import { HOSTILE_MARKDOWN, assertInertMarkdown, watchForeignRequests } from './hostile-markdown.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function createChunk(backend, fields) {
  const res = await httpJson('POST', `${backend.url}/api/chunks`, { tags: [], content: '', extends: null, ...fields });
  assert.equal(res.body.status, 'ok', JSON.stringify(res.body));
  return res.body.chunk;
}
async function factoryChunks(backend) {
  let factory = [];
  await until(
    async () => {
      factory = ((await httpJson('GET', `${backend.url}/api/chunks`)).body.chunks ?? []).filter((c) => c.source === 'factory' && !c.extends);
      return factory.length > 0;
    },
    { timeout: 30000, message: 'the factory chunks are listed' },
  );
  return factory;
}
const chunkOf = async (backend, id) => (await httpJson('GET', `${backend.url}/api/chunks/${encodeURIComponent(id)}`)).body.chunk;

describe('chunks (real backend, real VEK node)', () => {
  test('extensions by id and by reference, the export of all three, photos, and the dialogs', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app = null;
    try {
      // The factory chunks first: numbering of user chunks happens around them.
      await factoryChunks(backend);
      const root = mkdtempSync(join(tmpdir(), 'ui-chunks-'));
      const folder = join(root, 'shop');
      mkdirSync(folder, { recursive: true });
      await seedProjects(backend, [{ id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: folder, status: 'active', gitEnabled: false }]);
      const parent = await createChunk(backend, {
        title: 'Chunk: Sharp edges',
        tags: ['chunk', 'css', 'ui'],
        content: '# Sharp edges\n\n## Summary\n\nSquare corners everywhere.\n\n## Implementation\n\n```css\n.x { border-radius: 0 }\n```',
      });
      const byId = await createChunk(backend, { title: 'Buttons (extension)', tags: ['css'], content: 'Buttons too.', extends: parent.id });
      // The backend stores a parent's id; a record naming its parent by reference (as older records do)
      // is written into the node directly.
      const listed = async (id) => ((await httpJson('GET', `${backend.url}/api/chunks`)).body.chunks ?? []).find((c) => c.id === id);
      const parentRef = (await listed(parent.id)).ref;
      const byRef = await createChunk(backend, { title: 'Inputs (extension)', tags: ['forms'], content: 'Inputs too.' });
      const secret = readFileSync(join(backend.home, 'library', '.vek-local-secret'), 'utf8').trim();
      const node = await fetch(`http://127.0.0.1:${backend.vekPort}/v1/chunks/${encodeURIComponent(byRef.id)}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'x-vek-local-secret': secret },
        body: JSON.stringify({ extends: parentRef, ref: `${parentRef}b` }),
      });
      assert.equal(node.status, 200, await node.text());
      assert.equal((await listed(byRef.id)).extends, (await listed(parent.id)).ref, 'the record names its parent by reference');
      app = await openApp(browser, backend, '/chunks');
      const { page } = app;
      const exports = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/chunks/export') exports.push(r.postDataJSON());
      });
      const card = page.getByTestId('chunk-card').filter({ hasText: 'Sharp edges' });
      await card.waitFor();
      // Only root chunks are listed; the count on the card counts extensions by id only.
      assert.equal(await page.getByTestId('chunk-card').count(), 1);
      assert.equal(await card.getByTestId('chunk-extension-count').innerText(), '1 extension');
      assert.doesNotMatch(await card.innerText(), /#chunk|Chunk:/);
      // Search looks at titles and tags, not content.
      await page.getByPlaceholder('Search chunks…').fill('corners');
      await page.getByText('No matches').waitFor();
      await page.getByPlaceholder('Search chunks…').fill('CSS');
      await card.waitFor();
      await page.getByPlaceholder('Search chunks…').fill('');
      await page.getByRole('button', { name: '#ui', exact: true }).click();
      assert.equal(await page.getByTestId('chunk-card').count(), 1);
      await page.getByRole('button', { name: 'All', exact: true }).click();

      await card.click();
      const detail = page.getByTestId('chunk-detail');
      await detail.waitFor();
      assert.equal(await detail.locator('h2').innerText(), 'Sharp edges');
      assert.equal(await page.getByTestId('chunk-summary').innerText(), 'Square corners everywhere.');
      const rows = page.getByTestId('chunk-extensions').locator('li');
      assert.equal(await rows.count(), 2);
      assert.match(await page.getByTestId('chunk-extensions').innerText(), /Buttons[\s\S]*Inputs/);
      await rows.filter({ hasText: 'Inputs' }).getByRole('button').click();
      await rows.filter({ hasText: 'Inputs' }).getByText('Inputs too.').waitFor();

      await detail.getByRole('button', { name: 'Export' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Writes Sharp edges and 2 extensions into .tessaryn/chunks.md in the selected project. Existing entries are updated in place.').waitFor();
      await dialog.getByRole('button', { name: 'Export', exact: true }).click();
      await dialog.getByText(/^✓ Exported to /).waitFor();
      assert.deepEqual(exports, [{ chunk_ids: [parent.id, byId.id, byRef.id], project_id: 'p-shop' }]);
      const written = readFileSync(join(folder, '.tessaryn', 'chunks.md'), 'utf8');
      for (const chunk of [parent, byId, byRef]) assert.match(written, new RegExp(`<!-- tessaryn-chunk:${chunk.id}:start -->[\\s\\S]*<!-- tessaryn-chunk:${chunk.id}:end -->`));
      assert.equal((written.match(/:start -->/g) ?? []).length, 3);
      await page.keyboard.press('Escape');
      await page.getByTestId('chunk-exported-to').getByText('Harbor Shop').waitFor();

      // Photos: a PNG shows; a text file is not taken by the picker (it says so) and never uploaded.
      const input = page.getByTestId('file-drop-input');
      await input.setInputFiles(await pngFile(page, 40, 30, 'shot.png'));
      await page.getByTestId('chunk-photo').waitFor();
      await until(() => page.getByTestId('chunk-photo').evaluate((img) => img.complete && img.naturalWidth === 40), { message: 'the photo is drawn' });
      await input.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a picture') });
      await page.getByTestId('file-drop-refused').getByText('Not taken: notes.txt (accepts image/jpeg, image/png, image/webp, image/gif)').waitFor();
      assert.equal(await input.getAttribute('capture'), 'environment', 'the rear camera first');
      assert.equal((await chunkOf(backend, parent.id)).attachments.length, 1);
      await page.getByRole('button', { name: 'View shot.png' }).click();
      await page.getByTestId('file-viewer').locator('img').waitFor();
      const inTab = page.getByTestId('file-viewer').getByRole('link', { name: 'Open in tab' });
      assert.match((await inTab.getAttribute('href')) ?? '', /^blob:/);
      assert.equal(await inTab.getAttribute('target'), '_blank');
      await page.keyboard.press('Escape');
      await page.getByTestId('file-viewer').waitFor({ state: 'detached' });
      // The delete control appears on focus as well as on hover.
      await page.getByRole('button', { name: 'View shot.png' }).focus();
      await page.keyboard.press('Tab');
      assert.ok(await focusedIs(page, 'button[aria-label="Delete photo"]'));
      await until(async () => (await page.getByRole('button', { name: 'Delete photo' }).evaluate((b) => getComputedStyle(b).opacity)) === '1', {
        message: 'the focused delete control is shown',
      });
      await screenshot(page, 'chunks-detail-dark');
      await page.keyboard.press('Enter');
      await until(async () => (await chunkOf(backend, parent.id)).attachments.length === 0, { message: 'the photo is deleted' });
      await page.getByText('Add the first photo').waitFor();

      // Edit: the display title and the visible tags are prefilled; saving drops the hidden tag.
      await detail.getByRole('button', { name: 'Edit' }).click();
      const edit = page.getByRole('dialog');
      assert.equal(await edit.getByLabel('Title').inputValue(), 'Sharp edges');
      assert.equal(await edit.getByLabel('Tags (comma-separated)').inputValue(), 'css, ui');
      await edit.getByLabel('Tags (comma-separated)').fill('css, ui, edges');
      await edit.getByRole('button', { name: 'Save', exact: true }).click();
      await edit.waitFor({ state: 'hidden' });
      assert.deepEqual((await chunkOf(backend, parent.id)).tags, ['css', 'ui', 'edges']);

      // New chunk by keyboard; Escape from a dialog returns focus to its opener.
      await tabTo(page, 'button', 'New chunk');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').getByText('New chunk').waitFor();
      await page.keyboard.press('Escape');
      await until(() => focusedIs(page, 'button', 'New chunk'), { message: 'focus back on "New chunk"' });
      await page.keyboard.press('Enter');
      const created = page.getByRole('dialog');
      assert.ok(await created.getByRole('button', { name: 'Create', exact: true }).isDisabled(), 'Create waits for a title');
      await created.getByLabel('Title').fill('Hostile notes');
      await created.getByLabel('Content').fill(HOSTILE_MARKDOWN);
      await created.getByRole('button', { name: 'Create', exact: true }).click();
      await page.getByTestId('chunk-detail').locator('h2', { hasText: 'Hostile notes' }).waitFor();
      const foreign = watchForeignRequests(page);
      await page.getByRole('button', { name: 'Full content' }).click();
      await assertInertMarkdown(page, '[data-testid="chunk-content"] .md-preview', foreign);
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });

  test('a factory chunk offers Fork and Export only; the fork opens as an editable copy', async (t) => {
    const backend = await startVekBackend(t);
    if (!backend) return;
    let app = null;
    try {
      const factory = await factoryChunks(backend);
      app = await openApp(browser, backend, '/chunks', { storage: { tessaryn_dark_mode: '0' } });
      const { page } = app;
      await page.getByText('No chunks yet').waitFor();
      await page.getByRole('button', { name: 'Tessaryn Factory' }).click();
      assert.equal(await page.getByRole('button', { name: 'New chunk' }).count(), 0);
      await page.getByTestId('chunk-card').first().click();
      const detail = page.getByTestId('chunk-detail');
      await detail.getByText('Factory chunks are read-only. Fork to create an editable personal copy.').waitFor();
      const buttons = await detail.getByRole('button').allInnerTexts();
      assert.ok(buttons.some((b) => b.includes('Fork')) && buttons.some((b) => b.includes('Export')));
      assert.ok(!buttons.some((b) => /Edit|Delete photo/.test(b)));
      assert.equal(await page.getByTestId('file-drop-input').count(), 0, 'no photo controls');
      await page.getByText('No photos').waitFor();
      await screenshot(page, 'chunks-factory-light');
      await detail.getByRole('button', { name: 'Fork' }).click();
      await page.getByTestId('chunk-detail').getByText('My Chunk').waitFor();
      await page.getByTestId('chunk-detail').getByText('forked').waitFor();
      await page.getByTestId('chunk-detail').getByRole('button', { name: 'Edit' }).waitFor();
      const mine = ((await httpJson('GET', `${backend.url}/api/chunks`)).body.chunks ?? []).filter((c) => c.source === 'user');
      assert.equal(mine.length, 1);
      assert.equal(mine[0].forked_from, factory[0].id);
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
      await backend.close();
    }
  });
});

// The Services screen against the real backend's catalogue in the Library: what is stored (links,
// icons drawn at most 128 px, pins, categories), writes one at a time behind a slow backend with the
// newest catalogue last, a stopped backend, and a failed first read that writes nothing.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshot, until } from './harness.mjs';
import { focusedIs, openApp, pictureInfo, pngFile, startRegistryBackend, tabTo } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const catalogFile = (backend) => join(backend.home, 'library', 'services', 'catalog.json');
const catalog = (backend) => (existsSync(catalogFile(backend)) ? JSON.parse(readFileSync(catalogFile(backend), 'utf8')) : null);
const names = (backend) => (catalog(backend)?.services ?? []).map((s) => s.name);

/**
 * A proxy in front of the backend that holds every catalogue write until `release()`; counts the
 * writes and how many were in flight at once.
 */
async function startSlowProxy(target) {
  const held = [];
  const stats = { writes: 0, inFlight: 0, maxInFlight: 0 };
  let holding = true;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const isWrite = req.method === 'PATCH' && req.url.startsWith('/api/library/services');
      const forward = () => {
        const upstream = httpRequest(`${target}${req.url}`, { method: req.method, headers: req.headers, agent: false }, (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
          answer.on('end', () => {
            if (isWrite) stats.inFlight -= 1;
          });
        });
        upstream.on('error', () => res.destroy());
        upstream.end(Buffer.concat(chunks));
      };
      if (!isWrite) return forward();
      stats.writes += 1;
      stats.inFlight += 1;
      stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight);
      if (holding) held.push(forward);
      else forward();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    stats,
    release() {
      holding = false;
      for (const forward of held.splice(0)) forward();
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

async function addService(page, { name, link, category }) {
  await page.getByRole('button', { name: 'Add service' }).first().click();
  const dialog = page.locator('dialog[open]');
  await dialog.getByPlaceholder('e.g. Claude API').fill(name);
  if (link !== undefined) await dialog.getByPlaceholder('https://...').fill(link);
  if (category) {
    await dialog.getByRole('button', { name: 'Select...' }).click();
    await page.getByRole('option', { name: category, exact: true }).click();
  }
  return dialog;
}

describe('services (real backend)', () => {
  test('a link, an icon drawn at 128 px, pins, the category filter and list, delete: all in catalog.json', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const app = await openApp(browser, backend, '/services');
    try {
      const { page } = app;
      await page.getByText('No services yet.').waitFor();
      assert.equal(catalog(backend)?.services ?? null, null, 'opening writes nothing');
      await page.getByRole('button', { name: 'Add your first service' }).click();
      let dialog = page.locator('dialog[open]');
      await dialog.getByText('Add service').first().waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true, 'no name, no Add');
      await dialog.getByPlaceholder('e.g. Claude API').fill('  Figma ');
      await dialog.getByPlaceholder('e.g. Anthropic').fill('Figma Inc.');
      await dialog.getByPlaceholder('https://...').fill('example.com');
      await dialog.getByRole('button', { name: 'Select...' }).click();
      await page.getByRole('option', { name: 'Design', exact: true }).click();
      await dialog.getByPlaceholder('What is this service for?').fill('Interface design in the browser.');
      await page.getByTestId('service-icon-input').setInputFiles(await pngFile(page, 1024, 512));
      await dialog.getByTestId('service-icon-preview').waitFor();
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await until(() => names(backend).length === 1, { message: 'the service is stored' });
      let stored = catalog(backend);
      assert.equal(stored.schemaVersion, 1);
      const figma = stored.services[0];
      assert.equal(figma.name, 'Figma');
      assert.equal(figma.link, 'https://example.com');
      assert.equal(figma.category, 'Design');
      assert.equal(figma.pinned, false);
      assert.match(figma.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.ok(!Number.isNaN(Date.parse(figma.createdAt)));
      assert.deepEqual(await pictureInfo(page, figma.icon), { width: 128, height: 64, type: 'image/jpeg' });
      assert.deepEqual(stored.categories, ['AI Agents', 'Vidcoding', 'Database', 'Servers', 'Hosting', 'Auth', 'API', 'Design', 'Other']);
      assert.equal(await page.getByRole('link', { name: 'Open Figma' }).getAttribute('href'), 'https://example.com');

      // A small picture keeps its size; a link with a scheme is kept as typed.
      await page.getByRole('button', { name: 'Edit Figma' }).click({ force: true });
      dialog = page.locator('dialog[open]');
      await dialog.getByText('Edit service').waitFor();
      await page.getByTestId('service-icon-input').setInputFiles(await pngFile(page, 100, 50));
      await dialog.getByPlaceholder('https://...').fill('http://figma.example');
      await until(async () => (await pictureInfo(page, await dialog.getByTestId('service-icon-preview').getAttribute('src'))).width === 100, { message: 'the new icon' });
      await dialog.getByRole('button', { name: 'Save', exact: true }).click();
      await until(() => catalog(backend).services[0].link === 'http://figma.example', { message: 'the edit is stored' });
      assert.deepEqual(await pictureInfo(page, catalog(backend).services[0].icon), { width: 100, height: 50, type: 'image/jpeg' });

      dialog = await addService(page, { name: 'Supabase', link: 'supabase.com', category: 'Database' });
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await until(() => names(backend).length === 2, { message: 'the second service' });

      // Pinned: only in the strip, and filtered by category like the rest.
      await page.getByRole('button', { name: 'Pin to top' }).first().click({ force: true });
      await until(() => catalog(backend).services.find((s) => s.name === 'Figma')?.pinned === true, { message: 'the pin is stored' });
      assert.deepEqual(await page.getByTestId('pinned-strip').getByTestId('pinned-card').allInnerTexts().then((c) => c.map((x) => x.split('\n')[0])), ['Figma']);
      assert.deepEqual(await page.getByTestId('services-grid').getByTestId('service-card').allInnerTexts().then((c) => c.map((x) => x.split('\n')[0])), ['Supabase']);
      const categories = page.getByTestId('service-categories');
      assert.match(await categories.getByRole('button', { name: /^All/ }).innerText(), /2$/);
      assert.match(await categories.getByRole('button', { name: /^Design/ }).innerText(), /1$/);
      await screenshot(page, 'services-dark');
      await categories.getByRole('button', { name: /^Database/ }).click();
      assert.equal(await page.getByTestId('pinned-strip').count(), 0);
      await page.getByRole('heading', { name: 'Database' }).waitFor();
      await categories.getByRole('button', { name: /^Design/ }).click();
      await page.getByTestId('pinned-strip').waitFor();
      assert.equal(await page.getByTestId('service-card').count(), 0);
      await categories.getByRole('button', { name: /^All/ }).click();

      // "Design" cannot be added twice; a new one is added in order.
      await page.getByRole('button', { name: 'Add category' }).click();
      dialog = page.locator('dialog[open]');
      await dialog.getByPlaceholder('e.g. Vidcoding').fill('Design');
      assert.equal(await dialog.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true);
      await dialog.getByPlaceholder('e.g. Vidcoding').fill('Audio');
      await dialog.getByPlaceholder('e.g. Vidcoding').press('Enter');
      await until(() => catalog(backend).categories.includes('Audio'), { message: 'the category is stored' });
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'the category dialog closed' });
      assert.ok(await focusedIs(page, 'button[aria-label="Add category"]'), 'focus is back on the opener, the dialog stays shut');
      assert.deepEqual(catalog(backend).categories, ['AI Agents', 'API', 'Audio', 'Auth', 'Database', 'Design', 'Hosting', 'Other', 'Servers', 'Vidcoding']);

      // Delete asks in the application's dialog.
      await page.getByRole('button', { name: 'Delete Supabase' }).click({ force: true });
      dialog = page.locator('dialog[open]');
      await dialog.getByText('Delete Supabase?').waitFor();
      await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
      await until(() => names(backend).length === 1, { message: 'the deletion is stored' });
      assert.deepEqual(names(backend), ['Figma']);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('three quick changes behind a slow backend: one write at a time, the newest last; a stopped backend is "Not saved"', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const proxy = await startSlowProxy(backend.url);
    const app = await openApp(browser, { port: proxy.port }, '/services');
    let stopped = false;
    try {
      const { page } = app;
      await page.getByText('No services yet.').waitFor();
      for (const name of ['One', 'Two', 'Three']) {
        const dialog = await addService(page, { name });
        await dialog.getByRole('button', { name: 'Add', exact: true }).click();
        await page.getByTestId('service-card').filter({ hasText: name }).waitFor();
      }
      // The first write is still held: the other two wait in the page, not on the wire.
      assert.equal(proxy.stats.writes, 1);
      proxy.release();
      await until(() => names(backend).length === 3, { message: 'catalog.json holds all three' });
      await until(() => proxy.stats.inFlight === 0, { message: 'the writes are done' });
      assert.deepEqual(names(backend), ['One', 'Two', 'Three']);
      assert.equal(proxy.stats.maxInFlight, 1, 'never two writes at once');
      assert.equal(proxy.stats.writes, 2, 'the first state, then the newest');

      // The backend stops: the change stays on screen and says it was not saved.
      await backend.close();
      stopped = true;
      await page.getByRole('button', { name: 'Pin to top' }).first().click({ force: true });
      await page.getByRole('alert').getByText(/^Not saved: /).waitFor();
      await page.getByTestId('pinned-strip').waitFor();
      await screenshot(page, 'services-not-saved');
    } finally {
      await app.close();
      await proxy.close();
      if (!stopped) await backend.close();
    }
  });

  test('a failed first read shows Retry and writes nothing until a read succeeds; keyboard and light mode', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const app = await openApp(browser, backend, '/', { colorScheme: 'light', storage: { tessaryn_dark_mode: '0' } });
    const writes = [];
    app.page.on('request', (r) => {
      if (r.method() === 'PATCH' && new URL(r.url()).pathname === '/api/library/services') writes.push(r.postData());
    });
    try {
      const { page } = app;
      const drop = (route) => (route.request().method() === 'GET' ? route.abort('connectionreset') : route.continue());
      await page.route('**/api/library/services', drop);
      await page.getByRole('button', { name: 'Services', exact: true }).click();
      await page.getByRole('button', { name: 'Retry' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Add service' }).isDisabled(), true);
      assert.equal(await page.getByRole('button', { name: 'Add category' }).isDisabled(), true);
      assert.equal(await page.getByText('No services yet.').count(), 0, 'a failed read is not an empty catalogue');
      await screenshot(page, 'services-load-failed-light');
      await page.unroute('**/api/library/services', drop);
      await page.getByRole('button', { name: 'Retry' }).click();
      await page.getByText('No services yet.').waitFor();
      assert.deepEqual(writes, []);

      // By keyboard: the dialog holds focus, Escape gives it back to the opener.
      await tabTo(page, 'button', 'Add service');
      await page.keyboard.press('Enter');
      await page.locator('dialog[open]').getByText('Add service').first().waitFor();
      assert.ok(await page.evaluate(() => document.querySelector('dialog[open]').contains(document.activeElement)));
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'the dialog closed' });
      assert.ok(await focusedIs(page, 'button', 'Add service'), 'focus is back on "Add service"');
      await page.keyboard.press('Enter');
      await until(() => focusedIs(page, 'dialog[open] input[placeholder="e.g. Claude API"]'), { message: 'the name field has focus' });
      await page.keyboard.type('Keyboard Tool');
      await tabTo(page, 'dialog[open] button', 'Add');
      await page.keyboard.press('Enter');
      await until(() => names(backend).length === 1, { message: 'stored by keyboard' });
      // A button shown on hover shows on focus too.
      await tabTo(page, 'button[aria-label="Pin to top"]');
      await until(() => page.evaluate(() => getComputedStyle(document.activeElement.parentElement).opacity === '1'), { message: 'the focused button shows' });
      await page.keyboard.press('Enter');
      await until(() => catalog(backend).services[0].pinned === true, { message: 'pinned by keyboard' });
      await tabTo(page, 'button[aria-label="Edit Keyboard Tool"]');
      await page.keyboard.press('Enter');
      await page.locator('dialog[open]').getByText('Edit service').waitFor();
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('dialog[open]').count()) === 0, { message: 'the edit dialog closed' });
      await screenshot(page, 'services-light');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

// The projects screen and the project editor: creating a project against the real registry, the
// field and port checks, the server's port check (mock), export and re-import, keyboard use.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { desktopOrigin, freePort, httpJson, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';
import { startMockBackend } from './mock-backend.mjs';
import { BACKEND_PROGRAM, UUID, focusedIs, openApp, registry, seedConnections, seedProjects, startRegistryBackend, tabTo } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CONNECTION = { id: 'c1', name: 'prod-1', host: '203.0.113.10', port: 22, username: 'deploy', provider: 'hetzner' };
const nameField = 'input[placeholder="e.g. Corvane"]';
const folderField = 'input[placeholder="e.g. /home/me/Olvanor/Applications/Corvane"]';
const portField = '#project-editor-port';
const createButton = '[data-testid="project-editor-save"]';

async function openEditor(page) {
  await page.getByRole('button', { name: 'New Project' }).click();
  await page.waitForSelector('[data-testid="project-editor"]');
}

/** Clicks Create Project once it takes a click; a button that stays held back fails with what the editor shows. */
async function clickCreate(page) {
  try {
    await until(async () => !(await page.isDisabled(createButton)), { message: 'Create Project to take a click' });
  } catch (error) {
    const editor = await page.locator('[data-testid="project-editor"]').innerText().catch(() => '(no editor)');
    throw new Error(`${error.message}; the port field holds ${JSON.stringify(await page.inputValue(portField))}; the editor shows:\n${editor}`);
  }
  await page.click(createButton);
}

async function switchesOff(page) {
  for (const name of ['Initialize Git Repository', 'Scaffold ZOM Backend']) {
    const sw = page.getByRole('switch', { name });
    if ((await sw.getAttribute('aria-checked')) === 'true') await sw.click();
  }
}

async function chooseServer(page, label) {
  await page.locator('[data-testid="project-editor"] button', { hasText: 'No server (assign later)' }).click();
  await page.getByRole('option', { name: label }).click();
}

describe('creating a project (real backend)', () => {
  test('"My App 2", direct deploy, switches off: registered as it should be, without a message box or a reload', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await openEditor(page);
      await page.fill(nameField, 'My App 2');
      await page.fill(folderField, '/srv/apps/my-app-2');
      await switchesOff(page);
      assert.equal(await page.inputValue(portField), '8000');
      await page.click(createButton);
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      await page.waitForSelector('[data-testid="project-card"] >> text=My App 2');

      const [record] = await registry(backend);
      assert.match(record.id, UUID);
      assert.equal(record.slug, 'my-app-2');
      assert.equal(record.status, 'active');
      assert.equal(record.port, 8000);
      assert.equal(record.sourceMode, 'direct_deploy');
      for (const key of ['adminLogins', 'apis', 'assets', 'prompts', 'commands', 'codeChanges', 'tasks', 'versionNotes', 'cloudResources']) {
        assert.deepEqual(record[key], [], key);
      }
      assert.deepEqual(app.dialogs, []);
      assert.equal(await app.reloaded(), false);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('an unsafe folder and a port taken on the same server are shown and block creation', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedConnections(backend, { c1: CONNECTION });
    await seedProjects(backend, [
      { id: 'a', slug: 'atlas', name: 'Atlas', port: 8000, serverId: 'c1' },
      { id: 'b', slug: 'billing', name: 'Billing', port: 8001, serverId: 'c1' },
    ]);
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await page.fill('input[placeholder="Search projects..."]', '  BILL ');
      const visibleCards = page.locator('[data-testid="project-card"]:visible');
      await until(async () => (await visibleCards.count()) === 1, { message: 'one card shown' });
      assert.match(await visibleCards.textContent(), /^Billingbilling/);
      await page.fill('input[placeholder="Search projects..."]', '');
      await openEditor(page);
      await page.fill(nameField, 'Third');
      await page.fill(folderField, '/srv/apps/x;rm -rf /');
      await page.waitForSelector("text=path must contain only letters, digits, '.', '_', '-', '/'");
      assert.equal(await page.isDisabled(createButton), true);

      await page.fill(folderField, '/srv/apps/third');
      await chooseServer(page, 'prod-1 (deploy@203.0.113.10)');
      assert.equal(await page.inputValue(portField), '8002', 'the next free port of that server');
      await page.fill(portField, '8001');
      await page.waitForSelector('text=Port 8001 is already assigned to Billing. Choose “Next free” or another port.');
      assert.equal(await page.isDisabled(createButton), true);
      await page.getByRole('button', { name: 'Next free' }).click();
      assert.equal(await page.inputValue(portField), '8002');
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('a refused save keeps the editor open with the reason, and a retry registers the project once', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      let refuse = true;
      await page.route('**/api/mcp/projects', (route) =>
        refuse && route.request().method() === 'POST' ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"disk full"}' }) : route.continue(),
      );
      await openEditor(page);
      await page.fill(nameField, 'Retry Me');
      await page.fill(folderField, '/srv/apps/retry');
      await switchesOff(page);
      await page.click(createButton);
      await page.waitForSelector('[data-testid="project-editor-error"] >> text=Could not save the project: disk full');
      assert.equal(await page.isDisabled(createButton), false, 'the saving flag is released');
      refuse = false;
      await page.click(createButton);
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      const records = await registry(backend);
      assert.deepEqual(records.map((r) => r.slug), ['retry-me']);
      assert.equal(await page.locator('[data-testid="project-card"]').count(), 1);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

async function createProject(page, name, folder) {
  await openEditor(page);
  await page.fill(nameField, name);
  await page.fill(folderField, folder);
  await switchesOff(page);
  await page.click(createButton);
  await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
}

const cardNames = async (page) => (await page.locator('[data-testid="project-card"] span.font-semibold').allTextContents()).map((t) => t.trim());
const EARLIER = [
  { id: 'e1', slug: 'atlas', name: 'Atlas', projectFolder: '/srv/apps/atlas' },
  { id: 'e2', slug: 'billing', name: 'Billing', projectFolder: '/srv/apps/billing' },
];

describe('the page writes only the list it read (real backend)', () => {
  test('opened while the backend is down: once it is up, earlier projects show by themselves and a new one keeps them', async (t) => {
    if (!BACKEND_PROGRAM) return t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
    const home = mkdtempSync(join(tmpdir(), 'tessaryn-ui-offline-'));
    const port = await freePort();
    const start = async () => startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin() }, port, home });
    let backend = await start();
    await seedProjects(backend, EARLIER);
    await backend.close();
    backend = null;
    const app = await openApp(browser, { port }, '/projects');
    const project = await openApp(browser, { port }, '/projects/atlas/overview');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="backend-unreachable"]');
      await project.page.waitForSelector('text=The backend cannot be reached');
      backend = await start();
      // Created at once, before the page has read the list again: the list is read first.
      await createProject(page, 'Comet', '/srv/apps/comet');
      assert.deepEqual((await registry(backend)).map((r) => r.slug).sort(), ['atlas', 'billing', 'comet']);
      await until(async () => (await cardNames(page)).join() === 'Atlas,Billing,Comet', { timeout: 60000, message: 'every project listed' });
      // The project page opened while offline finds its project once the backend answers, with no action.
      await project.page.waitForSelector('text=Edit Details', { timeout: 60000 });
      assert.equal(await project.page.locator('text=Project not found').count(), 0);
      assert.ok(app.syncs.length > 0 && app.syncs.every((s) => typeof s.body.baseRevision === 'string'), JSON.stringify(app.syncs.map((s) => s.body.baseRevision)));
      await screenshot(page, 'projects-after-reconnect');
    } finally {
      await app.close();
      await project.close();
      await backend?.close();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('two pages: each creates a project and both remain; a stale delete of a project the other changed is refused with the current list', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, EARLIER);
    const a = await openApp(browser, backend, '/projects');
    const b = await openApp(browser, backend, '/projects');
    try {
      await a.page.waitForSelector('[data-testid="project-card"] >> text=Billing');
      await b.page.waitForSelector('[data-testid="project-card"] >> text=Billing');
      await createProject(a.page, 'From A', '/srv/apps/from-a');
      await createProject(b.page, 'From B', '/srv/apps/from-b');
      assert.deepEqual((await registry(backend)).map((r) => r.slug).sort(), ['atlas', 'billing', 'from-a', 'from-b']);
      assert.deepEqual(await cardNames(b.page), ['Atlas', 'Billing', 'From A', 'From B'], 'the stale page shows what the other created');

      // B opens Atlas's editor; A renames Atlas meanwhile; B's delete is refused and B shows A's change.
      await b.page.locator('[data-testid="project-card"]', { hasText: 'Atlas' }).click();
      await b.page.getByRole('button', { name: 'Edit Details' }).click();
      await b.page.waitForSelector('[data-testid="project-editor"]');
      await a.page.locator('[data-testid="project-card"]', { hasText: 'Atlas' }).click();
      await a.page.getByRole('button', { name: 'Edit Details' }).click();
      await a.page.waitForSelector('[data-testid="project-editor"]');
      await a.page.fill('textarea[placeholder="Brief description of the project..."]', 'Changed in page A');
      await a.page.click(createButton);
      await a.page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      await until(async () => (await registry(backend)).find((r) => r.id === 'e1')?.description === 'Changed in page A', { message: 'A saved' });

      await b.page.getByRole('button', { name: 'Delete Project' }).click();
      await until(() => b.dialogs.some((d) => d.startsWith('Could not delete the project: This project was changed in another window')), { message: `the refusal shown: ${b.dialogs}` });
      const records = await registry(backend);
      assert.deepEqual(records.map((r) => r.slug).sort(), ['atlas', 'billing', 'from-a', 'from-b'], 'nothing lost');
      assert.equal(records.find((r) => r.id === 'e1').description, 'Changed in page A');
      await b.page.getByRole('button', { name: 'Cancel' }).click();
      // A delete of a project nobody changed meanwhile goes through, though the page's list is stale again.
      const other = await httpJson('GET', `${backend.url}/api/mcp/projects`);
      const moved = other.body.projects.map((r) => (r.id === 'e2' ? { ...r, description: 'by another caller' } : r));
      assert.equal((await httpJson('POST', `${backend.url}/api/mcp/projects`, { projects: [...moved, { id: 'e9', slug: 'late', name: 'Late' }], baseRevision: other.body.revision })).status, 200);
      await b.page.getByTestId('sidebar').getByRole('button', { name: 'Projects', exact: true }).click();
      await b.page.locator('[data-testid="project-card"]', { hasText: 'From A' }).click();
      await b.page.getByRole('button', { name: 'Edit Details' }).click();
      await b.page.getByRole('button', { name: 'Delete Project' }).click();
      await until(async () => !(await registry(backend)).some((r) => r.id === (records.find((x) => x.slug === 'from-a') ?? {}).id), { message: 'from-a deleted' });
      assert.deepEqual((await registry(backend)).map((r) => r.slug).sort(), ['atlas', 'billing', 'from-b', 'late']);
    } finally {
      await a.close();
      await b.close();
      await backend.close();
    }
  });
});

describe('New Project on a folder that already holds an app (real backend)', () => {
  test('the scaffold asks first, listing what it would add; declined it adds nothing, accepted it replaces none of the files', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    const own = { 'server/zom/scripts/setup_venv.sh': '#!/bin/sh\necho mine\n', 'server/zom/main.py': "print('mine')\n", 'README.md': 'my app\n' };
    const appFolder = (name) => {
      const folder = join(backend.home, 'apps', name);
      for (const [path, text] of Object.entries(own)) {
        mkdirSync(join(folder, path, '..'), { recursive: true });
        writeFileSync(join(folder, path), text);
      }
      return folder;
    };
    let accept = false;
    const app = await openApp(browser, backend, '/projects', { answerDialog: (message) => !message.includes('already holds files') || accept });
    try {
      const { page } = app;
      const create = async (name, folder) => {
        await openEditor(page);
        await page.fill(nameField, name);
        await page.fill(folderField, folder);
        const git = page.getByRole('switch', { name: 'Initialize Git Repository' });
        if ((await git.getAttribute('aria-checked')) === 'true') await git.click();
        assert.equal(await page.getByRole('switch', { name: 'Scaffold ZOM Backend' }).getAttribute('aria-checked'), 'true');
        await clickCreate(page);
      };
      let folder = appFolder('mine');
      await create('Mine', folder);
      await until(() => app.dialogs.some((d) => d.includes('already holds files')), { message: 'the question' });
      const question = app.dialogs.find((d) => d.includes('already holds files'));
      assert.match(question, /replaces none of them/);
      assert.match(question, /server\/zom\/run_server\.py/);
      assert.doesNotMatch(question, /setup_venv\.sh|server\/zom\/main\.py/);
      await until(async () => (await registry(backend)).some((r) => r.name === 'Mine'), { message: 'the project saved' });
      assert.equal(existsSync(join(folder, 'server/zom/run_server.py')), false, 'declined: nothing added');
      for (const [path, text] of Object.entries(own)) assert.equal(readFileSync(join(folder, path), 'utf8'), text, path);

      accept = true;
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      folder = appFolder('mine-again');
      await create('Mine Again', folder);
      await until(() => app.dialogs.some((d) => d.startsWith('Project created.') && d.includes('ZOM')), { timeout: 60000, message: `the outcome: ${app.dialogs}` });
      assert.equal(existsSync(join(folder, 'server/zom/run_server.py')), true, 'accepted: the missing files added');
      for (const [path, text] of Object.entries(own)) assert.equal(readFileSync(join(folder, path), 'utf8'), text, path);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('the server port check (mock backend)', () => {
  test('fast typing sends one check 600 ms after the last key; an error keeps the form saveable', async () => {
    const backend = await startMockBackend({
      connections: { c1: CONNECTION },
      routes: { 'POST /api/deploy/check-zom-port': () => [200, { status: 'error', error: 'Port 9100 is outside 8000-8999' }] },
    });
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await openEditor(page);
      await page.fill(folderField, '/srv/apps/quick');
      await chooseServer(page, 'prod-1 (deploy@203.0.113.10)');
      await page.fill(portField, '9100');
      await page.$eval(nameField, (el) => el.addEventListener('input', () => (window.__lastKey = Date.now())));
      await page.click(nameField);
      const portChecks = () => backend.requests.filter((r) => r.path === '/api/deploy/check-zom-port');
      // The check of the form before it has a name is in.
      await until(() => portChecks().some((r) => r.body?.service_name === 'zom-new-project'), { message: 'the check without a name' });
      const before = portChecks().length;
      await page.keyboard.type('Quick Typing App', { delay: 40 });
      await page.waitForSelector('text=Could not verify this port on the server (Port 9100 is outside 8000-8999). You can still create the project.');
      const lastKey = await page.evaluate(() => window.__lastKey);
      assert.equal(await page.isDisabled(createButton), false);
      // One more change: its check comes after any check the typing would still send.
      await page.fill(portField, '9101');
      await until(() => portChecks().some((r) => r.body?.zom_port === 9101), { message: 'the check of the last change' });
      const checks = portChecks().slice(before, -1);
      assert.equal(checks.length, 1, 'one check for the whole word');
      assert.ok(checks[0].at - lastKey >= 590, `sent ${checks[0].at - lastKey} ms after the last key`);
      assert.deepEqual(checks[0].body, {
        host: '203.0.113.10', port: 22, username: 'deploy', connection_id: 'c1', zom_port: 9100, service_name: 'zom-quick-typing-app',
      });
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test("a port used by another project's service needs \"Create anyway\"", async () => {
    const backend = await startMockBackend({
      connections: { c1: CONNECTION },
      projects: [{ id: 'b', slug: 'billing', name: 'Billing', port: 8005, serverId: 'c2' }],
      routes: { 'POST /api/deploy/check-zom-port': () => [200, { status: 'ok', conflicting_units: ['zom-billing'] }] },
    });
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await openEditor(page);
      await page.fill(nameField, 'Clash');
      await page.fill(folderField, '/srv/apps/clash');
      await chooseServer(page, 'prod-1 (deploy@203.0.113.10)');
      await page.fill(portField, '8005');
      await page.waitForSelector('text=Port 8005 is already used by Billing’s deployed service on this server.');
      assert.equal(await page.isDisabled(createButton), true);
      await page.getByRole('button', { name: 'Create anyway' }).click();
      await page.locator('dialog[open] >> button:has-text("Create anyway")').last().click();
      await page.waitForSelector('text=Saved with this conflict — resolve it on Billing (or change the port here) before you can deploy.');
      assert.equal(await page.isDisabled(createButton), false);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('export and import (real backend)', () => {
  test('the export file holds no secret; importing it creates a new project with the lists', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [
      {
        id: 'p-export', slug: 'shop', name: 'Harbor Shop', projectFolder: '/srv/apps/shop', status: 'active', port: 8040,
        adminLogins: [{ user: 'root', pass: 'hunter2-pass' }],
        apis: [{ name: 'maps', key: 'sk-live-api-key' }],
        deployConfig: { envVars: { API_KEY: 'env-secret-value' }, teamServerUrl: 'https://team.example.com', teamServerToken: 'team-token-secret' },
        tasks: [{ id: 'tk_1', title: 'Ship it', completed: false, priority: 'med' }],
        commands: [{ id: 'cmd_1', label: 'Build', cmd: 'npm run build', context: 'local-app' }],
        assets: [{ name: 'Evil', url: 'javascript:alert(document.domain)', type: 'link' }, { name: 'Docs', url: 'https://docs.example.com', type: 'link' }],
        gitEnabled: false,
      },
    ]);
    const app = await openApp(browser, backend, '/projects/shop/overview');
    try {
      const { page } = app;
      await page.waitForSelector('[data-testid="overview-screen"]');
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export' }).click()]);
      const today = new Date().toISOString().slice(0, 10);
      assert.equal(download.suggestedFilename(), `tessaryn-project-shop-${today}.json`);
      const text = readFileSync(await download.path(), 'utf8');
      for (const secret of ['hunter2-pass', 'sk-live-api-key', 'env-secret-value', 'team-token-secret', '__tessaryn_secret__']) {
        assert.ok(!text.includes(secret), `the file holds ${secret}`);
      }
      const file = JSON.parse(text);
      assert.equal(file.format, 'tessaryn-project');
      assert.equal(file.version, 1);
      assert.deepEqual(file.project.deployConfig.envVars, { API_KEY: '' });

      // An imported javascript: address is plain text on the overview.
      await page.waitForSelector('[data-testid="assets"] >> text=Evil');
      assert.equal(await page.locator('[data-testid="assets"] a[href^="javascript"]').count(), 0);
      assert.equal(await page.locator('[data-testid="assets"] a[href="https://docs.example.com"]').getAttribute('rel'), 'noopener noreferrer');

      await page.goto(`${app.origin}/projects`);
      await page.waitForSelector('[data-testid="projects-screen"]');
      await openEditor(page);
      await page.setInputFiles('input[type="file"][accept=".json,application/json"]', { name: download.suggestedFilename(), mimeType: 'application/json', buffer: Buffer.from(text) });
      await until(async () => (await page.inputValue(nameField)) === 'Harbor Shop', { message: 'the form filled from the file' });
      await page.fill(nameField, 'Harbor Shop Copy');
      await page.fill(folderField, '/srv/apps/shop-copy');
      // The imported port is the original project's, on no server: it clashes until another is chosen.
      await page.waitForSelector('text=Port 8040 is already assigned to Harbor Shop. Choose “Next free” or another port.');
      await page.getByRole('button', { name: 'Next free' }).click();
      await switchesOff(page);
      await page.click(createButton);
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      const records = await registry(backend);
      const copy = records.find((r) => r.slug === 'harbor-shop-copy');
      assert.ok(copy, JSON.stringify(records.map((r) => r.slug)));
      assert.match(copy.id, UUID);
      assert.notEqual(copy.id, 'p-export');
      assert.deepEqual(copy.tasks, [{ id: 'tk_1', title: 'Ship it', completed: false, priority: 'med' }]);
      assert.deepEqual(copy.commands.map((c) => c.cmd), ['npm run build']);
      assert.equal(copy.port, 8000);
      assert.equal(copy.adminLogins[0].user, 'root');
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('an export file of an unsupported version is refused in a message box and changes nothing', async () => {
    const backend = await startMockBackend({});
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await openEditor(page);
      await page.fill(nameField, 'Typed');
      const file = JSON.stringify({ format: 'tessaryn-project', version: 2, project: { name: 'From file' } });
      await page.setInputFiles('input[type="file"][accept=".json,application/json"]', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from(file) });
      await until(() => app.dialogs.length === 1, { message: 'a message box' });
      assert.deepEqual(app.dialogs, ['Unsupported export version (2).']);
      assert.equal(await page.inputValue(nameField), 'Typed');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

describe('keyboard (mock backend)', () => {
  test('a project is created by keyboard alone, and Escape gives focus back to the opener', async () => {
    const backend = await startMockBackend({});
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await tabTo(page, 'button', 'New Project');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="project-editor"]');
      await until(() => focusedIs(page, nameField), { message: 'the name field focused' });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      assert.equal(await focusedIs(page, 'button', 'New Project'), true, 'focus is back on "New Project"');

      await page.keyboard.press('Enter');
      await until(() => focusedIs(page, nameField), { message: 'the name field focused' });
      await page.keyboard.type('Keyboard App');
      await page.keyboard.press('Tab');
      await page.keyboard.type('/srv/apps/keyboard-app');
      for (const name of ['Initialize Git Repository', 'Scaffold ZOM Backend']) {
        await tabTo(page, '[role="switch"][aria-checked="true"]', name);
        await page.keyboard.press('Space');
      }
      await tabTo(page, createButton);
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
      await until(() => backend.state.projects.length === 1, { message: 'the registry write' });
      assert.equal(backend.state.projects[0].slug, 'keyboard-app');
      assert.equal(backend.state.projects[0].projectFolder, '/srv/apps/keyboard-app');
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('the Add New Server password goes only with the connections request, never to browser storage', async () => {
    const backend = await startMockBackend({});
    const app = await openApp(browser, backend, '/projects');
    try {
      const { page } = app;
      await openEditor(page);
      await page.locator('[data-testid="project-editor"] button', { hasText: 'No server (assign later)' }).click();
      await page.getByRole('option', { name: '+ Add New Server...' }).click();
      await page.fill('input[placeholder="My Production Server"]', 'edge-1');
      await page.fill('input[placeholder="203.0.113.10"]', '198.51.100.7');
      await page.fill('input[placeholder="••••••••"]', 'typed-server-password');
      // A port that is none, or what the browser cannot read as a number, is refused at the field and stays as typed.
      const serverDialog = page.locator('dialog[open]').filter({ has: page.getByPlaceholder('My Production Server') });
      const port = serverDialog.getByLabel('Port', { exact: true });
      for (const typed of ['0', '70000', '1e']) {
        await port.fill('');
        await port.pressSequentially(typed);
        await serverDialog.getByText('Input should be a whole number from 1 to 65535').waitFor();
        assert.equal(await page.getByRole('button', { name: 'Add Server' }).isDisabled(), true, `port ${typed} is refused`);
        if (typed !== '1e') assert.equal(await port.inputValue(), typed);
      }
      await screenshot(page, 'projects-new-server-port-refused');
      await port.fill('2222');
      await page.getByRole('button', { name: 'Add Server' }).click();
      await page.waitForSelector('[data-testid="project-editor"] button:has-text("edge-1 (root@198.51.100.7)")');
      const saves = backend.requests.filter((r) => r.method === 'POST' && r.path === '/api/deploy/connections');
      assert.equal(saves.length, 1);
      // A new connection goes without an id: the backend makes it, and the form takes that one.
      assert.deepEqual(Object.keys(saves[0].body), ['']);
      const record = saves[0].body[''];
      assert.equal(record.password, 'typed-server-password');
      assert.equal(record.port, 2222);
      assert.equal(record.id, undefined);
      assert.deepEqual(Object.keys(backend.state.connections), [`conn_${'1'.padStart(32, '0')}`]);
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      assert.ok(!stored.includes('typed-server-password'), 'no typed secret in browser storage');
    } finally {
      await app.close();
      await backend.close();
    }
  });
});

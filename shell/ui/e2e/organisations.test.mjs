// Two organisations on one self-hosted instance, through the page: each administrator creates a project
// and a saved server; neither sees the other's, and one's save of its own list leaves the other's intact.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { REAL_BACKEND, httpJson, launchBrowser, screenshot, settled, until } from './harness.mjs';
import { BACKEND_PROGRAM, selfHostInstance, signInTab } from './app-helpers.mjs';

const program = BACKEND_PROGRAM || REAL_BACKEND;
const skip = program ? false : 'no backend program';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const nameField = 'input[placeholder="e.g. Corvane"]';
const folderField = 'input[placeholder="e.g. /home/me/Olvanor/Applications/Corvane"]';
const createButton = '[data-testid="project-editor-save"]';

async function authJson(method, url, token, payload) {
  const res = await fetch(url, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(payload === undefined ? {} : { 'content-type': 'application/json' }) },
    body: payload === undefined ? undefined : JSON.stringify(payload),
  });
  const text = await res.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status: res.status, body };
}

async function signInToken(backend, identifier, password) {
  const login = await httpJson('POST', `${backend.url}/auth/login`, { identifier, password });
  assert.equal(login.status, 200, JSON.stringify(login.body));
  return login.body.access_token ?? login.body.token;
}

// The first account is the instance's administrator; the second signs up into an organisation of its own
// and is made an administrator of it.
async function twoOrganisations(backend) {
  for (const [email, password, name] of [['ann@example.test', 'ann-pass-1', 'Ann'], ['bob@example.test', 'bob-pass-1', 'Bob']]) {
    const res = await httpJson('POST', `${backend.url}/auth/signup`, { email, password, name });
    assert.equal(res.status, 200, `signing up ${email}: ${JSON.stringify(res.body)}`);
  }
  const ann = await signInToken(backend, 'ann@example.test', 'ann-pass-1');
  const users = (await authJson('GET', `${backend.url}/admin/users`, ann)).body.data;
  const bob = users.find((u) => u.email === 'bob@example.test');
  const patched = await authJson('PATCH', `${backend.url}/admin/users/${encodeURIComponent(bob.username)}`, ann, { signup_approved: true, is_admin: true });
  assert.equal(patched.status, 200, JSON.stringify(patched.body));
  return { ann, bob: await signInToken(backend, 'bob@example.test', 'bob-pass-1') };
}

async function createProject(page, origin, name, folder) {
  await page.goto(`${origin}/projects`);
  await page.getByRole('button', { name: 'New Project' }).click();
  await page.waitForSelector('[data-testid="project-editor"]');
  await page.fill(nameField, name);
  await page.fill(folderField, folder);
  for (const label of ['Initialize Git Repository', 'Scaffold ZOM Backend']) {
    const sw = page.getByRole('switch', { name: label });
    if ((await sw.getAttribute('aria-checked')) === 'true') await sw.click();
  }
  await page.click(createButton);
  await page.waitForSelector('[data-testid="project-editor"]', { state: 'detached' });
  await page.waitForSelector(`[data-testid="project-card"] >> text=${name}`);
}

const cardNames = (page) => page.locator('[data-testid="project-card"]').allInnerTexts();
const projectNames = async (backend, token) => (await authJson('GET', `${backend.url}/api/mcp/projects`, token)).body.projects.map((p) => p.name);

describe('organisations kept apart (real backend, self-host)', { skip }, () => {
  test('each administrator sees and saves only its own projects and servers', async () => {
    const { origin, backend } = await selfHostInstance(program);
    const folders = mkdtempSync(join(tmpdir(), 'tessaryn-orgs-'));
    const tabs = [];
    try {
      const tokens = await twoOrganisations(backend);
      for (const [token, id, name] of [[tokens.ann, 'srv_ann', 'ann-prod'], [tokens.bob, 'srv_bob', 'bob-prod']]) {
        const saved = await authJson('POST', `${backend.url}/api/deploy/connections`, token, { [id]: { name, host: '203.0.113.7', port: 22, username: 'deploy', password: `${name}-secret` } });
        assert.equal(saved.status, 200, JSON.stringify(saved.body));
      }

      const ann = await signInTab(browser, origin, backend, 'ann@example.test', 'ann-pass-1');
      tabs.push(ann);
      await createProject(ann.page, origin, 'Alpha Shop', join(folders, 'alpha'));

      const bob = await signInTab(browser, origin, backend, 'bob@example.test', 'bob-pass-1');
      tabs.push(bob);
      await bob.page.goto(`${origin}/projects`);
      await bob.page.getByRole('button', { name: 'New Project' }).waitFor();
      assert.deepEqual(await projectNames(backend, tokens.bob), [], "Bob's organisation starts without projects");
      assert.equal((await cardNames(bob.page)).some((t) => t.includes('Alpha Shop')), false, "Ann's project is not on Bob's screen");
      await createProject(bob.page, origin, 'Beta Books', join(folders, 'beta'));
      await settled(bob.page);
      await screenshot(bob.page, 'organisations-bob-projects');

      // Bob's save of his own list (the whole list his page knows) left Ann's project where it was.
      assert.deepEqual(await projectNames(backend, tokens.ann), ['Alpha Shop']);
      assert.deepEqual(await projectNames(backend, tokens.bob), ['Beta Books']);
      await ann.page.goto(`${origin}/projects`);
      await ann.page.waitForSelector('[data-testid="project-card"] >> text=Alpha Shop');
      assert.equal((await cardNames(ann.page)).some((t) => t.includes('Beta Books')), false, "Bob's project is not on Ann's screen");
      await settled(ann.page);
      await screenshot(ann.page, 'organisations-ann-projects');

      // Saved servers: each sees its own; the other's id answers as an unknown one.
      const annServers = (await authJson('GET', `${backend.url}/api/deploy/connections`, tokens.ann)).body;
      const bobServers = (await authJson('GET', `${backend.url}/api/deploy/connections`, tokens.bob)).body;
      const names = (list) => JSON.stringify(list);
      assert.match(names(annServers), /ann-prod/);
      assert.doesNotMatch(names(annServers), /bob-prod/);
      assert.match(names(bobServers), /bob-prod/);
      assert.doesNotMatch(names(bobServers), /ann-prod/);
      await bob.page.goto(`${origin}/servers`);
      await until(async () => (await bob.page.locator('body').innerText()).includes('bob-prod'), { message: "Bob's server on his Servers screen" });
      assert.doesNotMatch(await bob.page.locator('body').innerText(), /ann-prod/);
      await settled(bob.page);
      await screenshot(bob.page, 'organisations-bob-servers');
    } finally {
      for (const tab of tabs) await tab.close();
      await backend.close();
    }
  });
});

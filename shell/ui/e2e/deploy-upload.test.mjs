// The browser-folder upload of a server instance (self-host backend, Git source): the page packs a
// granted folder (an in-memory stand-in for `showDirectoryPicker`) with its packing workers, the real
// backend unpacks it into the server working copy and commits; the committed tree is the folder's.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BACKEND_PROGRAM, selfHostInstance, signInTab, signUpAdminAndPlainUser } from './app-helpers.mjs';
import { launchBrowser, screenshot, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function authed(method, url, token, payload) {
  const res = await fetch(url, { method, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: payload === undefined ? undefined : JSON.stringify(payload) });
  const text = await res.text();
  try {
    return { status: res.status, body: JSON.parse(text) };
  } catch {
    return { status: res.status, body: text };
  }
}

/**
 * The folder the user grants: 300 source files in nested folders, an empty file, names outside ASCII,
 * a picture (stored, not deflated), one file of 400 KB, and the folders an upload leaves out.
 */
function sourceTree() {
  const files = {};
  let seed = 11;
  const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0);
  for (let i = 0; i < 300; i += 1) {
    const path = `src/${['app', 'lib', 'ui/widgets', 'ui/screens/deep/deeper'][i % 4]}/module-${i}.ts`;
    files[path] = Buffer.from(`export const value${i} = ${i};\n`.repeat(1 + (i % 40)));
  }
  files['empty.txt'] = Buffer.alloc(0);
  files['docs/Übersicht – café.md'] = Buffer.from('# Grüße\n\nNicht ASCII: 日本語\n');
  files['ファイル/名前.txt'] = Buffer.from('名前\n');
  files['static/logo.png'] = Buffer.from(Uint8Array.from({ length: 5000 }, () => next() >>> 24));
  files['data/big.json'] = Buffer.from(JSON.stringify(Array.from({ length: 8000 }, (_, i) => ({ id: i, name: `row ${i}` }))).slice(0, 400 * 1024));
  files['README.md'] = Buffer.from('# Uploaded from the browser\n');
  const skipped = { 'node_modules/left/index.js': Buffer.from('x'), '.git/HEAD': Buffer.from('ref: refs/heads/main\n'), 'src/dist/out.js': Buffer.from('built') };
  return { files, skipped };
}

/** `git ls-tree -r` of HEAD: every committed path with its contents (none before a first commit). */
function committedTree(folder) {
  if (execFileSync('git', ['-C', folder, 'rev-list', '--all', '--count']).toString().trim() === '0') return {};
  const names = execFileSync('git', ['-C', folder, 'ls-tree', '-r', '-z', '--name-only', 'HEAD']).toString('utf8').split('\0').filter(Boolean);
  return Object.fromEntries(names.map((name) => [name, execFileSync('git', ['-C', folder, 'show', `HEAD:${name}`])]));
}

describe('the browser folder upload of a server instance', { skip }, () => {
  test('a folder of 300 files, nested, an empty file and non-ASCII names reaches the working copy as it is', async () => {
    const { origin, backend } = await selfHostInstance();
    try {
      const admin = await signUpAdminAndPlainUser(backend);
      const root = join(backend.home, 'home');
      const repo = await authed('POST', `${backend.url}/api/team/setup-repo`, admin, { repo_name: 'shop', project_slug: 'shop', git_root: join(root, 'git'), deploy_root: join(root, 'projects') });
      assert.equal(repo.body.status, 'ok', JSON.stringify(repo.body));
      const workingCopy = repo.body.server_project_folder;
      const before = committedTree(workingCopy);
      const project = {
        id: 'p-shop', slug: 'shop', name: 'Shop', domain: 'shop.example.com', port: 8040, projectFolder: workingCopy, sourceMode: 'git_source',
        deployConfig: { gitSourceReady: true, gitSourceServerFolder: workingCopy, gitSourceBranch: 'main' },
      };
      const seeded = await authed('POST', `${backend.url}/api/mcp/projects`, admin, { projects: [project] });
      assert.equal(seeded.status, 200, JSON.stringify(seeded.body));

      const { files, skipped } = sourceTree();
      const tab = await signInTab(browser, origin, backend, 'admin@example.test', 'admin-pass-1');
      const { page } = tab;
      const workers = [];
      page.on('worker', (w) => workers.push(w.url()));
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(`${origin}/projects/shop/deploy`);
      const upload = page.getByTestId('browser-upload');
      await upload.waitFor();
      // The granted folder, built in the page from the files' bytes (base64 through the evaluate).
      await page.evaluate((tree) => {
        const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const root = { kind: 'directory', name: 'shop', children: new Map() };
        for (const [path, b64] of Object.entries(tree)) {
          const parts = path.split('/');
          let dir = root;
          for (const part of parts.slice(0, -1)) {
            if (!dir.children.has(part)) dir.children.set(part, { kind: 'directory', name: part, children: new Map() });
            dir = dir.children.get(part);
          }
          const name = parts[parts.length - 1];
          const file = new File([bytes(b64)], name);
          dir.children.set(name, { kind: 'file', name, getFile: async () => file });
        }
        const handle = (node) =>
          node.kind === 'file'
            ? node
            : { kind: 'directory', name: node.name, async *values() { for (const child of node.children.values()) yield handle(child); } };
        window.showDirectoryPicker = async () => handle(root);
      }, Object.fromEntries(Object.entries({ ...files, ...skipped }).map(([k, v]) => [k, v.toString('base64')])));

      await upload.getByRole('button', { name: 'Select Local Folder' }).click();
      await upload.getByText('Selected: shop').waitFor();
      await upload.getByRole('button', { name: 'Sync to Server' }).click();
      const log = page.getByText(/^\[Sync( Error)?\]/).last();
      await until(async () => /Success!|Sync Error/.test((await page.locator('body').innerText()) ?? ''), { timeout: 120000, message: 'the upload to end' });
      const shown = await page.locator('body').innerText();
      assert.ok(shown.includes('[Sync] Success! Server Git Repository updated.'), `${await log.textContent()}\n${errors.join('\n')}`);
      await screenshot(page, 'deploy-upload-done');

      assert.ok(workers.some((url) => /\/assets\/zipWorker-[\w-]+\.js$/.test(url)), `the packing ran in workers: ${workers.join(', ')}`);
      const after = committedTree(workingCopy);
      const expected = { ...before, ...files };
      assert.deepEqual(Object.keys(after).sort(), Object.keys(expected).sort());
      for (const [name, data] of Object.entries(expected)) assert.ok(after[name].equals(data), `${name} committed as it was`);
      assert.deepEqual(errors, []);
      await tab.close();
    } finally {
      await backend.close();
    }
  });
});

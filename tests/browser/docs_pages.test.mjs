// /docs and /redoc render in a real browser from bundled assets only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const uiModules = process.env.TESSARYN_UI_NODE_MODULES;
const { chromium } = require(path.join(uiModules, 'playwright-core'));

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(url, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`backend did not answer ${url}`);
}

let backend, browser, base, tmp;

before(async () => {
  tmp = mkdtempSync(path.join(os.tmpdir(), 'tessaryn-docs-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  backend = spawn(process.env.TESSARYN_BACKEND_BIN, [], {
    cwd: tmp,
    env: {
      ...process.env,
      TESSARYN_BACKEND_PORT: String(port),
      ZOM_DB_PATH: path.join(tmp, 'db.sqlite'),
      TESSARYN_LOG_DIR: path.join(tmp, 'logs'),
      TESSARYN_DATA_DIR: path.join(tmp, 'data'),
      TESSARYN_DEPLOY_DATA_DIR: path.join(tmp, 'deploy'),
      ZOM_DEFAULT_STORAGE_BASE: path.join(tmp, 'storage'),
      HOME: tmp,
    },
    stdio: 'ignore',
  });
  await waitFor(`${base}/openapi.json`, 20000);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
  backend?.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

for (const [page_path, selector, expected] of [
  ['/docs', '.swagger-ui .info .title', 'Zomwell Platform'],
  ['/redoc', 'h1', 'Zomwell Platform'],
]) {
  test(`${page_path} renders without another host`, async () => {
    const page = await browser.newPage();
    const foreign = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (!['127.0.0.1', 'localhost'].includes(u.hostname) && u.protocol !== 'data:' && u.protocol !== 'blob:') {
        foreign.push(req.url());
      }
    });
    await page.goto(base + page_path, { waitUntil: 'networkidle' });
    await page.waitForSelector(selector, { timeout: 20000 });
    const text = await page.textContent(selector);
    assert.ok(text.includes(expected), `${selector} holds "${text}"`);
    assert.deepEqual(foreign, []);
    await page.close();
  });
}

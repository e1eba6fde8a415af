#!/usr/bin/env node
// Benchmark of the web UI's screens in Chromium (builds nothing): the time from pressing "Projects" to
// 300 project cards on screen, and from one keystroke in the search field to the filtered grid; from
// pressing "Users" to a table of 1,000 accounts; from pressing the Settings "Agents" tab to the agent
// tool registry's rows; from pressing "Knowledge Base" to 2,000 entries and "Chunks" to 2,000 chunk
// cards, and a keystroke in each one's search field; each up to the next animation frame after the change.
//   node bench/ui-screens.mjs <build_dir> [runs]
// The page is the build's ui-dist, served as the desktop window serves it, against the scripted mock
// backend of the browser tests holding 300 projects.
import { useBuiltPage } from './ui-bench-page.mjs';

const { count: runs } = useBuiltPage('ui-screens.mjs', 'runs', 15);
const { launchBrowser, openDesktopPage, waitPastStartup } = await import('../shell/ui/e2e/harness.mjs');
const { startMockBackend } = await import('../shell/ui/e2e/mock-backend.mjs');

const CONNECTIONS = { c1: { id: 'c1', name: 'prod-1', host: '203.0.113.10', username: 'deploy', provider: 'hetzner' } };
const projects = Array.from({ length: 300 }, (_, i) => {
  const n = String(i + 1).padStart(3, '0');
  return { id: `p${n}`, slug: `project-${n}`, name: `Project ${n}`, serverId: i % 3 ? 'c1' : undefined, port: 8000 + i, gitEnabled: i % 2 === 0, defaultBranch: 'main' };
});

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `p50 ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
};

const USER_COUNT = 1000;
const accounts = Array.from({ length: USER_COUNT }, (_, i) => ({
  id: `u${i}`, username: `user${i}`, email: `user${i}@example.test`, display_name: `User ${i}`, is_admin: i === 0, is_active: true,
  email_verified: i % 3 !== 0, signup_approved: i % 7 !== 0, pending_signup_approval: i % 7 === 0, storage_bytes: i * 4099, last_login: '2026-01-02T03:04:05',
}));
const TOOL_COUNT = 120;
const tools = Array.from({ length: TOOL_COUNT }, (_, i) => ({
  tool_id: `tool_${i}`, label: `Tool ${i}`, category: ['deploy', 'server', 'inspect', 'mcp'][i % 4], risk_level: ['low', 'medium', 'high'][i % 3],
  requires_confirmation: i % 3 === 2, default_allowed_roles: ['admin_agent', 'deploy_agent', 'debug_agent', 'ops_agent'].slice(0, 1 + (i % 4)),
}));
const ENTRY_COUNT = 2000;
const entries = Array.from({ length: ENTRY_COUNT }, (_, i) => ({
  id: `kb-${i}`, title: `Entry ${i} about ${['disks', 'ports', 'certificates', 'deploys'][i % 4]}`, category: ['Troubleshooting', 'Runbook', 'Deployment'][i % 3],
  tags: ['ops', `t${i % 20}`, 'linux'], created_at: '2026-01-02T03:04:05', updated_at: '2026-01-02T03:04:05', version: 1, source: 'user', status: ['unverified', 'verified'][i % 2],
}));
const CHUNK_COUNT = 2000;
const chunks = Array.from({ length: CHUNK_COUNT }, (_, i) => ({
  id: `c-${i}`, ref: `chk-${String(i + 1).padStart(4, '0')}`, title: `Chunk: Pattern ${i}`, tags: ['chunk', `tag${i % 30}`, ['css', 'api', 'db'][i % 3]], source: 'user',
  version: 1, schema_version: 1, extends: null, forked_from: null, attachments: [], exported_to: [], created_at: '2026-01-02T03:04:05', updated_at: '2026-01-02T03:04:05',
}));
const routes = {
  'GET /api/knowledge': () => [200, { status: 'ok', entries, vek_available: true }],
  'GET /api/chunks': () => [200, { status: 'ok', chunks }],
  'GET /admin/users': () => [200, { success: true, data: accounts }],
  'GET /api/agent-tools/': () => [200, { status: 'ok', tools }],
  'GET /api/mcp/check-config': () => [200, { status: 'ok', isConfigured: false }],
};

const backend = await startMockBackend({ projects, connections: CONNECTIONS, routes, mode: { mode: 'self-host', has_users: true, auth_required: true, can_revert_to_local: false } });
const browser = await launchBrowser();
try {
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  const { page } = win;
  await page.goto(`${win.origin}/`);
  await waitPastStartup(page);
  await page.fill('#signin-identifier', 'admin@example.com');
  await page.fill('#signin-password', 'correct horse');
  await page.click('button[type="submit"]');
  await page.waitForSelector('[data-testid="dashboard"]');

  const render = [];
  for (let i = 0; i < runs; i += 1) {
    render.push(
      await page.evaluate(
        () =>
          new Promise((done) => {
            const button = [...document.querySelectorAll('[data-testid="sidebar"] button')].find((b) => b.textContent === 'Projects');
            const t0 = performance.now();
            button.click();
            const wait = () => {
              if (document.querySelectorAll('[data-testid="project-card"]').length === 300) requestAnimationFrame(() => done(performance.now() - t0));
              else requestAnimationFrame(wait);
            };
            wait();
          }),
      ),
    );
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }

  await page.locator('[data-testid="sidebar"] button', { hasText: 'Projects' }).click();
  await page.waitForSelector('[data-testid="project-card"]');
  const keystrokes = [];
  const queries = ['1', '12', '123', '12', '1', ''];
  for (let i = 0; i < runs; i += 1) {
    for (const q of queries) {
      keystrokes.push(
        await page.evaluate(
          (value) =>
            new Promise((done) => {
              const input = document.querySelector('input[placeholder="Search projects..."]');
              const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
              const t0 = performance.now();
              setter.call(input, value);
              input.dispatchEvent(new Event('input', { bubbles: true }));
              requestAnimationFrame(() => done(performance.now() - t0));
            }),
          q,
        ),
      );
    }
  }
  const visible = (query) =>
    page.evaluate((value) => {
      const input = document.querySelector('input[placeholder="Search projects..."]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return [...document.querySelectorAll('[data-testid="project-card"]')].filter((c) => !c.closest('[hidden]')).length;
    }, query);
  for (const [query, count] of [['123', 1], ['project-12', 10], ['', 300]]) {
    const shown = await visible(query);
    if (shown !== count) throw new Error(`the search "${query}" shows ${shown} cards, not ${count}`);
  }
  // Press a sidebar entry (or a tab) and wait for `count` elements of `selector`.
  const timeTo = (label, selector, count, within = '[data-testid="sidebar"] button') =>
    page.evaluate(
      ([l, sel, n, scope]) =>
        new Promise((done) => {
          const button = [...document.querySelectorAll(scope)].find((b) => b.textContent === l);
          const t0 = performance.now();
          button.click();
          const wait = () => {
            if (document.querySelectorAll(sel).length === n) requestAnimationFrame(() => done(performance.now() - t0));
            else requestAnimationFrame(wait);
          };
          wait();
        }),
      [label, selector, count, within],
    );
  const usersRender = [];
  const registryRender = [];
  for (let i = 0; i < runs; i += 1) {
    usersRender.push(await timeTo('Users', '[data-testid="user-row"]', USER_COUNT));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Settings' }).click();
    await page.waitForSelector('[data-testid="settings-screen"]');
    await page.waitForSelector('[data-testid="backend-status"]:has-text("Connected")');
    registryRender.push(await timeTo('Agents', '[data-testid="tool-row"]', TOOL_COUNT, '[role="tab"]'));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }

  // One keystroke in a search field: the value set and the input event sent, up to the next frame.
  const keystroke = (placeholder, value) =>
    page.evaluate(
      ([ph, v]) =>
        new Promise((done) => {
          const input = document.querySelector(`input[placeholder="${ph}"]`);
          const t0 = performance.now();
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, v);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          requestAnimationFrame(() => done(performance.now() - t0));
        }),
      [placeholder, value],
    );
  const kbRender = [];
  const kbKeys = [];
  const chunksRender = [];
  const chunkKeys = [];
  for (let i = 0; i < runs; i += 1) {
    kbRender.push(await timeTo('Knowledge Base', '[data-testid="kb-entry"]', ENTRY_COUNT));
    for (const q of ['d', 'di', 'dis', 'disk', 'dis', '']) kbKeys.push(await keystroke('Search Knowledge Base…', q));
    chunksRender.push(await timeTo('Chunks', '[data-testid="chunk-card"]', CHUNK_COUNT));
    for (const q of ['1', '12', '123', '12', '1', '']) chunkKeys.push(await keystroke('Search chunks…', q));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }

  // The shell holds the old screen for its exit animation (ROUTE_EXIT_MS) before the new one renders.
  const exitMs = 180;
  console.log(`projects screen, 300 projects, press to cards on screen (${runs} runs): ${stats(render)}`);
  console.log(`  of which rendering, after the shell's ${exitMs} ms exit animation: ${stats(render.map((v) => v - exitMs))}  (target < 300 ms)`);
  console.log(`search keystroke to filtered grid (${keystrokes.length} keystrokes): ${stats(keystrokes)}  (target < 50 ms)`);
  console.log(`users screen, ${USER_COUNT} accounts, press to rows on screen: ${stats(usersRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(usersRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`settings "Agents" tab to ${TOOL_COUNT} registry rows (a load of GET /api/agent-tools/ included): ${stats(registryRender)}  (target < 200 ms)`);
  console.log(`knowledge base, ${ENTRY_COUNT} entries, press to list on screen: ${stats(kbRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(kbRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`knowledge base search keystroke (${kbKeys.length} keystrokes): ${stats(kbKeys)}  (target < 50 ms)`);
  console.log(`chunks, ${CHUNK_COUNT} root chunks, press to cards on screen: ${stats(chunksRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(chunksRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`chunks search keystroke to filtered cards (${chunkKeys.length} keystrokes): ${stats(chunkKeys)}  (target < 50 ms)`);
  await win.close();
} finally {
  await browser.close();
  await backend.close();
}

#!/usr/bin/env node
// Benchmark of the web UI's screens in Chromium (builds nothing): the time from pressing "Projects" to
// 300 project cards on screen, and from one keystroke in the search field to the filtered grid; from
// pressing "Users" to a table of 1,000 accounts; from pressing the Settings "Agents" tab to the agent
// tool registry's rows; each up to the next animation frame after the change. Then the page's Markdown
// converter on a 10,000-line document, in the same page.
//   node bench/ui-screens.mjs <build_dir> [runs]
// The page is the build's ui-dist, served as the desktop window serves it, against the scripted mock
// backend of the browser tests holding 300 projects.
import { readFileSync } from 'node:fs';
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
const routes = {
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

  // The shell holds the old screen for its exit animation (ROUTE_EXIT_MS) before the new one renders.
  const exitMs = 180;
  console.log(`projects screen, 300 projects, press to cards on screen (${runs} runs): ${stats(render)}`);
  console.log(`  of which rendering, after the shell's ${exitMs} ms exit animation: ${stats(render.map((v) => v - exitMs))}  (target < 300 ms)`);
  console.log(`search keystroke to filtered grid (${keystrokes.length} keystrokes): ${stats(keystrokes)}  (target < 50 ms)`);
  console.log(`users screen, ${USER_COUNT} accounts, press to rows on screen: ${stats(usersRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(usersRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`settings "Agents" tab to ${TOOL_COUNT} registry rows (a load of GET /api/agent-tools/ included): ${stats(registryRender)}  (target < 200 ms)`);

  // markdownToHtml of a 10,000-line document: the converter's own source, compiled as the page's is,
  // run on the page's main thread.
  const ts = (await import('../shell/ui/node_modules/typescript/lib/typescript.js')).default;
  const source = readFileSync(new URL('../shell/ui/src/markdown/markdown.ts', import.meta.url), 'utf8');
  const converter = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 } }).outputText;
  const block = [
    '## Section heading', '', 'A paragraph with **bold**, _emphasis_, `code_span` and a [link](https://example.test/a_b?x=1&y=2).',
    'It goes on a second line with ~~struck~~ words.', '', '- first item', '- second item with `code`', '', '1. one', '2. two', '',
    '> a quoted line', '', '```', 'const x = 1 < 2 && 3 > 2;', '```', '', '---', '',
  ];
  const doc = Array.from({ length: Math.ceil(10000 / block.length) }, () => block).flat().slice(0, 10000).join('\n');
  const convert = await page.evaluate(
    ([code, text, n]) => {
      const exports = {};
      new Function('exports', code)(exports);
      const times = [];
      let size = 0;
      for (let i = 0; i < n; i += 1) {
        const t0 = performance.now();
        size = exports.markdownToHtml(text).length;
        times.push(performance.now() - t0);
      }
      return { times, size };
    },
    [converter, doc, runs],
  );
  if (convert.size < doc.length) throw new Error('the converter gave less than it was given');
  console.log(`markdownToHtml of a 10,000-line document (${runs} runs): ${stats(convert.times)}  (target < 30 ms)`);
  await win.close();
} finally {
  await browser.close();
  await backend.close();
}

#!/usr/bin/env node
// Benchmark of the web UI's projects screen in Chromium (builds nothing): the time from pressing
// "Projects" to 300 project cards on screen, and from one keystroke in the search field to the
// filtered grid, each up to the next animation frame after the change.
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

const backend = await startMockBackend({ projects, connections: CONNECTIONS });
const browser = await launchBrowser();
try {
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  const { page } = win;
  await page.goto(`${win.origin}/`);
  await waitPastStartup(page);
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
  // The shell holds the old screen for its exit animation (ROUTE_EXIT_MS) before the new one renders.
  const exitMs = 180;
  console.log(`projects screen, 300 projects, press to cards on screen (${runs} runs): ${stats(render)}`);
  console.log(`  of which rendering, after the shell's ${exitMs} ms exit animation: ${stats(render.map((v) => v - exitMs))}  (target < 300 ms)`);
  console.log(`search keystroke to filtered grid (${keystrokes.length} keystrokes): ${stats(keystrokes)}  (target < 50 ms)`);
  await win.close();
} finally {
  await browser.close();
  await backend.close();
}

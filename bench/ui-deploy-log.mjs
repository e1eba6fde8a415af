#!/usr/bin/env node
// Benchmark of the Deploy tab's log in Chromium (builds nothing): the main-thread time of each update
// of a running deploy whose log holds 5,000 lines.
//   node bench/ui-deploy-log.mjs <build_dir> [updates]
// The page is the build's ui-dist, served as the desktop window serves it, against the scripted mock
// backend of the browser tests; the screen follows a running job (1.5 s polls) whose log grows by a
// line per answer. One update is measured in the page from the moment the progress answer arrives
// (before its JSON is read) to the moment the new log is on the page and laid out: reading the
// answer, rendering, committing, scrolling to the end and the layout that forces. Other tasks that
// run in between (animation frames of the spinners) count too, so the figure is an upper bound.
import { useBuiltPage } from './ui-bench-page.mjs';

const { count: updates } = useBuiltPage('ui-deploy-log.mjs', 'updates', 15);
const { launchBrowser, openDesktopPage, waitPastStartup } = await import('../shell/ui/e2e/harness.mjs');
const { startMockBackend } = await import('../shell/ui/e2e/mock-backend.mjs');
const { CONNECTION, shopProject } = await import('../shell/ui/e2e/deploy-helpers.mjs');

const LINES = Number(process.env.BENCH_LOG_LINES || 5000);
const line = (i) => `[12:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}] step ${i}: uploading chunk ${i} of the frontend bundle (64 KiB)`;
let polls = 0;
const backend = await startMockBackend({
  projects: [shopProject()],
  connections: { c1: CONNECTION },
  routes: {
    'GET /api/deploy/active': () => [200, { status: 'in_progress', active: true, job_id: 'bench-job', app_project_id: 'p-shop', progress: 10, current: 'Uploading', log: [] }],
    'GET /api/deploy/progress/bench-job': () => {
      polls += 1;
      const log = Array.from({ length: LINES + polls }, (_, i) => line(i));
      return [200, { status: 'in_progress', progress: 50, current: `Uploading chunk ${polls}`, log, app_project_id: 'p-shop' }];
    },
  },
});

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `p50 ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
};

const browser = await launchBrowser();
try {
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  const { page } = win;
  await page.goto(`${win.origin}/projects/shop/deploy`);
  await waitPastStartup(page);
  await page.evaluate(() => {
    window.__updates = [];
    const original = window.fetch;
    window.fetch = async (...args) => {
      const response = await original(...args);
      if (String(args[0]).includes('/api/deploy/progress/')) window.__arrived = performance.now();
      return response;
    };
    const observer = new MutationObserver(() => {
      if (window.__arrived === undefined) return;
      document.body.getBoundingClientRect();
      window.__updates.push(performance.now() - window.__arrived);
      window.__arrived = undefined;
    });
    const watch = () => {
      const span = document.querySelector('[data-testid="deploy-log"] h2 span');
      if (span) observer.observe(span, { characterData: true, childList: true, subtree: true });
      else setTimeout(watch, 50);
    };
    watch();
  });
  // The first update brings the 5,000 lines; the ones after it are the measured updates.
  await page.waitForFunction((n) => window.__updates.length >= n, updates + 1, { timeout: (updates + 5) * 3000, polling: 200 });
  const costs = (await page.evaluate(() => window.__updates)).slice(1, updates + 1);
  const shown = await page.evaluate(() => document.querySelector('[data-testid="deploy-log"] h2 span')?.textContent ?? '');
  console.log(`deploy log of ${LINES}+ lines, ${updates} updates (answer arrived -> new log laid out): ${stats(costs)}`);
  console.log(`last shown: ${shown}`);
  await win.close();
} finally {
  await browser.close();
  await backend.close();
}

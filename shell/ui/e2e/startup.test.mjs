// Start-up check screen in the desktop window: timings, rows and hand-over.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, needsMock, openDesktopPage, startBackend, waitPastStartup } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('instant answers keep the screen up for its minimum time, then it animates out', async (t) => {
  const backend = await startBackend();
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  try {
    await win.page.addInitScript(() => {
      window.__bar = [];
      window.__rows = { backend: [], vek: [] };
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="startup-bar"]');
        if (el) window.__bar.push({ t: performance.now(), w: parseFloat(el.style.width) });
        const screen = document.querySelector('[data-testid="startup-screen"]');
        if (screen && window.__shown === undefined) window.__shown = performance.now();
        if (!screen && window.__shown !== undefined && window.__left === undefined) window.__left = performance.now();
        for (const row of ['backend', 'vek']) {
          const text = document.querySelector(`[data-testid="startup-row-${row}"]`)?.textContent;
          if (text && window.__rows[row].at(-1) !== text) window.__rows[row].push(text);
        }
      }).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    const started = Date.now();
    await win.page.goto(`${win.origin}/`);
    await win.page.waitForSelector('[data-testid="startup-screen"]');
    // The real backend of this build runs no VEK node: its row ends as the optional one that is down.
    // The rows are read from what the screen showed: on a busy machine it may have left before a
    // read from here arrives.
    const vekText = backend.real ? 'Not running (optional)' : 'Ready';
    await waitPastStartup(win.page);
    const elapsed = Date.now() - started;
    const rows = await win.page.evaluate(() => window.__rows);
    assert.ok(rows.vek.some((text) => text.includes(vekText)), `the VEK row showed: ${rows.vek}`);
    assert.ok(rows.backend.some((text) => /Tessaryn Backend\s*Ready/.test(text)), `the backend row showed: ${rows.backend}`);
    assert.ok(elapsed >= 3800, `screen left after ${elapsed} ms`);
    // How long the page itself kept the screen, from its first frame to its removal (the page's own
    // clock: a slow page load on a busy machine does not count).
    const stayed = await win.page.evaluate(() => (window.__left ?? performance.now()) - window.__shown);
    assert.ok(stayed < 15000, `screen stayed ${stayed} ms`);
    const bar = await win.page.evaluate(() => window.__bar);
    const widths = bar.map((b) => b.w);
    const beforeFinal = widths.slice(0, widths.indexOf(100));
    assert.ok(widths.includes(100), 'bar reaches 100 %');
    assert.ok(beforeFinal.every((w) => w <= 92), `bar above 92 % before the end: ${beforeFinal}`);
    assert.deepEqual([...beforeFinal].sort((a, b) => a - b), beforeFinal, 'bar never moves back');
    await win.page.waitForSelector('[data-testid="sidebar"]');
  } finally {
    await win.close();
    await backend.close();
  }
});

test('a VEK node in conflict ends its check at once as optional', async (t) => {
  const backend = await startBackend({ vek: ['conflict'] });
  if (needsMock(t, backend)) return backend.close();
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  try {
    await win.page.goto(`${win.origin}/`);
    await win.page.waitForFunction(() => document.querySelector('[data-testid="startup-row-vek"]')?.textContent?.includes('Not running (optional)'));
    assert.equal(backend.state.vekCalls, 1);
    await waitPastStartup(win.page);
    await win.page.waitForSelector('[data-testid="vek-chip"]');
  } finally {
    await win.close();
    await backend.close();
  }
});

test('the bubble window address renders only the bubble, without start-up checks', async (t) => {
  const backend = await startBackend({ active: { status: 'ok', active: true, progress: 130, current: 'Uploading archive', namespace: 'shop', status: 'deploying' } });
  if (needsMock(t, backend)) return backend.close();
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  try {
    await win.page.goto(`${win.origin}/index.html?window=deploy-bubble`);
    await win.page.waitForSelector('text=Uploading archive');
    assert.equal(await win.page.locator('[data-testid="startup-screen"]').count(), 0);
    assert.equal(await win.page.getAttribute('[role="progressbar"]', 'aria-valuenow'), '100');
    assert.match(await win.page.textContent('.deploy-bubble-header'), /Deploying shop/);
    await win.page.click('[aria-label="Hide deployment status"]');
    const calls = await win.bridgeCalls();
    assert.ok(calls.includes('hide_deploy_bubble'));
    assert.ok(!calls.includes('start_deploy_bubble_drag'), 'pressing a button starts no drag');
    backend.state.active = { status: 'ok', active: false };
    await win.page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.command === 'hide_deploy_bubble').length >= 2);
  } finally {
    await win.close();
    await backend.close();
  }
});

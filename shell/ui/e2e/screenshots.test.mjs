// Screenshots of the start-up screen, the sign-in screen and the dashboard, dark and light.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, screenshot, needsMock, openDesktopPage, settled, startBackend, waitPastStartup } from './harness.mjs';

const PROJECTS = [
  { id: 'p1', slug: 'atlas', name: 'Atlas CRM', domain: 'atlas.example.com', status: 'active', serverId: 'c1' },
  { id: 'p2', slug: 'shop', name: 'Harbor Shop', domain: 'shop.example.com', status: 'active', serverId: 'c1' },
  { id: 'p3', slug: 'docs', name: 'Docs Portal', domain: 'docs.example.com', status: 'active' },
];
const CONNECTIONS = { c1: { id: 'c1', name: 'prod-1', host: '203.0.113.10', provider: 'hetzner', hasPassword: true } };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const shot = (page, name) => screenshot(page, name);

for (const theme of ['dark', 'light']) {
  const storage = { tessaryn_dark_mode: theme === 'dark' ? '1' : '0' };

  test(`start-up screen and dashboard, ${theme}`, async (t) => {
    const backend = await startBackend({ projects: PROJECTS, connections: CONNECTIONS, vek: ['starting'] });
    if (needsMock(t, backend)) return backend.close();
    const win = await openDesktopPage(browser, { backendPort: backend.port, storage });
    try {
      await win.page.goto(`${win.origin}/`);
      await win.page.waitForFunction(() => document.querySelector('[data-testid="startup-row-backend"]')?.textContent?.includes('Ready'));
      await win.page.evaluate(() => document.fonts.ready);
      await shot(win.page, `startup-${theme}`);
      backend.state.vek = ['connected'];
      await waitPastStartup(win.page);
      await win.page.waitForSelector('[data-testid="active-projects"] >> text=3');
      await win.page.waitForSelector('text=Atlas CRM, Harbor Shop');
      await win.page.waitForSelector('[data-testid="backend-chip"] >> text=Connected');
      await settled(win.page);
      assert.equal(await win.page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      await shot(win.page, `dashboard-${theme}`);
    } finally {
      await win.close();
      await backend.close();
    }
  });

  test(`sign-in screen, ${theme}`, async (t) => {
    const backend = await startBackend({ mode: { mode: 'self-host', auth_required: true } });
    if (needsMock(t, backend)) return backend.close();
    const win = await openDesktopPage(browser, { backendPort: backend.port, storage });
    try {
      await win.page.goto(`${win.origin}/`);
      await waitPastStartup(win.page);
      await win.page.waitForSelector('text=Sign in to continue');
      await win.page.evaluate(() => document.fonts.ready);
      await win.page.waitForTimeout(300); // fixed sleep: a picture after a transition, not a check
      await shot(win.page, `signin-${theme}`);
    } finally {
      await win.close();
      await backend.close();
    }
  });
}

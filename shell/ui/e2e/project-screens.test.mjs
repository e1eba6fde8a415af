// Screenshots of the projects screen, the project editor, the dashboard, the overview, info, scripts
// and tasks tabs and the profile menu, dark and light, written to the artifacts folder.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, screenshot } from './harness.mjs';
import { startMockBackend } from './mock-backend.mjs';
import { openApp } from './app-helpers.mjs';

const CONNECTIONS = {
  c1: { id: 'c1', name: 'prod-1', host: '203.0.113.10', port: 22, username: 'deploy', provider: 'hetzner', hasPassword: true },
  c2: { id: 'c2', name: 'edge-eu', host: '198.51.100.7', port: 2222, username: 'root', provider: 'aws', hasPrivateKey: true },
};
const PALETTE = [{ label: 'Primary', hex: '#0ea5e9' }, { label: 'Secondary', hex: '#f59e0b' }];
const SHOP = {
  id: 'p-shop', slug: 'shop', name: 'Harbor Shop', domain: 'shop.example.com', serverId: 'c1', port: 8040, projectFolder: '/srv/apps/shop', status: 'active',
  stack: 'React + ZOM', repoUrl: 'https://github.com/olvanor/harbor-shop.git', colorPalette: PALETTE, description: 'Storefront and order desk for the harbour market.',
  notes: 'Launch on Friday. Keep the old checkout until the payment provider confirms.', gitEnabled: true, defaultBranch: 'main', lastCommit: 'a1b2c3d Fix totals', workingTreeClean: true,
  appType: 'React', platforms: 'Web, iOS', codingSources: 'Cursor, Claude', author: 'Ada', collaborators: 'Grace, Linus', featureSummary: 'Catalogue\nOrders\nInvoices',
  designTools: 'Figma', agentBriefing: '# Rules\n- Write tests first\n- Keep migrations reversible',
  assets: [{ name: 'Brand kit', url: 'https://example.com/brand', type: 'link' }],
  cost: { infra: [{ id: 'i1', label: 'Server', amountMonthly: 12.5 }, { id: 'i2', label: 'Backups', amountMonthly: 3 }], notes: '' },
  commands: [
    { id: 'cmd_default_0', label: 'Install Dependencies', cmd: 'npm install', context: 'local-app' },
    { id: 'cmd_default_1', label: 'Dev Server', cmd: 'npm run dev', context: 'local-app' },
    { id: 'cmd_default_2', label: 'Build', cmd: 'npm run build', context: 'local-app' },
  ],
  tasks: [
    { id: 'tk_1', title: 'Replace the hero picture', completed: false, priority: 'med' },
    { id: 'tk_2', title: 'Rotate the payment API key', completed: false, priority: 'med' },
    { id: 'tk_3', title: 'Set up backups', completed: true, priority: 'med' },
  ],
  deployConfig: { localLauncherScript: '/srv/apps/shop/Start Harbor Shop.command' },
};
const PROJECTS = [
  SHOP,
  { id: 'p2', slug: 'atlas', name: 'Atlas CRM', serverId: 'c1', port: 8041, status: 'active', gitEnabled: true, defaultBranch: 'develop' },
  { id: 'p3', slug: 'docs', name: 'Docs Portal', serverId: 'c2', port: 8000, status: 'active' },
  { id: 'p4', slug: 'ledger', name: 'Ledger', status: 'active', cost: { infra: [{ id: 'x', label: 'DB', amountMonthly: 9 }] } },
  { id: 'p5', slug: 'pulse', name: 'Pulse Metrics', serverId: 'c2', port: 8001, status: 'active', gitEnabled: true },
];
const ROUTES = {
  'GET /api/activity/summary': () => [200, { status: 'ok', items: [
    { id: 'tessaryn-backend', type: 'backend', label: 'Tessaryn backend', status: 'healthy', detail: 'API is responding', href: '/', updatedAt: '2025-03-07T14:07:00+00:00' },
    { id: 'vek-local-node', type: 'vek', label: 'VEK local node', status: 'warning', detail: 'VEK is offline', href: '/settings', updatedAt: '2025-03-07T14:07:00+00:00' },
    { id: 'deploy-j1', type: 'deploy', label: 'Deploying Project Harbor Shop', status: 'running', detail: 'Building frontend', progress: 45, href: '/projects/shop/deploy', updatedAt: '2025-03-07T14:06:30+00:00' },
    { id: 'local-port-atlas', type: 'local_server', label: 'Atlas CRM', status: 'running', detail: 'Local dev server on port 5173', href: 'http://127.0.0.1:5173', external: true, updatedAt: '2025-03-07T14:05:00+00:00' },
  ] }],
  'GET /api/deploy/history': () => [200, { status: 'ok', history: [
    { job_id: 'j3', status: 'completed', namespace: 'Harbor Shop', host: '203.0.113.10', finished_at: '2025-03-07T23:30:00' },
    { job_id: 'j2', status: 'error', namespace: 'Atlas CRM', host: '203.0.113.10', finished_at: '2025-03-06T10:12:00' },
    { job_id: 'j1', status: 'completed', namespace: 'Docs Portal', host: '198.51.100.7', finished_at: '2025-03-02T08:00:00' },
  ] }],
  'GET /api/deploy/profiles': () => [200, { status: 'ok', profiles: {
    quick_links: [{ id: 'l1', label: 'Status page', url: 'https://status.example.com' }, { id: 'l2', label: 'Billing', url: 'https://billing.example.com' }],
    accounts: [{ costMonthly: 20 }, { costMonthly: 12 }],
    user: { displayName: 'Ada Lovelace', company: 'Olvanor', email: 'ada@example.com' },
  } }],
  'POST /api/deploy/service-status': () => [200, { status: 'ok', services: [{ name: 'zom-shop', active: 'active', health: 'healthy', zom_port: 8040, memory_mb: 41 }] }],
  'POST /api/deploy/health-record': () => [200, { status: 'ok' }],
  'GET /api/deploy/health-history': () => [200, { status: 'ok', history: Array.from({ length: 30 }, (_, i) => ({
    timestamp: `2025-03-07T${String(Math.floor(i / 2)).padStart(2, '0')}:${i % 2 ? '30' : '00'}:00`, status: i % 9 === 4 ? 'unhealthy' : 'healthy',
  })) }],
  'POST /api/deploy/zom-sync/project-version': () => [200, { version: '1.8.0' }],
  'GET /api/deploy/zom-sync/golden-version': () => [200, { version: '1.9.2' }],
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const shot = (page, name) => screenshot(page, name, { settleMs: 700 });

for (const theme of ['dark', 'light']) {
  test(`project screens, ${theme}`, async () => {
    const backend = await startMockBackend({ projects: PROJECTS, connections: CONNECTIONS, routes: ROUTES });
    const app = await openApp(browser, backend, '/', { storage: { tessaryn_dark_mode: theme === 'dark' ? '1' : '0' }, colorScheme: theme });
    const { page } = app;
    const go = async (label, ready) => {
      await page.locator('[data-testid="sidebar"] button', { hasText: label }).first().click();
      await page.waitForSelector(ready);
    };
    try {
      await page.waitForSelector('[data-testid="activity-list"]');
      await page.waitForSelector('[data-testid="recent-deployments"]');
      await shot(page, `system-overview-${theme}`);

      await go('Projects', '[data-testid="project-card"]');
      await shot(page, `projects-${theme}`);
      await page.getByRole('button', { name: 'New Project' }).click();
      await page.waitForSelector('[data-testid="project-editor"]');
      await page.fill('input[placeholder="e.g. Corvane"]', 'Nova Booking');
      await shot(page, `project-editor-${theme}`);
      await page.keyboard.press('Escape');

      await page.locator('[data-testid="project-card"]', { hasText: 'Harbor Shop' }).click();
      await page.waitForSelector('[data-testid="service-health"] >> text=Healthy');
      await page.waitForSelector('[data-testid="health-history"]');
      await shot(page, `project-overview-${theme}`);
      await page.evaluate(() => document.querySelector('[data-testid="cost-card"]')?.scrollIntoView());
      await shot(page, `project-overview-cost-${theme}`);

      await go('Project Info', '[data-testid="info-screen"]');
      await shot(page, `project-info-${theme}`);
      await go('Scripts', '[data-testid="script-list"]');
      await shot(page, `project-scripts-${theme}`);
      await go('Tasks', '[data-testid="task-list"]');
      await shot(page, `project-tasks-${theme}`);

      await page.click('[data-testid="profile-menu-button"]');
      await page.waitForSelector('[data-testid="profile-versions"] >> text=API 3.2.19');
      await shot(page, `profile-menu-${theme}`);
      await page.getByRole('menuitem', { name: 'Edit Profile' }).click();
      await page.waitForSelector('dialog[open] >> text=Display Name');
      await shot(page, `profile-edit-${theme}`);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
}

test('the core card says "Version check failed" only when neither version call answers', async () => {
  const broken = () => [500, { detail: 'Core check broke' }];
  const cases = [
    { what: 'both fail', routes: { 'POST /api/deploy/zom-sync/project-version': broken, 'GET /api/deploy/zom-sync/golden-version': broken }, shows: 'Version check failed' },
    { what: 'the golden one fails', routes: { 'GET /api/deploy/zom-sync/golden-version': broken }, shows: 'v1.8.0' },
  ];
  for (const c of cases) {
    const backend = await startMockBackend({ projects: PROJECTS, connections: CONNECTIONS, routes: { ...ROUTES, ...c.routes } });
    const app = await openApp(browser, backend, '/projects/shop/overview');
    try {
      const shown = app.page.getByText(c.shows, { exact: true });
      await shown.waitFor();
      if (c.shows === 'Version check failed') assert.match((await shown.getAttribute('title')) ?? '', /Core check broke|500/, c.what);
    } finally {
      await app.close();
      await backend.close();
    }
  }
});

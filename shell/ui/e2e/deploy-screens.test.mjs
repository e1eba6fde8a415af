// Screenshots of the project's Deploy tab, dark and light, written to the artifacts folder: a running
// deploy with its log, the confirmation dialog, a finished run, the history with its version files
// dialog, and the advanced settings.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, screenshot, until } from './harness.mjs';
import { startMockBackend } from './mock-backend.mjs';
import { openApp } from './app-helpers.mjs';
import { CONNECTION, ROLES, scriptJob, shopProject, usualAnswers } from './deploy-helpers.mjs';

const SEALED = { __tessaryn_secret__: 'tessaryn.secret.v1', ciphertext: 'gAAAAB-stored' };
const SHOP = shopProject({
  name: 'Harbor Shop',
  domainAliases: ['www.shop.example.com'],
  deployConfig: { deployBackend: true, autoRollback: true, envVars: { STRIPE_SECRET_KEY: SEALED, SENTRY_DSN: SEALED } },
});
const HISTORY = [
  {
    job_id: 'job-3', status: 'completed', app_project_id: 'p-shop', namespace: 'Harbor Shop', host: 'prod.example.com', service_name: 'zom-shop', version: '1.4.2',
    finished_at: '2025-03-07T23:30:00', user_note: 'Fix checkout totals', device: 'studio-mac', triggered_by_user: 'ada', deploy_frontend: true, deploy_backend: true,
    deployment_url: 'https://shop.example.com',
  },
  {
    job_id: 'job-2', status: 'error', app_project_id: 'p-shop', namespace: 'Harbor Shop', host: 'prod.example.com', service_name: 'zom-shop', finished_at: '2025-03-06T10:12:00',
    error: 'Health check failed after 30 s', user_note: 'Payment provider switch', device: 'ci-runner', deploy_backend: true,
  },
  {
    job_id: 'job-1', status: 'completed', app_project_id: 'p-shop', namespace: 'Harbor Shop', host: 'prod.example.com', version: '1.4.1', finished_at: '2025-03-02T08:00:00',
    source_mode: 'git_source', branch: 'main', commit_hash: 'a1b2c3d', repo_url: 'https://github.com/olvanor/harbor-shop.git', commit_message: 'Catalogue filters',
    user_note: 'Catalogue filters', device: 'studio-mac', deploy_frontend: true, rebuild_frontend: true,
  },
];
const ROUTES = {
  'GET /api/agent-tools/roles-for-tool': () => [200, ROLES],
  'POST /api/deploy/check-zom-port': () => [200, { status: 'ok', same_service_redeploy: true, port_changed: false, requested_port: 8040, suggested_port: 8040, message: 'zom-shop listens on 8040' }],
  'GET /api/system/version': () => [200, { version: '3.2.19', source: 'local', device: 'studio-mac' }],
  'GET /api/deploy/history': () => [200, { status: 'ok', history: HISTORY, total: HISTORY.length, max_version: '1.4.2', remote_history_available: true }],
  // The snapshot the failed job-2 took before it changed anything: it holds job-1's 1.4.1.
  'GET /api/deploy/connections/c1/projects/p-shop/rollbacks': () => [200, { status: 'ok', rollbacks: [{ filename: 'tessaryn-code-job-2.tar.gz', size: 4404019, date: '2025-03-06T10:10:00Z' }] }],
  'GET /api/deploy/remote-version': () => [200, { status: 'ok', version: '1.4.2', changelog: '## v1.4.2 — 2025-03-07\nFix checkout totals\n\n---\n\n## v1.4.1 — 2025-03-02\nCatalogue filters\n' }],
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const shot = (page, name) => screenshot(page, name, { settleMs: 500 });

for (const theme of ['dark', 'light']) {
  test(`deploy screens, ${theme}`, async () => {
    const backend = await startMockBackend({ projects: [SHOP], connections: { c1: CONNECTION }, routes: { ...ROUTES } });
    // A job of this project already runs when the tab opens; it stays at its second step until told.
    const answers = usualAnswers({ version: '1.4.3' });
    const job = scriptJob(backend, { answers: [answers[1], answers[2]] });
    job.started = true;
    const app = await openApp(browser, backend, '/projects/shop/deploy', { storage: { tessaryn_dark_mode: theme === 'dark' ? '1' : '0' }, colorScheme: theme });
    const { page } = app;
    try {
      await page.waitForSelector('[data-testid="deploy-log-text"] >> text=Restarting service');
      await shot(page, `deploy-running-${theme}`);

      // The job ends; a new deploy is confirmed and finishes.
      backend.state.routes['GET /api/deploy/progress/job-1'] = () => [200, { app_project_id: 'p-shop', ...answers[3] }];
      await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success');
      const next = scriptJob(backend, { jobId: 'job-4', answers: usualAnswers({ version: '1.4.3' }).slice(3) });
      await until(async () => (await page.getByTestId('deploy-button-label').textContent()) === 'Deploy Now');
      await page.getByTestId('deploy-button-label').click();
      await page.fill('#deploy-note', 'Faster product images');
      await shot(page, `deploy-confirm-${theme}`);
      await page.keyboard.press('Control+Enter');
      await until(() => next.started);
      await page.waitForSelector('[data-testid="deploy-current-step"] >> text=Faster product images');
      await shot(page, `deploy-completed-${theme}`);

      await page.getByRole('tab', { name: 'History' }).click();
      await page.waitForSelector('[data-testid="history-record"] >> text=Revert to this version');
      await shot(page, `deploy-history-${theme}`);
      await page.getByRole('button', { name: 'Version', exact: true }).click();
      await until(async () => (await page.getByTestId('version-files').getByLabel('VERSION').inputValue()) === '1.4.2');
      await shot(page, `deploy-version-files-${theme}`);
      await page.keyboard.press('Escape');

      await page.getByRole('tab', { name: 'Advanced' }).click();
      await page.getByRole('button', { name: /Backend secrets/ }).click();
      await page.getByRole('button', { name: /Advanced Settings/ }).click();
      await page.getByLabel('Route prefix').fill('shop');
      await shot(page, `deploy-advanced-${theme}`);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
}

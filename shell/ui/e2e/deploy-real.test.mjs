// The project's Deploy tab against this build's backend program: the history the backend keeps, the
// settings and secrets it stores in the project registry, and, on the SSH target host of
// tests/target_host, the version files and a whole deploy. Flows whose routes the backend does not
// have yet skip themselves and say which route is missing.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { backendWithTarget as backendWithTargetOf, openApp, registry, seedConnections, seedHistory, seedProjects, startRegistryBackend } from './app-helpers.mjs';
import { runFileInTarget, targetFromEnv } from './target-host.mjs';

const THIS_FILE = fileURLToPath(import.meta.url);
const target = targetFromEnv();

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** The routes of `list` ("METHOD /path") that answer 404 on this backend. */
async function missingRoutes(backend, list) {
  const missing = [];
  for (const route of list) {
    const [method, path] = route.split(' ');
    const res = await httpJson(method, `${backend.url}${path}`, method === 'GET' || method === 'DELETE' ? undefined : {});
    if (res.status === 404 && (res.body?.detail === 'Not Found' || res.body?.error === 'Not Found')) missing.push(route);
  }
  return missing;
}

async function device(backend) {
  return (await httpJson('GET', `${backend.url}/api/system/version`)).body.device;
}

const label = (page) => page.getByTestId('deploy-button-label');

if (!target) {
  describe('the Deploy tab against the real backend', () => {
    test('history: local times, the note, "This device"; Clear asks first and the stored history stays empty', async (t) => {
      const backend = await startRegistryBackend(t);
      if (!backend) return;
      try {
        const here = await device(backend);
        await seedConnections(backend, { c1: { id: 'c1', name: 'Prod', host: '203.0.113.10', port: 22, username: 'deploy' } });
        await seedProjects(backend, [{ id: 'p-shop', slug: 'shop', name: 'Shop', domain: 'shop.example.com', port: 8040, serverId: 'c1', projectFolder: '/srv/code/shop' }]);
        seedHistory(backend, [
          {
            job_id: 'job-2', status: 'completed', app_project_id: 'p-shop', namespace: 'Shop', host: '203.0.113.10', service_name: 'zom-shop', version: '0.0.1',
            started_at: '2025-03-07T23:29:00', finished_at: '2025-03-07T23:30:00', user_note: 'First release', device: here, deploy_frontend: true,
          },
          { job_id: 'job-x', status: 'completed', app_project_id: 'p-other', namespace: 'Other', host: '203.0.113.11', version: '7.0.0', started_at: '2025-03-01T10:00:00', finished_at: '2025-03-01T10:01:00' },
        ]);
        const app = await openApp(browser, backend, '/projects/shop/deploy');
        try {
          const { page } = app;
          await page.getByRole('tab', { name: 'History' }).click();
          const cards = page.getByTestId('history-record');
          await until(async () => (await cards.count()) === 1, { message: "the project's one record" });
          // The page learns its own device name from its own call, which may answer after the history.
          await until(async () => /This device/.test(await cards.nth(0).textContent()), { message: 'the record is from this device' });
          const card = await cards.nth(0).textContent();
          assert.match(card, /v0\.0\.1/);
          assert.match(card, /First release/);
          assert.match(card, /3\/8\/2025, 12:30:00 AM/);

          await page.getByRole('tab', { name: 'Deploy' }).click();
          await until(async () => (await label(page).textContent()) === 'Deploy Now');
          await label(page).click();
          assert.equal(await page.getByTestId('bump-patch').textContent(), '0.0.2');
          await page.keyboard.press('Escape');

          await page.getByRole('tab', { name: 'History' }).click();
          await until(async () => (await cards.count()) === 1);
          await page.getByRole('button', { name: 'Clear' }).click();
          await page.waitForSelector('text=No deploy history yet.');
          assert.equal(app.dialogs.at(-1), 'Clear deploy history for this project?');
          const stored = await httpJson('GET', `${backend.url}/api/deploy/history?app_project_id=p-shop&include_remote=false`);
          assert.deepEqual(stored.body.history, []);
          const others = await httpJson('GET', `${backend.url}/api/deploy/history?include_remote=false`);
          assert.deepEqual(others.body.history.map((r) => r.job_id), ['job-x'], "another project's record stays");
          await page.getByRole('tab', { name: 'Advanced' }).click();
          await page.getByRole('tab', { name: 'History' }).click();
          await page.waitForSelector('text=No deploy history yet.');
          assert.equal(await cards.count(), 0);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    test('Save stores the form in the registry; secrets are sealed, an untouched one kept, a removed one dropped', async (t) => {
      const backend = await startRegistryBackend(t);
      if (!backend) return;
      try {
        const missing = await missingRoutes(backend, ['POST /api/mcp/projects/none/deploy-env']);
        if (missing.length) return t.skip(`this backend has no ${missing.join(', ')} yet`);
        await seedConnections(backend, { c1: { id: 'c1', name: 'Prod', host: '203.0.113.10', port: 22, username: 'deploy' } });
        await seedProjects(backend, [
          {
            id: 'p-shop', slug: 'shop', name: 'Shop', domain: 'shop.example.com', domainAliases: ['www.shop.example.com'], port: 8040, serverId: 'c1', projectFolder: '/srv/code/shop',
            deployConfig: { envVars: { KEEP_ME: 'kept-secret-1', DROP_ME: 'dropped-secret-2' } },
          },
        ]);
        const app = await openApp(browser, backend, '/projects/shop/deploy');
        try {
          const { page } = app;
          await page.getByLabel('Domain Aliases (optional)').fill('');
          await page.getByRole('tab', { name: 'Advanced' }).click();
          await page.getByRole('button', { name: /Backend secrets/ }).click();
          const rows = page.getByTestId('secret-row');
          await until(async () => (await rows.count()) === 2);
          const names = await Promise.all([0, 1].map((i) => rows.nth(i).getByLabel('Secret name').inputValue()));
          await rows.nth(names.indexOf('DROP_ME')).getByRole('button', { name: 'Remove secret' }).click();
          await page.getByRole('button', { name: 'Secret', exact: true }).click();
          await rows.nth(1).getByLabel('Secret name').fill('NEW_TOKEN');
          await rows.nth(1).getByLabel('Secret value').fill('typed-secret-3');
          await page.getByRole('button', { name: /Advanced Settings/ }).click();
          await page.getByLabel('Remote app root').fill('/opt/shop-live');
          await page.getByRole('button', { name: 'Save', exact: true }).click();
          await page.waitForSelector('button:has-text("Saved")');

          const [record] = await registry(backend);
          assert.equal(record.deployConfig.remoteAppRoot, '/opt/shop-live');
          assert.ok(!record.domainAliases || record.domainAliases.length === 0, `aliases cleared: ${JSON.stringify(record.domainAliases)}`);
          const env = record.deployConfig.envVars;
          assert.deepEqual(Object.keys(env).sort(), ['KEEP_ME', 'NEW_TOKEN']);
          const text = JSON.stringify(record);
          for (const secret of ['kept-secret-1', 'dropped-secret-2', 'typed-secret-3']) assert.equal(text.includes(secret), false, `${secret} is sealed or gone`);
          const onDisk = readFileSync(join(backend.home, 'deploy-data', 'mcp_projects.json'), 'utf8');
          for (const secret of ['kept-secret-1', 'typed-secret-3']) assert.equal(onDisk.includes(secret), false);
          const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
          assert.equal(storage.includes('typed-secret-3'), false);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    // Parts the backend cannot do yet are skipped inside and said so here too.
    test('on the SSH target host (tests/target_host)', (t) => runFileInTarget(t, THIS_FILE));
  });
} else {
  // Inside the target's network namespace: the backend, the page and Chromium reach the target at 127.0.0.1.
  describe('the Deploy tab on the SSH target host', () => {
    const backendWithTarget = (t) => backendWithTargetOf(t, target);

    test('the version dialog writes the trimmed VERSION into the application root', async (t) => {
      const backend = await backendWithTarget(t);
      if (!backend) return;
      try {
        target.exec(`mkdir -p /opt/shop && chown ${target.users.sudo.name} /opt/shop && printf '0.9.0\\n' > /opt/shop/VERSION && chown ${target.users.sudo.name} /opt/shop/VERSION`);
        await seedProjects(backend, [{ id: 'p-shop', slug: 'shop', name: 'Shop', domain: 'shop.test', port: 8040, serverId: 't1', projectFolder: '/srv/code/shop' }]);
        const app = await openApp(browser, backend, '/projects/shop/deploy');
        try {
          const { page } = app;
          await page.getByRole('tab', { name: 'History' }).click();
          await page.getByRole('button', { name: 'Version', exact: true }).click();
          const dialog = page.getByTestId('version-files');
          await until(async () => (await dialog.getByLabel('VERSION').inputValue()) === '0.9.0', { timeout: 20000, message: 'VERSION read over SSH' });
          await dialog.getByLabel('VERSION').fill('  1.2.3  ');
          await dialog.getByLabel('CHANGELOG.md').fill('## v1.2.3\nChecked by hand.');
          await dialog.getByRole('button', { name: 'Save to server' }).click();
          await dialog.waitFor({ state: 'hidden', timeout: 20000 });
          assert.equal(readFileSync(target.path('/opt/shop/VERSION'), 'utf8'), '1.2.3\n');
          assert.equal(readFileSync(target.path('/opt/shop/CHANGELOG.md'), 'utf8'), '## v1.2.3\nChecked by hand.\n');
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    test('a direct deploy: live progress to "Success", the history card, "Service Status"', async (t) => {
      const backend = await backendWithTarget(t);
      if (!backend) return;
      try {
        const missing = await missingRoutes(backend, ['POST /api/deploy/start', 'POST /api/deploy/check-zom-port', 'POST /api/deploy/run-command']);
        if (missing.includes('POST /api/deploy/start')) return t.skip('POST /api/deploy/start answers 404: this backend cannot start deploys yet');
        if (missing.length) return t.skip(`this backend has no ${missing.join(', ')} yet`);
        const here = await device(backend);
        // The deploy writes into the project folder (agent configuration): it gets a copy of the fixture.
        const fixture = join(mkdtempSync(join(tmpdir(), 'tessaryn-fixture-')), 'fixture');
        cpSync(join(THIS_FILE, '..', '..', '..', '..', 'tests', 'fixtures', 'framework_app'), fixture, { recursive: true });
        t.after(() => rmSync(join(fixture, '..'), { recursive: true, force: true }));
        await seedProjects(backend, [{ id: 'p-fix', slug: 'fixture', name: 'Fixture', domain: 'fixture.test', port: 8040, serverId: 't1', projectFolder: fixture }]);
        const app = await openApp(browser, backend, '/projects/fixture/deploy');
        try {
          const { page } = app;
          await until(async () => (await label(page).textContent()) === 'Deploy Now', { timeout: 15000 });
          await label(page).click();
          assert.equal(await page.getByRole('button', { name: 'Confirm Deploy' }).isDisabled(), true);
          await screenshot(page, 'deploy-real-note-required');
          await page.fill('#deploy-note', 'First deploy from the browser');
          await page.getByRole('button', { name: 'Confirm Deploy' }).click();
          await page.waitForSelector('[data-testid="deploy-run-as"] >> text=/Executing with .+ role/', { timeout: 30000 });
          await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 300000 });
          await screenshot(page, 'deploy-real-success');
          await until(async () => (await app.bridgeCalls()).includes('hide_deploy_bubble'), { timeout: 6000 });
          const calls = await app.bridgeCalls();
          assert.equal(calls.filter((c) => c === 'show_deploy_bubble').length, 1);
          assert.equal(calls.filter((c) => c === 'hide_deploy_bubble').length, 1);

          await page.getByRole('tab', { name: 'History' }).click();
          const card = page.getByTestId('history-record').first();
          await card.waitFor();
          const text = await card.textContent();
          assert.match(text, /v0\.0\.1/);
          assert.match(text, /First deploy from the browser/);
          assert.match(text, here ? /This device/ : /./);

          await page.getByRole('tab', { name: 'Deploy' }).click();
          await page.getByRole('button', { name: 'Service Status' }).click();
          await page.waitForSelector('[data-testid="quick-result"] >> text=zom-fixture.service', { timeout: 30000 });
          await screenshot(page, 'deploy-real-service-status');
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    test('Cancel ends a deploy whose remote command hangs: the job ends "Cancelled" and the next deploy runs', async (t) => {
      const backend = await backendWithTarget(t);
      if (!backend) return;
      try {
        const missing = await missingRoutes(backend, ['POST /api/deploy/start', 'POST /api/deploy/cancel/none']);
        if (missing.length) return t.skip(`this backend has no ${missing.join(', ')} yet`);
        const fixture = join(mkdtempSync(join(tmpdir(), 'tessaryn-fixture-')), 'fixture');
        cpSync(join(THIS_FILE, '..', '..', '..', '..', 'tests', 'fixtures', 'framework_app'), fixture, { recursive: true });
        t.after(() => rmSync(join(fixture, '..'), { recursive: true, force: true }));
        await seedProjects(backend, [{ id: 'p-fix', slug: 'fixture', name: 'Fixture', domain: 'fixture.test', port: 8040, serverId: 't1', projectFolder: fixture }]);
        // The app's environment set-up waits on the target while its control file exists: a remote
        // command that hangs.
        writeFileSync(
          join(fixture, 'server/zom/scripts/setup_venv.sh'),
          'set -euo pipefail\nif [ -e /etc/hold-venv ]; then\n  echo $$ > /tmp/venv-held.pid\n  while [ -e /etc/hold-venv ]; do sleep 0.2; done\nfi\npython3 -m venv --without-pip .venv\n',
        );
        assert.equal(target.exec('touch /etc/hold-venv && rm -f /tmp/venv-held.pid').status, 0);
        const heldAlive = () => target.exec('ps -o stat= -p "$(cat /tmp/venv-held.pid)" | grep -qv \'^Z\'').status === 0;
        const app = await openApp(browser, backend, '/projects/fixture/deploy');
        try {
          const { page } = app;
          const cancel = page.getByTestId('deploy-cancel');
          await until(async () => (await label(page).textContent()) === 'Deploy Now', { timeout: 15000 });
          assert.equal(await cancel.isDisabled(), true);
          assert.equal(await cancel.getAttribute('title'), 'No deploy is running.');
          // The backend part runs the app's environment set-up on the server.
          const backendPart = page.getByRole('switch', { name: 'Backend', exact: true });
          if ((await backendPart.getAttribute('aria-checked')) !== 'true') await backendPart.click();
          await until(async () => (await backendPart.getAttribute('aria-checked')) === 'true', { message: 'the backend part is on' });

          const deploy = async (note) => {
            await label(page).click();
            await page.fill('#deploy-note', note);
            await page.getByRole('button', { name: 'Confirm Deploy' }).click();
          };
          await deploy('A deploy that hangs');
          await until(() => target.exec('test -s /tmp/venv-held.pid').status === 0, { timeout: 300000, message: 'the set-up command hangs on the server' });
          assert.equal(heldAlive(), true);
          await until(async () => !(await cancel.isDisabled()), { timeout: 15000, message: 'Cancel is offered while the job runs' });
          await screenshot(page, 'deploy-real-cancel-offered');
          await cancel.click();
          await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Cancelled', { timeout: 60000 });
          assert.match(await page.getByTestId('deploy-error').textContent(), /cancel/i);
          assert.equal(await cancel.isDisabled(), true);
          assert.equal(await cancel.getAttribute('title'), 'No deploy is running.');
          await screenshot(page, 'deploy-real-cancelled');
          // The held command is gone from the server while its control file still holds it.
          await until(() => !heldAlive(), { timeout: 60000, message: 'the held command ended on the server' });

          // Nothing of the cancelled job holds the target: the next deploy runs to its end.
          assert.equal(target.exec('rm -f /etc/hold-venv').status, 0);
          await until(async () => (await label(page).textContent()) === 'Deploy Now', { timeout: 30000, message: 'the deploy button is back' });
          await deploy('The deploy after the cancel');
          await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 300000 });
          assert.equal(await cancel.isDisabled(), true);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });
  });
}

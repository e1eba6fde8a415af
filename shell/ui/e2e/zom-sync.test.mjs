// ZOM Sync and the infrastructure export against the real backend: a golden core copied from the
// repository at a newer version, projects scaffolded from it and then set to older, much older and
// newer cores; the real sync script; and an export whose ZIP is read back with unzip.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { openApp, seedProjects, BACKEND_PROGRAM } from './app-helpers.mjs';
import { desktopOrigin, httpJson, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';
const REPO = resolve(fileURLToPath(new URL('../../..', import.meta.url)));

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const setVersion = (zomDir, version) => {
  const file = join(zomDir, 'ZOM_VERSION.json');
  writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), version }, null, 2));
};

async function backendWithGolden(root) {
  const golden = join(root, 'golden');
  cpSync(join(REPO, 'golden-core'), golden, { recursive: true });
  setVersion(golden, '1.2.0');
  const backend = await startRealBackend({
    program: BACKEND_PROGRAM,
    env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin(), TESSARYN_GOLDEN_CORE_DIR: golden },
  });
  return backend;
}

async function scaffold(backend, folder, name, version) {
  mkdirSync(folder, { recursive: true });
  const r = await httpJson('POST', `${backend.url}/api/deploy/scaffold-zom`, { project_folder: folder, project_name: name });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  if (version) setVersion(join(folder, 'server', 'zom'), version);
}

const card = (page, name) => page.getByTestId('zom-project').filter({ has: page.getByText(name, { exact: true }) });

describe('ZOM Sync with the real sync script', { skip }, () => {
  test('versions and badges, the checked single sync, and Sync All leaving blocked and newer projects alone', async () => {
    const tmp = execFileSync('mktemp', ['-d'], { encoding: 'utf8' }).trim();
    const backend = await backendWithGolden(tmp);
    try {
      const work = join(backend.home, 'home', 'apps');
      await scaffold(backend, join(work, 'level'), 'Level', null);
      await scaffold(backend, join(work, 'older'), 'Older', '1.1.0');
      await scaffold(backend, join(work, 'ancient'), 'Ancient', '0.9.0');
      await scaffold(backend, join(work, 'newer'), 'Newer', '1.3.0');
      await scaffold(backend, join(work, 'older2'), 'Second', '1.1.5');
      const projects = ['level', 'older', 'ancient', 'newer', 'older2'].map((slug, i) => ({
        id: `p-${slug}`, slug, name: ['Level', 'Older', 'Ancient', 'Newer', 'Second'][i], projectFolder: join(work, slug),
      }));
      await seedProjects(backend, [...projects, { id: 'p-nofolder', slug: 'nofolder', name: 'No Folder' }]);
      const app = await openApp(browser, backend, '/zom-sync');
      try {
        const { page } = app;
        await until(async () => (await page.getByTestId('golden-version').textContent()) === 'v1.2.0', { timeout: 15000 });
        assert.equal(await page.getByTestId('zom-project').count(), 5, 'only projects with a folder');
        const badge = (name) => card(page, name).getByTestId('zom-badge').textContent();
        await until(async () => (await badge('Second')) === 'Update Available', { timeout: 15000 });
        assert.equal(await badge('Level'), 'In Sync');
        assert.equal(await badge('Older'), 'Update Available');
        assert.equal(await badge('Newer'), 'Newer than golden');
        assert.equal(await card(page, 'Older').getByTestId('zom-version').textContent(), 'ZOM v1.1.0');
        assert.equal(await card(page, 'Level').getByRole('button', { name: 'Sync' }).isDisabled(), true);
        await page.getByRole('button', { name: 'Sync All (4)' }).waitFor();
        await screenshot(page, 'zom-sync');

        // The preview is a dry run: nothing changes.
        await card(page, 'Older').getByRole('button', { name: 'Preview' }).click();
        const preview = page.getByTestId('zom-preview');
        await preview.getByText(`Files that would be changed by syncing the golden core to ${join(work, 'older')}/server/zom:`).waitFor({ timeout: 20000 });
        await preview.getByRole('button', { name: 'Close' }).click();
        assert.equal(JSON.parse(readFileSync(join(work, 'older', 'server', 'zom', 'ZOM_VERSION.json'), 'utf8')).version, '1.1.0');

        // "warn" needs the review tick.
        await card(page, 'Older').getByRole('button', { name: 'Sync' }).click();
        const dialog = page.getByTestId('zom-sync-dialog');
        await dialog.getByTestId('zom-risk').waitFor({ timeout: 20000 });
        assert.match(await dialog.getByTestId('zom-risk').textContent(), /^Proceed with Care1\.1\.0 → 1\.2\.0 · Migration: /);
        const syncNow = dialog.getByRole('button', { name: 'Sync Now' });
        assert.equal(await syncNow.isDisabled(), true);
        await dialog.getByLabel('I have reviewed the compatibility warnings and understand the risks.').check();
        await screenshot(page, 'zom-sync-dialog');
        await syncNow.click();
        await dialog.getByText('Sync completed successfully').waitFor({ timeout: 60000 });
        await until(async () => (await badge('Older')) === 'In Sync', { timeout: 15000 });
        assert.equal(await card(page, 'Older').getByTestId('zom-version').textContent(), 'ZOM v1.2.0');
        await dialog.getByRole('button', { name: 'Close' }).click();

        // "block" needs both ticks; the newer project too.
        await card(page, 'Ancient').getByRole('button', { name: 'Sync' }).click();
        await dialog.getByTestId('zom-risk').waitFor({ timeout: 20000 });
        assert.match(await dialog.getByTestId('zom-risk').textContent(), /^Blocked/);
        const force = dialog.getByRole('button', { name: 'Force Sync' });
        await dialog.getByLabel('I have reviewed the compatibility warnings and understand the risks.').check();
        assert.equal(await force.isDisabled(), true);
        await dialog.getByLabel(/Force Sync \(Advanced\)/).check();
        assert.equal(await force.isDisabled(), false);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        // Sync All: one confirmation naming them all; the blocked and the newer stay as they were.
        app.dialogs.length = 0;
        await page.getByRole('button', { name: 'Sync All (3)' }).click();
        await page.getByTestId('sync-all-note').waitFor({ timeout: 60000 });
        assert.equal(app.dialogs.length, 1);
        assert.match(app.dialogs[0], /• Second — Proceed with Care/);
        assert.match(app.dialogs[0], /Left untouched:\n• Ancient \(blocked\)\n• Newer \(newer than the golden core\)/);
        await until(async () => (await badge('Second')) === 'In Sync', { timeout: 15000 });
        const version = (slug) => JSON.parse(readFileSync(join(work, slug, 'server', 'zom', 'ZOM_VERSION.json'), 'utf8')).version;
        assert.deepEqual([version('older2'), version('ancient'), version('newer')], ['1.2.0', '0.9.0', '1.3.0']);
        assert.match(await page.getByTestId('sync-all-note').textContent(), /Left untouched: Ancient \(blocked\), Newer \(newer than the golden core\)/);
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
      execFileSync('rm', ['-rf', tmp]);
    }
  });
});

describe('Export IaC', { skip }, () => {
  test('the port default, a dropped result, the request body, the ZIP, and a deleted project', async () => {
    const tmp = execFileSync('mktemp', ['-d'], { encoding: 'utf8' }).trim();
    const backend = await backendWithGolden(tmp);
    try {
      await seedProjects(backend, [{ id: 'p-iac', slug: 'iac', name: 'Iac Shop', domain: 'shop.example.com' }]);
      const app = await openApp(browser, backend, '/projects/iac/deploy');
      try {
        const { page } = app;
        const bodies = [];
        page.on('request', (r) => {
          if (r.url().endsWith('/api/iac/export')) bodies.push(r.postDataJSON());
        });
        await page.getByRole('button', { name: 'Export IaC' }).click();
        const dialog = page.getByTestId('iac-dialog');
        await dialog.getByRole('button', { name: '⚙️ Options (App Type, Run Command, Port, User)' }).click();
        assert.equal(await dialog.getByLabel('Internal Port').inputValue(), '8000');
        // A port that is none, or what the browser cannot read as a number, is said at the field and nothing is generated.
        const port = dialog.getByLabel('Internal Port');
        for (const typed of ['0', '70000', '1e']) {
          await port.fill('');
          await port.pressSequentially(typed);
          await dialog.getByText('Internal Port must be a whole number from 1 to 65535').waitFor();
          assert.equal(await dialog.getByRole('button', { name: 'Generate' }).isDisabled(), true, `port ${typed} is refused`);
        }
        await screenshot(page, 'deploy-iac-port-refused');
        await port.fill('8000');
        await dialog.getByText('Internal Port must be a whole number from 1 to 65535').waitFor({ state: 'detached' });
        await dialog.getByLabel('System User').fill('');
        await dialog.getByRole('button', { name: 'Generate' }).click();
        await dialog.getByTestId('iac-result').waitFor({ timeout: 15000 });
        assert.deepEqual(bodies[0], { project_id: 'p-iac', target: 'docker-compose', environment: 'production', include_env_template: true, internal_port: 8000 });

        // Another environment drops the result.
        await dialog.getByText('Production', { exact: true }).click();
        await page.getByRole('option', { name: 'Staging' }).click();
        assert.equal(await dialog.getByTestId('iac-result').count(), 0);

        await dialog.getByText('🐳 Docker Compose', { exact: true }).click();
        await page.getByRole('option', { name: '🚀 Bootstrap Script' }).click();
        await dialog.getByRole('button', { name: 'Generate' }).click();
        await dialog.getByTestId('iac-result').waitFor({ timeout: 15000 });
        const names = await dialog.getByRole('tab').allTextContents();
        assert.ok(names.includes('.env.template'), names.join(', '));
        await screenshot(page, 'deploy-iac-export');
        const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Download ZIP' }).click()]);
        assert.equal(download.suggestedFilename(), 'Iac Shop-bootstrap-export.zip');
        const zip = join(tmp, 'export.zip');
        await download.saveAs(zip);
        const listed = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n').sort();
        assert.deepEqual(listed, [...names].sort());

        // The project goes away: the backend's refusal shows in the error box.
        await dialog.getByRole('button', { name: '↩ Re-generate' }).click();
        await seedProjects(backend, [{ id: 'p-other', slug: 'other', name: 'Other' }]);
        await dialog.getByRole('button', { name: 'Generate' }).click();
        await dialog.getByTestId('iac-error').waitFor({ timeout: 15000 });
        assert.equal(await dialog.getByTestId('iac-error').textContent(), 'Project not found: p-iac.');
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
      execFileSync('rm', ['-rf', tmp]);
    }
  });
});

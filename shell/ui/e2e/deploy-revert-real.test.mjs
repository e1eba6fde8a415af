// Deploying, reading the History and reverting, clicked through the built UI against this build's
// backend program and the SSH target host of tests/target_host, with the page the web server serves
// read after every step. Also: a project whose folder is not named after its slug deploys as it is,
// and a refused deploy shows the field and the rule the backend names.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshot, until } from './harness.mjs';
import { backendWithTarget as backendWithTargetOf, openApp, seedProjects } from './app-helpers.mjs';
import { runFileInTarget, targetFromEnv } from './target-host.mjs';

const THIS_FILE = fileURLToPath(import.meta.url);
const FIXTURE = join(THIS_FILE, '..', '..', '..', '..', 'tests', 'fixtures', 'framework_app');
const target = targetFromEnv();

if (!target) {
  describe('deploy and revert on the SSH target host', () => {
    test('runs inside the target host (tests/target_host)', (t) => runFileInTarget(t, THIS_FILE));
  });
} else {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  const label = (page) => page.getByTestId('deploy-button-label');
  const badge = (page) => page.getByTestId('deploy-status-badge');

  /** Runs a script as root inside the target; its output. */
  function inTarget(script) {
    const r = target.exec(script);
    assert.equal(r.status, 0, `${script}\n${r.out}`);
    return r.out;
  }
  /** The site's front page as the target's web server serves it. */
  const frontPage = () =>
    target.exec('curl -ks --max-time 10 --resolve shop.test:443:127.0.0.1 https://shop.test/ || curl -s --max-time 10 --resolve shop.test:80:127.0.0.1 http://shop.test/').out;
  const frontStatus = () =>
    target
      .exec(
        "c=$(curl -ks -o /dev/null -w '%{http_code}' --max-time 10 --resolve shop.test:443:127.0.0.1 https://shop.test/); [ \"$c\" != 000 ] || c=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --resolve shop.test:80:127.0.0.1 http://shop.test/); printf %s \"$c\"",
      )
      .out.trim();

  const backendWithTarget = (t) => backendWithTargetOf(t, target);

  /** A copy of the fixture in a folder whose last component is not the project's slug. */
  function fixtureCopy(t) {
    const base = mkdtempSync(join(tmpdir(), 'tessaryn-revert-'));
    t.after(() => rmSync(base, { recursive: true, force: true }));
    const folder = join(base, 'code', 'storefront');
    cpSync(FIXTURE, folder, { recursive: true });
    return folder;
  }

  /** The fixture's front page gets the title `title` at its next build. */
  function retitle(folder, title) {
    const file = join(folder, 'build.mjs');
    writeFileSync(file, readFileSync(file, 'utf8').replace(/<title>[^<]*<\/title>/, `<title>${title}</title>`));
  }

  /** Deploy Now, Confirm Deploy, and the job's "Success". */
  async function deployFromTheTab(page, expectedVersion) {
    await page.getByRole('tab', { name: 'Deploy' }).click();
    await until(async () => (await label(page).textContent()) === 'Deploy Now', { timeout: 30000, message: 'the deploy button is ready' });
    await label(page).click();
    await until(async () => (await page.getByTestId('bump-patch').textContent()) === expectedVersion, { timeout: 15000, message: `the next version is ${expectedVersion}` });
    await page.fill('#deploy-note', `Release ${expectedVersion}`);
    await page.getByRole('button', { name: 'Confirm Deploy' }).click();
    // The job's own progress first (the badge may still read the last run's "Success").
    await until(async () => (await badge(page).textContent()) !== 'Success', { timeout: 30000, message: 'the new job runs' });
    await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 300000 });
  }

  const cards = (page) => page.getByTestId('history-record');
  async function cardOf(page, version) {
    await until(
      async () => {
        const texts = await cards(page).allTextContents();
        return texts.some((c) => c.includes(`v${version}`));
      },
      { timeout: 20000, message: `a card of v${version}` },
    );
    const texts = await cards(page).allTextContents();
    return cards(page).nth(texts.findIndex((c) => c.includes(`v${version}`)));
  }

  /** The History tab once its rollback check is done, with `count` cards. */
  async function history(page, count) {
    await page.getByRole('tab', { name: 'History' }).click();
    await until(async () => (await cards(page).count()) === count, { timeout: 20000, message: `${count} history cards` });
    await until(async () => (await page.getByText('Checking rollbacks...').count()) === 0, { timeout: 20000, message: 'the rollback check' });
  }

  async function revert(app, version, page, liveVersion, count = 3) {
    await history(page, count);
    // The server's VERSION marks the live card; it offers no revert.
    await until(async () => /Live on the server/.test(await (await cardOf(page, liveVersion)).textContent()), { timeout: 20000, message: `v${liveVersion} is live` });
    assert.equal(await (await cardOf(page, liveVersion)).getByRole('button', { name: 'Revert to this version' }).count(), 0);
    const card = await cardOf(page, version);
    const seen = app.dialogs.length;
    await card.getByRole('button', { name: 'Revert to this version' }).click();
    await until(async () => app.dialogs.length > seen, { message: 'the confirmation' });
    const asked = app.dialogs[seen];
    // The snapshot's name says it holds that version.
    const v = version.replace(/\./g, '\\.');
    assert.match(asked, new RegExp(`^Are you sure you want to revert to v${v} \\(tessaryn-code-v${v}-\\d{8}T\\d{6}Z\\.tar\\.gz\\) on ${target.host.replace(/\./g, '\\.')} at /opt/shop\\? This will overwrite current project files\\.$`));
    // The revert follows on the Deploy tab, as its own job.
    await until(async () => (await badge(page).textContent()) !== 'Success', { timeout: 30000, message: 'the revert runs' });
    await page.waitForSelector('[data-testid="deploy-status-badge"] >> text=Success', { timeout: 180000 });
  }

  describe('deploy, History and revert on the SSH target host', () => {
    test('three deploys, a revert to v2, a fourth deploy, then reverts to v2 and v1; the live card and a version nothing holds offer none', async (t) => {
      const backend = await backendWithTarget(t);
      if (!backend) return;
      try {
        const folder = fixtureCopy(t);
        retitle(folder, 'Shop v1');
        await seedProjects(backend, [
          {
            id: 'p-shop', slug: 'shop', name: 'Shop Demo', domain: 'shop.test', port: 8041, serverId: 't1', projectFolder: folder,
            deployConfig: { deployFrontend: true, deployBackend: true, rebuildFrontend: true },
          },
        ]);
        const app = await openApp(browser, backend, '/projects/shop/deploy');
        try {
          const { page } = app;
          // The project's own folder, although its last component is not the slug.
          await until(async () => (await page.getByLabel('Project folder', { exact: true }).inputValue()) === folder, { timeout: 15000, message: 'the form holds the project folder' });

          await deployFromTheTab(page, '0.0.1');
          assert.match(frontPage(), /<title>Shop v1<\/title>/);
          assert.equal(frontStatus(), '200');
          assert.equal(inTarget("stat -c '%A' /var/www/shop").trim(), 'drwxr-xr-x');
          assert.equal(inTarget("find /var/www/shop -mindepth 1 \\( -type d ! -perm 755 \\) -o \\( -type f ! -perm 644 \\) -print"), '');
          await screenshot(page, 'deploy-revert-v1');

          retitle(folder, 'Shop v2');
          await deployFromTheTab(page, '0.0.2');
          assert.match(frontPage(), /<title>Shop v2<\/title>/);
          retitle(folder, 'Shop v3');
          await deployFromTheTab(page, '0.0.3');
          assert.match(frontPage(), /<title>Shop v3<\/title>/);
          assert.equal(inTarget('cat /opt/shop/VERSION').trim(), '0.0.3');

          await history(page, 3);
          await screenshot(page, 'deploy-revert-history');
          await revert(app, '0.0.2', page, '0.0.3');
          await until(() => /<title>Shop v2<\/title>/.test(frontPage()), { timeout: 30000, message: "v2's page is served" });
          assert.equal(inTarget('cat /opt/shop/VERSION').trim(), '0.0.2');
          assert.equal(inTarget('/usr/local/sbin/systemctl is-active zom-shop').trim(), 'active');
          await screenshot(page, 'deploy-revert-to-v2');

          // A rollback writes no history: v4's deploy snapshots v2, what ran. The revert to v2 snapshotted
          // v3, what it replaced, so v3's card still offers a revert (forward); v2's offers the newest snapshot of v2.
          retitle(folder, 'Shop v4');
          await deployFromTheTab(page, '0.0.4');
          assert.match(frontPage(), /<title>Shop v4<\/title>/);
          await history(page, 4);
          await until(async () => /Live on the server/.test(await (await cardOf(page, '0.0.4')).textContent()), { timeout: 20000, message: 'v4 is live' });
          assert.equal(await (await cardOf(page, '0.0.3')).getByRole('button', { name: 'Revert to this version' }).count(), 1, "v3's card offers a revert");
          await screenshot(page, 'deploy-revert-after-v4');
          await revert(app, '0.0.2', page, '0.0.4', 4);
          await until(() => /<title>Shop v2<\/title>/.test(frontPage()), { timeout: 30000, message: "v2's page is served again" });
          assert.equal(inTarget('cat /opt/shop/VERSION').trim(), '0.0.2');

          await revert(app, '0.0.1', page, '0.0.2', 4);
          await until(() => /<title>Shop v1<\/title>/.test(frontPage()), { timeout: 30000, message: "v1's page is served" });
          assert.equal(inTarget('cat /opt/shop/VERSION').trim(), '0.0.1');
          await history(page, 4);
          await until(async () => /Live on the server/.test(await (await cardOf(page, '0.0.1')).textContent()), { timeout: 20000, message: 'v1 is live' });
          await screenshot(page, 'deploy-revert-to-v1');
          // And forward again: v3, kept by the revert that replaced it.
          await revert(app, '0.0.3', page, '0.0.1', 4);
          await until(() => /<title>Shop v3<\/title>/.test(frontPage()), { timeout: 30000, message: "v3's page is served again" });
          assert.equal(inTarget('cat /opt/shop/VERSION').trim(), '0.0.3');
          assert.deepEqual(app.errors, []);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    test('a refused deploy shows the field and the rule the backend names in the dialog', async (t) => {
      const backend = await backendWithTarget(t);
      if (!backend) return;
      try {
        const folder = fixtureCopy(t);
        // A stored namespace the form shows as it is and the backend refuses (a control character).
        await seedProjects(backend, [
          { id: 'p-bad', slug: 'bad', name: 'Bad', domain: 'bad.test', port: 8042, serverId: 't1', projectFolder: folder, deployConfig: { namespace: 'Bad\u0007' } },
        ]);
        // What the backend itself answers to such a request: no job, a 422 naming the field.
        const refused = await httpJson('POST', `${backend.url}/api/deploy/start`, {
          host: target.host, port: target.port, username: 'x', project_folder: folder, domain: 'bad.test', namespace: 'Bad\u0007',
        });
        assert.equal(refused.status, 422, JSON.stringify(refused.body));
        const [field, [rule]] = Object.entries(refused.body.details.field_errors)[0];
        const app = await openApp(browser, backend, '/projects/bad/deploy');
        try {
          const { page } = app;
          await until(async () => (await label(page).textContent()) === 'Deploy Now', { timeout: 30000 });
          await label(page).click();
          await page.fill('#deploy-note', 'Refused');
          await page.getByRole('button', { name: 'Confirm Deploy' }).click();
          const shown = page.getByRole('dialog').getByText(rule, { exact: false });
          await shown.first().waitFor({ timeout: 30000 });
          const text = await page.getByRole('dialog').textContent();
          assert.ok(text.includes(field.replace(/^body\./, '')), `the dialog names ${field}: ${text}`);
          await screenshot(page, 'deploy-refused-field-errors');
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });
  });
}

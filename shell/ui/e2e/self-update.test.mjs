// The Settings screen's self-update between two real backends: this one a copy of the build's backend
// in a checkout of its own (local mode), the Master Server a copy in an installed server edition
// (self-host mode) that serves its tree to the pairing token its administrator generated. Covers the
// update that works (new version and build after the restart, the code kept in .tessaryn-rollback),
// the backend killed mid-request and restarted unchanged, the master's failing setup script (the
// "warning" answer), the rollback to a kept archive, and screenshots of each outcome.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BACKEND_PROGRAM, loopbackServer, openApp, signUpAdminAndPlainUser, sourceTreeInstall } from './app-helpers.mjs';
import { desktopOrigin, httpJson, launchBrowser, screenshotsDarkAndLight, startRealBackend, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

// What would move either backend's version, build id or tree away from its own.
const OWN_TREE = { TESSARYN_APP_VERSION: undefined, TESSARYN_BUILD_ID: undefined, GIT_COMMIT: undefined, ZOM_ROOT: undefined, TESSARYN_REPO_ROOT: undefined };

// The master's setup script stands for the dependency set-up and build of a checkout: it records the
// build it made where the backend reads its build id.
const SETUP_BUILDS = `#!/bin/bash
set -e
printf '{"commit": "b2c0ffee", "dirty": false}\\n' > build/bin/BUILD_INFO.json.part
mv build/bin/BUILD_INFO.json.part build/bin/BUILD_INFO.json
`;
const SETUP_FAILS = "#!/bin/bash\necho 'no compiler here' >&2\nexit 3\n";

const DONE = 'Update complete! Please restart Tessaryn to apply the changes.';
const RESTARTING = 'Tessaryn is restarting with the new update. The page will refresh automatically...';
const WARNING = 'Code downloaded and extracted, but dependency setup failed. Please run Setup Tessaryn.command manually, then restart.';
const ROLLED_BACK = 'Rollback complete! Please restart Tessaryn to apply the changes.';

let browser;
let master;
let masterTree;
let pairingToken;
let tree;
let home;
let requester;
let requesterEnv;

/** Starts (or restarts, on its port with its state) this installation's backend. */
async function startRequester() {
  requester = await startRealBackend({ program: tree.program, env: requesterEnv, home, port: requester?.port });
  return requester;
}

const version = async () => (await httpJson('GET', `${requester.url}/api/system/version`)).body;
const kept = () => (existsSync(join(tree.root, '.tessaryn-rollback')) ? readdirSync(join(tree.root, '.tessaryn-rollback')).sort() : []);
const stored = (page) => page.evaluate(() => ({ ...localStorage }));

/** The Settings screen's System tab with the backend online; the token field is empty at every opening. */
async function openSystemTab(page, origin) {
  if (origin) await page.goto(`${origin}/settings`);
  await page.getByTestId('backend-status').getByText('Connected').waitFor();
  await page.getByRole('tab', { name: 'System' }).click();
  await page.getByTestId('system-update-card').waitFor();
  assert.equal(await page.getByLabel('Master Pairing Token').inputValue(), '');
}

async function updateNow(page, url) {
  await page.getByLabel('Master Server URL').fill(url);
  await page.getByLabel('Master Pairing Token').fill(pairingToken);
  await page.getByRole('button', { name: 'Update Now' }).click();
}

const message = (page) => page.getByTestId('update-message');

/** Dark and light screenshots of the update card with its message and history. */
async function cardShots(page, name) {
  await page.getByTestId('system-update-card').scrollIntoViewIfNeeded();
  await screenshotsDarkAndLight(page, name);
}

/** The pairing token never reaches the page's storage. */
async function tokenNotStored(page) {
  assert.ok(!JSON.stringify(await stored(page)).includes(pairingToken), 'the pairing token is in local storage');
}

describe('self-update between two real backends', { skip }, () => {
  before(async () => {
    browser = await launchBrowser();
    masterTree = sourceTreeInstall({
      form: 'install',
      files: {
        VERSION: '2.0.0\n',
        'app/src/feature.txt': 'the new feature\n',
        'app/Setup Tessaryn.command': SETUP_BUILDS,
        'install/install.sh': '#!/bin/bash\necho install\n',
      },
    });
    master = await startRealBackend({ program: masterTree.program, env: { ...OWN_TREE, TESSARYN_MODE: 'self-host' }, config: loopbackServer });
    const admin = await signUpAdminAndPlainUser(master);
    const generated = await fetch(`${master.url}/api/team/generate-token`, {
      method: 'POST',
      headers: { authorization: `Bearer ${admin}`, 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'This checkout', expires_days: 1 }),
    }).then((r) => r.json());
    pairingToken = generated.token;
    assert.ok(pairingToken, JSON.stringify(generated));

    tree = sourceTreeInstall({ files: { VERSION: '1.0.0\n', 'src/feature.txt': 'the old feature\n' } });
    home = mkdtempSync(join(tmpdir(), 'tessaryn-ui-self-update-'));
    requesterEnv = { ...OWN_TREE, TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin() };
    await startRequester();
  });

  after(async () => {
    await browser?.close();
    if (master) process.kill(master.pid, 'SIGCONT');
    await requester?.close();
    await master?.close();
    tree?.remove();
    masterTree?.remove();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('an update from the master works: new version and build after the restart, the old code kept', async () => {
    const before = await version();
    assert.deepEqual([before.version, before.build_id], ['1.0.0', null]);
    const app = await openApp(browser, requester, '/settings');
    try {
      const { page } = app;
      await openSystemTab(page);
      assert.equal(await page.getByTestId('update-history').count(), 0, 'no kept code before the first update');
      const sent = page.waitForRequest((r) => r.url().endsWith('/api/system/update/self'));
      await updateNow(page, master.url);
      assert.deepEqual((await sent).postDataJSON(), { master_server_url: master.url, master_pairing_token: pairingToken });
      await message(page).getByText(DONE).waitFor();
      assert.match(await message(page).getAttribute('class'), /#16a34a/, 'green');
      const storage = await stored(page);
      assert.equal(storage.tessaryn_update_in_progress, undefined);
      assert.equal(storage.tessaryn_update_server_url, master.url);
      await tokenNotStored(page);

      // The code as it was is kept, and listed once the answer is in.
      assert.equal(kept().length, 1);
      assert.match(kept()[0], /^tessaryn-code-\d{8}T\d{6}Z\.tar\.gz$/);
      await page.getByTestId('rollback-entry').getByText(kept()[0]).waitFor();
      assert.equal(readFileSync(join(tree.root, 'src/feature.txt'), 'utf8'), 'the new feature\n');
      await cardShots(page, 'settings-self-update-done');

      // The new version shows at once; the new build once the backend has been restarted.
      assert.equal((await version()).version, '2.0.0');
      await requester.close();
      await startRequester();
      const after = await version();
      assert.deepEqual([after.version, after.build_id], ['2.0.0', 'b2c0ffee']);

      // Reopened, the screen offers the stored address and an empty token field.
      await openSystemTab(page, app.origin);
      assert.equal(await page.getByLabel('Master Server URL').inputValue(), master.url);
      assert.equal(await message(page).count(), 0);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('the backend killed during the request and restarted unchanged: "did not complete", the mark gone', async () => {
    const before = await version();
    const app = await openApp(browser, requester, '/settings');
    let down = false;
    // The master, stopped, takes the connection and never answers: the request stays under way.
    process.kill(master.pid, 'SIGSTOP');
    try {
      const { page } = app;
      await openSystemTab(page);
      const downloads = () => requester.stderr().split('Downloading Tessaryn update from').length - 1;
      const earlier = downloads();
      await updateNow(page, master.url);
      await message(page).getByText('Downloading and installing update... This may take a minute.').waitFor();
      await until(() => downloads() > earlier, { timeout: 60000, message: 'the backend downloading from the master' });
      process.kill(requester.pid, 'SIGKILL');
      await requester.exited;
      down = true;
      await message(page).getByText(RESTARTING).waitFor();
      let storage = await stored(page);
      assert.equal(storage.tessaryn_update_in_progress, '1');
      await tokenNotStored(page);
      process.kill(master.pid, 'SIGCONT');

      // Settings opened again while the backend is still down claims nothing and keeps the mark.
      await page.getByTestId('sidebar').getByRole('button', { name: 'Projects', exact: true }).click();
      await page.getByTestId('sidebar').getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByTestId('backend-status').getByText('Offline').waitFor();
      assert.equal(await message(page).count(), 0);
      await page.getByRole('tab', { name: 'System' }).click();
      await page.getByTestId('system-update-card').waitFor();
      assert.equal(await message(page).count(), 0, 'no outcome while the backend cannot say its version');
      assert.equal((await stored(page)).tessaryn_update_in_progress, '1');

      // Back at the same version: the check that finds it online says the update did not complete.
      await startRequester();
      down = false;
      await page.getByRole('tab', { name: 'General' }).click();
      await page.getByTestId('backend-status').click();
      await page.getByTestId('backend-status').getByText('Connected').waitFor();
      await page.getByRole('tab', { name: 'System' }).click();
      await message(page).getByText(`The update did not complete (still v${before.version}). Check the backend log.`).waitFor();
      assert.match(await message(page).getAttribute('class'), /red/);
      storage = await stored(page);
      assert.equal(storage.tessaryn_update_in_progress, undefined);
      assert.equal(storage.tessaryn_update_from_version, undefined);
      assert.deepEqual(await version().then((v) => [v.version, v.build_id]), [before.version, before.build_id]);
      assert.equal(kept().length, 1, 'killed before the download was in, nothing was kept or placed');
      await cardShots(page, 'settings-self-update-not-completed');

      // Reopened once more, the outcome was said once: nothing is shown.
      await openSystemTab(page, app.origin);
      assert.equal(await message(page).count(), 0);
    } finally {
      process.kill(master.pid, 'SIGCONT');
      await app.close();
      if (down) await startRequester();
    }
  });

  test('a master whose setup script fails: the "warning" answer in amber, the mark removed', async () => {
    masterTree.write('VERSION', '2.1.0\n');
    masterTree.write('app/Setup Tessaryn.command', SETUP_FAILS, 0o755);
    const app = await openApp(browser, requester, '/settings');
    try {
      const { page } = app;
      await openSystemTab(page);
      await updateNow(page, master.url);
      await message(page).getByText(WARNING).waitFor();
      assert.match(await message(page).getAttribute('class'), /amber/);
      assert.equal((await stored(page)).tessaryn_update_in_progress, undefined);
      await tokenNotStored(page);
      assert.equal((await version()).version, '2.1.0', 'the code was placed; only its set-up failed');
      assert.equal(kept().length, 2);
      await page.getByTestId('rollback-entry').nth(1).waitFor();
      await cardShots(page, 'settings-self-update-warning');
    } finally {
      await app.close();
    }
  });

  test('a rollback asks first, then shows the backend\'s message; the version is the kept one', async () => {
    let answer = false;
    const app = await openApp(browser, requester, '/settings', { answerDialog: () => answer });
    try {
      const { page } = app;
      await openSystemTab(page);
      // Newest first: the archive kept before the failed set-up holds 2.0.0 and its working script.
      const newest = kept()[1];
      const entry = page.getByTestId('rollback-entry').first();
      await entry.getByText(newest).waitFor();
      const question = `Are you sure you want to rollback to ${newest}? This will overwrite your current code and Tessaryn will restart.`;

      await entry.getByRole('button', { name: 'Rollback' }).click();
      await until(() => app.dialogs.length === 1, { message: 'the rollback question' });
      assert.equal(app.dialogs[0], question);
      assert.ok(!app.requests.some((r) => r.url.endsWith('/api/system/update/rollback')), 'declined: nothing sent');
      assert.equal((await version()).version, '2.1.0');

      answer = true;
      const sent = page.waitForRequest((r) => r.url().endsWith('/api/system/update/rollback'));
      await entry.getByRole('button', { name: 'Rollback' }).click();
      assert.deepEqual((await sent).postDataJSON(), { filename: newest });
      await message(page).getByText(ROLLED_BACK).waitFor();
      assert.match(await message(page).getAttribute('class'), /#16a34a/, 'green');
      assert.deepEqual(app.dialogs, [question, question]);
      assert.equal(readFileSync(join(tree.root, 'VERSION'), 'utf8'), '2.0.0\n');
      assert.equal((await version()).version, '2.0.0');
      assert.equal(readFileSync(join(tree.root, 'Setup Tessaryn.command'), 'utf8'), SETUP_BUILDS);
      assert.equal(kept().length, 2, 'a rollback keeps no archive of its own');
      await cardShots(page, 'settings-self-update-rolled-back');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

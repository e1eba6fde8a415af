// The System tab's database card of a backend whose database is the PostgreSQL test peer
// (tests/peers/postgres.sh, settings in the file TESSARYN_TEST_POSTGRES_ENV names): the engine, the
// SQLite-only tiles empty, and the integrity check and backup answered as unsupported, in amber.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { BACKEND_PROGRAM, openApp } from './app-helpers.mjs';
import { desktopOrigin, httpJson, launchBrowser, screenshot, startRealBackend } from './harness.mjs';

/** PEER_* settings of the running peer, or null outside CTest. */
function peerSettings() {
  const file = process.env.TESSARYN_TEST_POSTGRES_ENV;
  if (!file || !existsSync(file)) return null;
  const settings = Object.fromEntries(
    readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  return settings.PEER_PORT ? settings : null;
}

const peer = peerSettings();
const skip = !BACKEND_PROGRAM ? 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)' : !peer ? 'no PostgreSQL peer (TESSARYN_TEST_POSTGRES_ENV)' : false;

/** Runs one statement on the peer's admin database. */
function adminSql(sql) {
  execFileSync('psql', ['-h', peer.PEER_HOST, '-p', peer.PEER_PORT, '-U', peer.PEER_USER, '-d', peer.PEER_ADMIN_DB, '-v', 'ON_ERROR_STOP=1', '-q', '-c', sql], {
    env: { ...process.env, PGPASSWORD: peer.PEER_PASSWORD },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
}

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('settings: the database card on PostgreSQL', { skip }, () => {
  test('engine postgresql, the SQLite tiles empty, integrity and backup unsupported in amber', async () => {
    const name = `t_ui_${randomBytes(5).toString('hex')}`;
    adminSql(`CREATE DATABASE ${name}`);
    let backend;
    try {
      const uri = `postgresql://${peer.PEER_USER}:${peer.PEER_PASSWORD}@${peer.PEER_HOST}:${peer.PEER_PORT}/${name}`;
      backend = await startRealBackend({
        program: BACKEND_PROGRAM,
        env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin(), ZOM_DB_PATH: '', ZOM_DB_TYPE: 'postgresql', ZOM_DB_URI: uri },
      });
      const status = (await httpJson('GET', `${backend.url}/api/system/database`)).body;
      assert.equal(status.type, 'postgresql', JSON.stringify(status));

      const app = await openApp(browser, backend, '/settings');
      try {
        const { page } = app;
        await page.getByTestId('backend-status').getByText('Connected').waitFor();
        await page.getByRole('tab', { name: 'System' }).click();
        const card = page.getByTestId('database-card');
        const tile = (label) => card.getByTestId('db-tile').filter({ has: page.getByText(label, { exact: true }) });
        await tile('Engine').getByText('postgresql', { exact: true }).waitFor();
        for (const label of ['Size', 'SQLite Pool', 'Pool Class']) {
          assert.equal(await tile(label).locator('p').nth(1).innerText(), '—', label);
        }
        assert.equal(await card.getByTestId('db-pragmas').count(), 0, 'no SQLite pragmas');
        assert.ok(!(await card.innerText()).includes(peer.PEER_PASSWORD), 'the password is not shown');

        await card.getByRole('button', { name: 'Run integrity check' }).click();
        const integrity = card.getByTestId('integrity-result');
        await integrity.getByText('Integrity: Integrity check is currently implemented for SQLite databases.', { exact: true }).waitFor();
        assert.match(await integrity.getAttribute('class'), /amber/);
        await card.getByRole('button', { name: 'Create backup' }).click();
        const backup = card.getByTestId('backup-result');
        await backup.getByText('Backup: Managed backup is currently implemented for SQLite databases.', { exact: true }).waitFor();
        assert.match(await backup.getAttribute('class'), /amber/);
        await card.scrollIntoViewIfNeeded();
        await screenshot(page, 'settings-system-postgres');
        await page.evaluate(() => document.documentElement.classList.remove('dark'));
        await screenshot(page, 'settings-system-postgres-light', { settleMs: 300 });
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    } finally {
      await backend?.close();
      adminSql(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
    }
  });
});

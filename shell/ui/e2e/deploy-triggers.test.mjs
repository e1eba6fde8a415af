// The GitHub card of the Deploy tab's Advanced tab against the real backend and a fake GitHub API on
// loopback: no webhook offer on a private address, and commit polling whose token GitHub refuses or takes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openApp, seedConnections, seedProjects, BACKEND_PROGRAM } from './app-helpers.mjs';
import { desktopOrigin, httpJson, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';
const SHA = 'abc1234def5678abc1234def5678abc1234def56';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** GitHub's commits route: "ghp_good" is answered with the branch head, any other token with 401. */
async function fakeGithub() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, auth: req.headers.authorization });
    const good = req.headers.authorization === 'Bearer ghp_good';
    res.writeHead(good ? 200 : 401, { 'content-type': 'application/json' });
    res.end(JSON.stringify(good ? { sha: SHA } : { message: 'Bad credentials' }));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((done) => server.close(done)) };
}

describe('the GitHub card', { skip }, () => {
  test('a private backend offers no webhook; polling needs 60 s or more, and shows what GitHub answered', async () => {
    const github = await fakeGithub();
    const backend = await startRealBackend({
      program: BACKEND_PROGRAM,
      env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin(), TESSARYN_GITHUB_API_URL: github.url },
    });
    try {
      const folder = join(backend.home, 'home', 'shop');
      mkdirSync(folder, { recursive: true });
      await seedConnections(backend, { c1: { id: 'c1', name: 'Prod', host: '203.0.113.10', port: 22, username: 'deploy' } });
      await seedProjects(backend, [
        { id: 'p-shop', slug: 'shop', name: 'Shop', domain: 'shop.example.com', port: 8040, serverId: 'c1', projectFolder: folder, repoUrl: 'https://github.com/acme/shop' },
      ]);
      const app = await openApp(browser, backend, '/projects/shop/deploy');
      try {
        const { page } = app;
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByText('GitHub (optional)').click();
        const card = page.getByTestId('git-triggers');
        await card.getByTestId('webhook-unreachable').waitFor();
        assert.equal(await card.getByRole('button', { name: 'Add webhook' }).count(), 0);
        assert.equal(await card.getByText('No webhooks yet.').count(), 1);

        await card.getByRole('button', { name: 'Add polling' }).click();
        const dialog = page.getByTestId('poll-dialog');
        assert.equal(await dialog.getByLabel('Repository (GitHub URL or owner/repo)').inputValue(), 'https://github.com/acme/shop');
        const enable = dialog.getByRole('button', { name: 'Enable polling' });
        await dialog.getByLabel('GitHub personal access token').fill('ghp_bad');
        await dialog.getByLabel('Poll interval (seconds)').fill('30');
        assert.equal(await enable.isDisabled(), true, 'an interval of 30 s');
        await dialog.getByLabel('Poll interval (seconds)').fill('120');
        assert.equal(await enable.isDisabled(), false);
        await enable.click();
        await until(() => app.dialogs.length > 0, { timeout: 15000, message: 'the alert' });
        assert.equal(app.dialogs[0], 'Could not verify GitHub access: GitHub API HTTP 401');
        assert.equal(github.seen[0].url, '/repos/acme/shop/commits/main');

        await dialog.getByLabel('GitHub personal access token').fill('ghp_good');
        await enable.click();
        await dialog.waitFor({ state: 'detached', timeout: 15000 });
        const row = card.getByTestId('poll-row');
        await row.waitFor();
        assert.match(await row.textContent(), /https:\/\/github\.com\/acme\/shop|acme\/shop/);
        assert.match(await row.textContent(), /Branch main · every 120s/);
        await until(async () => /Last seen: abc1234/.test(await row.textContent()), { message: 'the baseline head' });
        await screenshot(page, 'deploy-github-card');

        const stored = (await httpJson('GET', `${backend.url}/api/deploy/github-poll-mappings`)).body.mappings;
        assert.equal(stored.length, 1);
        assert.notEqual(stored[0].github_token, 'ghp_good', 'the listed token is masked');
        const local = await page.evaluate(() => JSON.stringify({ ...window.localStorage }) + JSON.stringify({ ...window.sessionStorage }));
        assert.ok(!local.includes('ghp_'), 'no token in browser storage');

        await row.getByRole('button', { name: 'Remove' }).click();
        await row.waitFor({ state: 'detached' });
        assert.ok(app.dialogs.includes('Remove GitHub polling for this mapping?'));
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
      await github.close();
    }
  });
});

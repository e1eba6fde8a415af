// The team server card with two real backends: the page's own (local mode) and a self-hosted one as
// the paired server, with an administrator and a pairing token. The page talks to the paired server
// directly (Bearer token, no cookies); the pull goes through its own backend.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openApp, registry, seedProjects, BACKEND_PROGRAM } from './app-helpers.mjs';
import { desktopOrigin, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const loopbackServer = (yaml) => {
  const host = '  host: "127.0.0.1"\n';
  return /^server:[ \t]*\n/m.test(yaml) ? yaml.replace(/^server:[ \t]*\n/m, (m) => m + host) : `${yaml}\nserver:\n${host}`;
};

async function call(method, url, body, token) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = text;
  try {
    json = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status: res.status, body: json };
}

/** A self-hosted backend with an administrator, a team repository and a pairing token. */
async function pairedServer(origin) {
  const server = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'self-host', APP_PUBLIC_URL: origin }, config: loopbackServer });
  const signup = await call('POST', `${server.url}/auth/signup`, { email: 'ada@example.com', password: 'correct horse battery', name: 'Ada' });
  assert.equal(signup.status, 200, JSON.stringify(signup.body));
  const login = await call('POST', `${server.url}/auth/login`, { email: 'ada@example.com', password: 'correct horse battery' });
  const admin = login.body.access_token;
  assert.ok(admin, JSON.stringify(login.body));
  const root = join(server.home, 'home');
  const repo = await call('POST', `${server.url}/api/team/setup-repo`, { repo_name: 'shop', project_slug: 'shop', git_root: join(root, 'git'), deploy_root: join(root, 'projects') }, admin);
  assert.equal(repo.body.status, 'ok', JSON.stringify(repo.body));
  const token = await call('POST', `${server.url}/api/team/generate-token`, { name: 'laptop', expires_days: 30 }, admin);
  assert.ok(token.body.token, JSON.stringify(token.body));
  return { server, admin, token: token.body.token, tokenId: token.body.id ?? token.body.token_id, workingCopy: repo.body.server_project_folder };
}

describe('the team server card', { skip }, () => {
  test('https rule, verify, the server-head check and its conflict dialog, a declined pull, revoked token', async () => {
    const origin = await desktopOrigin();
    const paired = await pairedServer(origin);
    const local = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: origin } });
    try {
      const folder = join(local.home, 'home', 'shop');
      mkdirSync(folder, { recursive: true });
      execFileSync('git', ['init', '-q', '-b', 'main', folder]);
      writeFileSync(join(folder, 'a.txt'), 'mine\n');
      await seedProjects(local, [
        { id: 'p-shop', slug: 'shop', name: 'Shop', domain: 'shop.example.com', port: 8040, projectFolder: folder, deployConfig: { gitSourceServerFolder: paired.workingCopy, lastKnownServerCommit: '0000000000000000000000000000000000000000' } },
      ]);
      const app = await openApp(browser, local, '/projects/shop/deploy');
      try {
        const { page } = app;
        const card = page.getByTestId('team-server');
        const toPaired = () => app.requests.filter((r) => r.url.startsWith(paired.server.url));
        const url = card.getByLabel('Server Tessaryn URL');
        await card.getByLabel('Pairing token').fill(paired.token);

        await url.fill('http://team.example.test:8080');
        await card.getByRole('button', { name: 'Connect & verify' }).click();
        assert.equal(await card.getByTestId('team-verify').textContent(), '✗ Team server URL must use https (http only for 127.0.0.1 or localhost).');
        assert.equal(app.requests.filter((r) => r.url.includes('team.example.test')).length, 0, 'nothing sent');

        await url.fill(`${paired.server.url}/`);
        await card.getByRole('button', { name: 'Connect & verify' }).click();
        await until(async () => /^✓ Connected to ".*" \(v[0-9][^,]*, self-host\)$/.test((await card.getByTestId('team-verify').textContent().catch(() => '')) ?? ''), { timeout: 15000 });

        // Another member pushed to the server since this instance last saw it: the conflict dialog.
        writeFileSync(join(paired.workingCopy, 'b.txt'), 'theirs\n');
        const asBo = ['-C', paired.workingCopy, '-c', 'user.name=Bo', '-c', 'user.email=bo@example.com'];
        execFileSync('git', [...asBo, 'checkout', '-q', '-B', 'main']);
        execFileSync('git', [...asBo, 'add', 'b.txt']);
        execFileSync('git', [...asBo, 'commit', '-q', '-m', 'Theirs']);
        execFileSync('git', [...asBo, 'push', '-q', 'origin', 'HEAD:main']);
        await card.getByRole('button', { name: 'Push to server' }).click();
        const conflict = page.getByTestId('team-conflict');
        await conflict.waitFor({ timeout: 15000 }).catch(async (e) => {
          throw new Error(`${e.message}: ${await card.textContent()} ${JSON.stringify(toPaired().map((r) => r.url))}`);
        });
        assert.match(await conflict.textContent(), /[0-9a-f]{7} · "Theirs"/);
        await screenshot(page, 'deploy-team-conflict');
        await conflict.getByRole('button', { name: 'Push anyway' }).click();
        const message = page.getByTestId('team-message-dialog');
        await message.getByText('This push will overwrite server changes.').waitFor();
        await message.getByRole('button', { name: 'Cancel' }).click();

        // Declining the pull sends nothing.
        page.removeAllListeners('dialog');
        const pulls = () => app.requests.filter((r) => r.url.endsWith('/api/deploy/source/pull-from-server')).length;
        page.once('dialog', (d) => void d.dismiss());
        await card.getByRole('button', { name: 'Pull from server' }).click();
        await until(async () => (await card.getByRole('button', { name: 'Pull from server' }).isEnabled()) && !page.listenerCount('dialog'));
        assert.equal(pulls(), 0, 'a declined pull sends nothing');

        // "Push anyway" with a message: the local files become a commit of the server's working copy and
        // its repository; the card names it, shows the server's log and keeps it as the head it knows.
        const git = (...args) => execFileSync('git', ['-C', paired.workingCopy, ...args], { encoding: 'utf8' }).trim();
        await card.getByRole('button', { name: 'Push to server' }).click();
        await conflict.getByRole('button', { name: 'Push anyway' }).click();
        await message.getByLabel('Commit message (optional)').fill('From the laptop');
        await message.getByRole('button', { name: 'Push', exact: true }).click();
        const pushed = card.getByTestId('team-message');
        await until(async () => /^Pushed @ [0-9a-f]{7,40} to /.test((await pushed.textContent().catch(() => '')) ?? ''), { timeout: 30000 }).catch(async (e) => {
          throw new Error(`${e.message}: ${await card.textContent()}`);
        });
        const serverHead = git('rev-parse', 'HEAD');
        const [, shortId, to] = /^Pushed @ ([0-9a-f]+) to (.+)$/.exec(await pushed.textContent());
        assert.ok(serverHead.startsWith(shortId), `${shortId} names ${serverHead}`);
        assert.equal(to, `${paired.server.url}/`);
        assert.equal(git('log', '-1', '--format=%s'), 'From the laptop');
        assert.equal(git('show', 'HEAD:a.txt'), 'mine');
        const bare = git('remote', 'get-url', 'origin');
        assert.equal(execFileSync('git', ['--git-dir', bare, 'rev-parse', 'main'], { encoding: 'utf8' }).trim(), serverHead, 'the server repository holds the pushed commit');
        await card.getByTestId('team-log').getByText('From the laptop').waitFor();
        // The push answers the short id; the card keeps the full one it reads back.
        await until(async () => (await registry(local)).find((p) => p.id === 'p-shop')?.deployConfig?.lastKnownServerCommit === serverHead, { message: 'the pushed head saved with the project' });

        // The server has not moved since: the next push goes straight to the message, no conflict dialog.
        await card.getByRole('button', { name: 'Push to server' }).click();
        await message.waitFor();
        assert.equal(await conflict.count(), 0, 'no conflict dialog when the server head is the known one');
        await message.getByRole('button', { name: 'Cancel' }).click();

        // Another member pushes; an accepted pull replaces the local folder through this instance's own
        // backend and keeps a backup beside it.
        execFileSync('git', [...asBo, 'pull', '-q', 'origin', 'main']);
        writeFileSync(join(paired.workingCopy, 'c.txt'), 'from Bo\n');
        execFileSync('git', [...asBo, 'add', 'c.txt']);
        execFileSync('git', [...asBo, 'commit', '-q', '-m', 'Bo adds c']);
        execFileSync('git', [...asBo, 'push', '-q', 'origin', 'HEAD:main']);
        const boHead = git('rev-parse', 'HEAD');
        writeFileSync(join(folder, 'local-only.txt'), 'draft\n');
        page.once('dialog', (d) => void d.accept());
        await card.getByRole('button', { name: 'Pull from server' }).click();
        await until(async () => /^Pulled latest from server into /.test((await pushed.textContent().catch(() => '')) ?? ''), { timeout: 30000 }).catch(async (e) => {
          throw new Error(`${e.message}: ${await card.textContent()}`);
        });
        assert.equal(pulls(), 1);
        assert.equal(readFileSync(join(folder, 'c.txt'), 'utf8'), 'from Bo\n');
        assert.equal(readFileSync(join(folder, 'a.txt'), 'utf8'), 'mine\n');
        const backups = readdirSync(dirname(folder)).filter((n) => /^\.tessaryn-backup-shop-\d{8}T\d{6}Z\.tgz$/.test(n));
        assert.equal(backups.length, 1, readdirSync(dirname(folder)).join(', '));
        assert.equal(await pushed.textContent(), `Pulled latest from server into ${folder} (backup: ${join(dirname(folder), backups[0])})`);
        assert.match(execFileSync('tar', ['-tzf', join(dirname(folder), backups[0])], { encoding: 'utf8' }), /local-only\.txt/, 'the backup holds the local folder as it was');
        await card.getByTestId('team-log').getByText('Bo adds c').waitFor();
        await until(async () => (await registry(local)).find((p) => p.id === 'p-shop')?.deployConfig?.lastKnownServerCommit === boHead, { message: 'the pulled head saved with the project' });
        await screenshot(page, 'deploy-team-card');
        for (const r of toPaired()) assert.equal(r.headers?.cookie, undefined, `no cookie to ${r.url}`);

        const stored = JSON.stringify(await page.evaluate(() => ({ ...window.localStorage, ...window.sessionStorage })));
        assert.ok(!stored.includes(paired.token), 'the token is not in browser storage');

        // A revoked token.
        const revoked = await call('DELETE', `${paired.server.url}/api/team/token/${paired.tokenId}`, undefined, paired.admin);
        assert.equal(revoked.status, 200, JSON.stringify(revoked.body));
        await card.getByRole('button', { name: 'Connect & verify' }).click();
        // (This backend refuses a revoked token with 401, not 403.)
        await until(async () => /^✗ Team info failed: 40[13]$/.test(await card.getByTestId('team-verify').textContent()), { timeout: 15000 }).catch(async (e) => {
          throw new Error(`${e.message}: ${await card.getByTestId('team-verify').textContent()}`);
        });
        assert.ok(existsSync(folder));
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    } finally {
      await local.close();
      await paired.server.close();
    }
  });
});

describe('pairing routes called by a page of another origin', { skip }, () => {
  test('the pairing token alone admits the page; credentials and other routes stay refused', async () => {
    // The server names another address as its page, so this page's origin is a foreign one there.
    const paired = await pairedServer('https://elsewhere.example');
    try {
      const member = join(paired.server.home, 'member');
      mkdirSync(join(member, 'src'), { recursive: true });
      writeFileSync(join(member, 'src', 'main.ts'), 'from another origin\n');
      const archive = execFileSync('tar', ['-czf', '-', '-C', member, '.']).toString('base64');
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${await desktopOrigin()}/`);
      const seen = await page.evaluate(
        async ({ url, token, admin, folder, archive }) => {
          const auth = { Authorization: `Bearer ${token}` };
          const info = await fetch(`${url}/api/team/info`, { headers: auth, credentials: 'omit' });
          const out = { info: info.status, name: (await info.json()).token_name };
          const blocked = async (request) => {
            try {
              await request();
              return 'read';
            } catch {
              return 'blocked';
            }
          };
          out.withCredentials = await blocked(() => fetch(`${url}/api/team/info`, { headers: auth, credentials: 'include' }));
          out.otherRoute = await blocked(() => fetch(`${url}/api/team/tokens`, { headers: { Authorization: `Bearer ${admin}` } }));
          const signedIn = await fetch(`${url}/api/team/info`, { headers: { Authorization: `Bearer ${admin}` }, credentials: 'omit' });
          out.signedIn = signedIn.status;
          const bytes = Uint8Array.from(atob(archive), (c) => c.charCodeAt(0));
          const form = new FormData();
          form.append('project_folder', folder);
          form.append('branch', 'main');
          form.append('archive', new Blob([bytes], { type: 'application/gzip' }), 'snapshot.tgz');
          const pushed = await fetch(`${url}/api/deploy/source/receive-and-commit`, { method: 'POST', body: form, headers: auth, credentials: 'omit' });
          out.push = pushed.status;
          out.pushBody = await pushed.json();
          return out;
        },
        { url: paired.server.url, token: paired.token, admin: paired.admin, folder: paired.workingCopy, archive },
      );
      assert.equal(seen.info, 200);
      assert.equal(seen.name, 'pairing-token');
      assert.equal(seen.withCredentials, 'blocked', 'no answer is readable with credentials');
      assert.equal(seen.otherRoute, 'blocked', 'routes that take no pairing token refuse the origin');
      assert.equal(seen.signedIn, 403, 'a sign-in is no credential from another origin');
      assert.equal(seen.push, 200, JSON.stringify(seen.pushBody));
      assert.equal(seen.pushBody.message, 'Changes received, committed, and pushed to bare repo');
      const shown = execFileSync('git', ['-C', paired.workingCopy, 'show', 'HEAD:src/main.ts']).toString();
      assert.equal(shown, 'from another origin\n');
      await context.close();
    } finally {
      await paired.server.close();
    }
  });
});

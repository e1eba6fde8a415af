// The Deploy tab's Git status panel against the real backend and real git: a working copy cloned
// from a local bare repository, a second clone that moves origin on, pull (and the stash offer
// when local changes block it), commit and push, the last-deploy row, and the 20 s auto-pull.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openApp, seedHistory, seedProjects, startRegistryBackend, BACKEND_PROGRAM } from './app-helpers.mjs';
import { launchBrowser, screenshot, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, GIT_TERMINAL_PROMPT: '0' } }).trim();

/** A bare origin, the project's working copy and a second clone ("seed") that moves origin on. */
function repositories(root) {
  mkdirSync(root, { recursive: true });
  const origin = join(root, 'origin.git');
  const app = join(root, 'app');
  const seed = join(root, 'seed');
  execFileSync('git', ['init', '--bare', '-b', 'main', origin]);
  execFileSync('git', ['clone', '-q', origin, seed]);
  for (const dir of [seed]) {
    git(dir, 'config', 'user.email', 'seed@example.com');
    git(dir, 'config', 'user.name', 'Seed');
    git(dir, 'checkout', '-q', '-b', 'main');
  }
  writeFileSync(join(seed, 'a.txt'), 'one\n');
  git(seed, 'add', '.');
  git(seed, 'commit', '-q', '-m', 'First');
  git(seed, 'push', '-q', 'origin', 'main');
  execFileSync('git', ['clone', '-q', origin, app]);
  git(app, 'config', 'user.email', 'app@example.com');
  git(app, 'config', 'user.name', 'App');
  const commitIn = (dir, file, body, message) => {
    writeFileSync(join(dir, file), body);
    git(dir, 'add', '-f', '--', file);
    git(dir, 'commit', '-q', '-m', message);
  };
  const seedPush = (file, body, message) => {
    git(seed, 'pull', '-q', '--ff-only', 'origin', 'main');
    commitIn(seed, file, body, message);
    git(seed, 'push', '-q', 'origin', 'main');
  };
  // The backend writes its agent files (.mcp.json, APP_BOOTSTRAP.md, ...) into a registered project's
  // folder, some of them later: they are not the user's changes, so the working copy ignores every
  // untracked name but the one the tests make.
  const ignoreAgentFiles = () => writeFileSync(join(app, '.git', 'info', 'exclude'), '/*\n!/untracked.txt\n');
  return { origin, app, seed, commitIn, seedPush, ignoreAgentFiles };
}

const project = (folder, config = {}) => ({
  id: 'p-git', slug: 'gitty', name: 'Gitty', domain: 'gitty.example.com', port: 8040, projectFolder: folder, sourceMode: 'git_source',
  deployConfig: { gitSourceReady: true, requireCleanTree: true, ...config },
});

const panel = (page) => page.getByTestId('git-status-panel');
const gitPaths = (app) => app.requests.filter((r) => r.url.includes('/api/git/')).map((r) => new URL(r.url).pathname);

describe('the Git status panel with real git', { skip }, () => {
  test('push pending commits, a push with nothing ahead, behind with tracked changes, a blocked pull and its stash', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    try {
      const repo = repositories(join(backend.home, 'home', 'work'));
      repo.commitIn(repo.app, 'b.txt', 'b\n', 'Local one');
      repo.commitIn(repo.app, 'c.txt', 'c\n', 'Local two');
      await seedProjects(backend, [project(repo.app)]);
      repo.ignoreAgentFiles();
      const app = await openApp(browser, backend, '/projects/gitty/deploy');
      try {
        const { page } = app;
        await page.getByTestId('git-ahead').waitFor();
        assert.equal(
          await page.getByTestId('git-ahead').textContent(),
          '2 already-committed local changes are not pushed to origin/main yet — push before deploying from the shared repo.',
        );
        await screenshot(page, 'deploy-git-panel-ahead');
        const push = panel(page).getByRole('button', { name: 'Push pending commit' });
        await push.click();
        await page.getByTestId('git-source-line').waitFor();
        await until(async () => /Message: "Pushed existing local commit\(s\)"/.test(await page.getByTestId('git-source-line').textContent()));
        assert.match(await page.getByTestId('git-source-line').textContent(), /^Status: Successful\nCommit ID: [0-9a-f]{7}\n/);
        assert.equal(git(repo.origin, 'rev-parse', 'main'), git(repo.app, 'rev-parse', 'HEAD'), 'the bare repository holds both commits');
        // (The backend commits its collaboration .gitignore on the way.)
        const pushed = git(repo.origin, 'log', '--format=%s', 'main').split('\n');
        assert.ok(pushed.includes('Local one') && pushed.includes('Local two'), pushed.join(', '));

        // Two more local commits, then pushed from outside: the fresh status finds nothing ahead.
        repo.commitIn(repo.app, 'd.txt', 'd\n', 'Local three');
        await page.reload();
        await page.getByTestId('git-ahead').waitFor({ timeout: 60000 });
        git(repo.app, 'push', '-q', 'origin', 'main');
        const before = gitPaths(app).length;
        await panel(page).getByRole('button', { name: 'Push pending commit' }).click();
        await until(async () => gitPaths(app).slice(before).includes('/api/git/status'), { message: 'the status check' });
        await page.getByTestId('git-ahead').waitFor({ state: 'detached' });
        assert.ok(!gitPaths(app).slice(before).includes('/api/git/commit-push'), 'no commit request');

        // One behind origin with a tracked change in the folder.
        repo.seedPush('a.txt', 'two\n', 'Seed moves a');
        writeFileSync(join(repo.app, 'b.txt'), 'changed\n');
        await page.reload();
        await page.getByTestId('git-behind').waitFor({ timeout: 60000 });
        assert.equal(
          await page.getByTestId('git-behind').textContent(),
          '1 commit behind origin/main — pull before deploying or pushing. Also has uncommitted tracked changes that will need resolving after pull.',
        );
        assert.equal(await page.getByTestId('git-uncommitted').count(), 0, 'no "Uncommitted changes" card while behind');
        git(repo.app, 'checkout', '--', 'b.txt');

        // The change in a.txt blocks the pull; the stash offer pulls and keeps it.
        writeFileSync(join(repo.app, 'a.txt'), 'mine\n');
        await panel(page).getByRole('button', { name: 'Pull', exact: true }).click();
        const blocked = page.getByTestId('pull-blocked');
        await blocked.waitFor();
        assert.match(await blocked.textContent(), /Pull blocked — 1 local file changed and not committed:• a\.txt/);
        await screenshot(page, 'deploy-git-pull-blocked');
        await blocked.getByRole('button', { name: 'Stash local changes & Pull anyway' }).click();
        await until(async () => /^Pull complete\./.test((await page.getByTestId('git-source-line').textContent().catch(() => '')) ?? ''), { timeout: 60000 });
        assert.match(git(repo.app, 'stash', 'list'), /stash@\{0\}/);
        assert.equal(git(repo.app, 'log', '-1', '--format=%s'), 'Seed moves a');
        assert.equal(await blocked.count(), 0);

        await panel(page).getByRole('button', { name: 'Pull', exact: true }).click();
        await until(async () => /^Already up to date — no changes pulled\./.test((await page.getByTestId('git-source-line').textContent()) ?? ''), { timeout: 60000 });
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
    }
  });

  test('the last deploy row reads its age from UTC in a UTC+5:30 browser', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    try {
      const repo = repositories(join(backend.home, 'home', 'work'));
      const head = git(repo.app, 'rev-parse', 'HEAD');
      const finished = new Date(Date.now() - 90 * 60 * 1000).toISOString().replace(/\.\d+Z$/, '');
      seedHistory(backend, [
        { job_id: 'j1', status: 'completed', app_project_id: 'p-git', namespace: 'Gitty', host: '203.0.113.10', finished_at: finished, commit_hash: head, commit_message: 'First' },
      ]);
      await seedProjects(backend, [project(repo.app)]);
      repo.ignoreAgentFiles();
      const app = await openApp(browser, backend, '/projects/gitty/deploy', { timezoneId: 'Asia/Kolkata' });
      try {
        const row = app.page.getByTestId('git-row-lastdep');
        await row.waitFor({ timeout: 60000 });
        await until(async () => /· 1h ago/.test(await row.textContent()), { message: 'the age of the last deploy' });
        assert.equal(await row.textContent(), `last dep.${head.slice(0, 7)} · First · 1h ago`);
        // The sync state follows in an answer of its own.
        const local = app.page.getByTestId('git-row-local');
        await until(async () => (await local.textContent()) === `local${head.slice(0, 7)} · in sync`, {
          message: 'the local row in sync',
        });
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
    }
  });

  test('auto-pull brings a pushed commit in, and skips a folder with uncommitted changes', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    try {
      const repo = repositories(join(backend.home, 'home', 'work'));
      await seedProjects(backend, [project(repo.app, { autoLocalSync: true })]);
      repo.ignoreAgentFiles();
      const app = await openApp(browser, backend, '/projects/gitty/deploy');
      try {
        const { page } = app;
        await page.getByTestId('git-row-local').waitFor({ timeout: 60000 });
        assert.equal(await panel(page).getByLabel('Auto-pull (~20s)').isChecked(), true);
        repo.seedPush('e.txt', 'e\n', 'Seed adds e');
        // Within a poll or two: the bound only ends a hung test (a busy machine can hold one pull back).
        await until(() => git(repo.app, 'log', '-1', '--format=%s') === 'Seed adds e', { timeout: 90000, interval: 250, message: 'the auto-pull' }).catch(async (e) => {
          console.log(JSON.stringify(gitPaths(app)), await page.getByTestId('git-status-panel').textContent(), git(repo.app, 'status', '--porcelain'));
          throw e;
        });
        await until(async () => /^Auto-pull checked @ [0-9a-f]{7}/.test((await page.getByTestId('git-source-line').textContent().catch(() => '')) ?? ''));

        writeFileSync(join(repo.app, 'untracked.txt'), 'x\n');
        repo.seedPush('f.txt', 'f\n', 'Seed adds f');
        await page.getByTestId('git-source-error').waitFor({ timeout: 90000 });
        assert.equal(await page.getByTestId('git-source-error').textContent(), 'Auto-pull skipped because this folder has uncommitted changes.');
        assert.equal(git(repo.app, 'log', '-1', '--format=%s'), 'Seed adds e', 'nothing was pulled');
        await screenshot(page, 'deploy-git-auto-pull-skipped');

        // Switching the auto-pull off saves the project at once.
        await panel(page).getByLabel('Auto-pull (~20s)').uncheck();
        await until(() => app.syncs.some((s) => s.body.projects?.some((p) => p.id === 'p-git' && p.deployConfig?.autoLocalSync === false)), { message: 'the saved switch' });
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
    }
  });
});

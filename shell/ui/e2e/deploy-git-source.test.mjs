// The server Git source of the Deploy tab on the SSH target host (tests/target_host), as a user runs it:
// the Git setup wizard from either copy, the clone card, and the manual sync of the server working copy,
// checked on the page and with git on both machines.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { httpJson, launchBrowser, screenshotsDarkAndLight, until } from './harness.mjs';
import { backendWithTarget as backendWithTargetOf, openApp, registry, seedProjects } from './app-helpers.mjs';
import { runFileInTarget, targetFromEnv } from './target-host.mjs';

const THIS_FILE = fileURLToPath(import.meta.url);
const target = targetFromEnv();
// SSH, git and the backend's own steps under a loaded machine: a bound for each step's answer.
const STEP_MS = 120000;

const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, GIT_TERMINAL_PROMPT: '0' } }).trim();

if (!target) {
  describe('the server Git source of the Deploy tab', () => {
    test('on the SSH target host (tests/target_host)', (t) => runFileInTarget(t, THIS_FILE));
  });
} else {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  /** git on the target as root, over any owner's repository. */
  const onTarget = (args) => {
    const r = target.exec(`git -c safe.directory='*' ${args}`);
    assert.equal(r.status, 0, `git ${args} on the target: ${r.out}`);
    return r.out.trim();
  };
  const serverHead = (repo) => onTarget(`--git-dir=/srv/git/${repo}.git rev-parse refs/heads/main`);
  const workingCopyHead = (slug) => onTarget(`-C /opt/projects/${slug} rev-parse HEAD`);
  const shellWord = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  const asOwnerOf = (path, script) => {
    const r = target.exec(`runuser -u "$(stat -c %U ${path})" -- /bin/bash -c ${shellWord(`export HOME=$(mktemp -d); ${script}`)}`);
    assert.equal(r.status, 0, `on the target as the owner of ${path}: ${r.out}`);
    return r.out.trim();
  };
  /** The Git root and deploy root given to the SSH user, as the administrator of a server without root logins does. */
  const giveServerRootsToUser = () => {
    const r = target.exec(`mkdir -p /srv/git /opt/projects && chown ${target.users.sudo.name}: /srv/git /opt/projects`);
    assert.equal(r.status, 0, r.out);
  };
  /** Waits for the success line matching `success` or an error line in `scope`; gives which and its text. */
  async function outcome(scope, success, timeout, linesId = 'server-source-lines') {
    const ok = scope.getByTestId(linesId).getByText(success);
    const failed = scope.getByRole('alert');
    // Read at once: a card may leave the page right after its success line (the clone card does).
    const read = async (l) => ((await l.count()) > 0 ? l.first().textContent({ timeout: 1000 }).catch(() => null) : null);
    let result = null;
    await until(
      async () => {
        const error = await read(failed);
        if (error !== null) result = { ok: false, text: error };
        else {
          const line = await read(ok);
          if (line !== null) result = { ok: true, text: line };
        }
        return result !== null;
      },
      { timeout, message: `an outcome in ${scope}` },
    );
    return result;
  }
  const IDENTITY = "-c user.name=Server -c user.email=server@example.test -c safe.directory='*'";

  /** The server repository of `slug` made through the backend, holding one commit made on the server; its id. */
  async function serverRepoWithCommit(backend, slug) {
    const boot = await httpJson('POST', `${backend.url}/api/deploy/source/bootstrap-git`, {
      host: target.host, port: target.port, username: target.users.sudo.name, connection_id: 't1', repo_name: slug, project_slug: slug,
    });
    assert.equal(boot.body.status, 'ok', JSON.stringify(boot.body));
    const bare = `/srv/git/${slug}.git`;
    asOwnerOf(
      bare,
      `set -e; w=$(mktemp -d); git ${IDENTITY} clone -q ${bare} "$w/c"; cd "$w/c"; git checkout -q -b main; echo 'made on the server' > server.txt; ` +
        `git add server.txt; git ${IDENTITY} commit -q -m 'Server commit'; git ${IDENTITY} push -q origin main; rm -rf "$w"`,
    );
    return serverHead(slug);
  }

  const shots = screenshotsDarkAndLight;

  const project = (slug, folder, extra = {}) => ({
    id: `p-${slug}`, slug, name: slug[0].toUpperCase() + slug.slice(1), domain: `${slug}.test`, port: 8040, serverId: 't1', projectFolder: folder, ...extra,
  });
  const workRoot = (backend) => join(backend.home, 'home', 'work');

  describe('the server Git source on the SSH target host', () => {
    test('"Local folder is latest" makes the folder the server repository; a manual sync follows a new commit and refuses a diverged copy', async (t) => {
      const backend = await backendWithTargetOf(t, target);
      if (!backend) return;
      try {
        const folder = join(workRoot(backend), 'shop');
        mkdirSync(join(folder, 'src'), { recursive: true });
        writeFileSync(join(folder, 'src', 'app.py'), 'print("shop")\n');
        await seedProjects(backend, [project('shop', folder)]);
        const app = await openApp(browser, backend, '/projects/shop/deploy');
        try {
          const { page } = app;
          const answers = [];
          page.on('response', async (r) => {
            const path = new URL(r.url()).pathname;
            if (/^\/api\/(git\/(init-local|setup-remote)|deploy\/source\/(bootstrap|sync)-git)$/.test(path)) answers.push([path, await r.text().catch(() => '')]);
          });
          await page.getByRole('tab', { name: 'Advanced' }).click();
          const wizard = page.getByTestId('git-wizard');
          await wizard.waitFor();
          await until(async () => /The repository is not initialized yet/.test(await wizard.textContent()), { message: 'the wizard names the missing repository' });
          await shots(page, 'git-wizard-start');
          const local = wizard.getByRole('button', { name: 'Local folder is latest' });

          // The SSH user may use sudo: the server's Git root and deploy root are made through it, with no
          // preparation by hand.
          assert.equal(target.exec('test ! -e /srv/git').status, 0, 'a server without the Git root');
          await local.click();
          const done = await outcome(wizard, /^Git Source ready\./, 4 * STEP_MS);
          assert.equal(done.ok, true, `${done.text}; answers: ${JSON.stringify(answers)}`);
          const lines = wizard.getByTestId('server-source-lines');
          assert.equal(
            await lines.textContent(),
            'Git Source ready. Local folder is initialized on main and connected to the server; server copy synced at /opt/projects/shop. Turn on Auto-pull only after the repository is fully initialized.',
          );
          assert.equal(await wizard.getByRole('alert').count(), 0, 'no error beside the success');

          // On both machines: the folder's commit is the server repository's head and its working copy's.
          const head = git(folder, 'rev-parse', 'HEAD');
          assert.equal(git(folder, 'rev-parse', '--abbrev-ref', 'HEAD'), 'main');
          assert.equal(git(folder, 'ls-files', 'src/app.py'), 'src/app.py', 'the folder is committed');
          assert.equal(serverHead('shop'), head);
          assert.equal(workingCopyHead('shop'), head);
          assert.equal(target.exec('stat -c %U:%G /srv/git/shop.git').out.trim(), 'git:git', 'the repository is the git user\'s, shared with the SSH user');
          const [record] = await registry(backend);
          assert.equal(record.sourceMode, 'git_source');
          assert.equal(record.projectFolder, folder);
          assert.equal(record.deployConfig.gitSourceReady, true);
          assert.equal(record.deployConfig.gitSourceRepoName, 'shop');
          assert.equal(record.deployConfig.gitSourceBareRepoPath, '/srv/git/shop.git');
          assert.equal(record.deployConfig.gitSourceServerFolder, '/opt/projects/shop');
          assert.equal(record.deployConfig.gitSourceCloneUrl, `git@${target.host}:/srv/git/shop.git`);
          assert.notEqual(record.deployConfig.autoLocalSync, true, 'auto-pull stays off');
          await until(async () => /Repository is ready\. You can now use Pull, Commit & push, or enable Auto-pull\./.test(await wizard.textContent()), {
            message: 'the wizard reads the saved project as ready',
          });
          await until(async () => /Git mode/.test(await wizard.textContent()), { message: 'the "Git mode" badge' });
          await shots(page, 'git-wizard-local-done');

          // A new local commit, pushed from the status panel, then the manual sync of the server copy. The
          // user's own identity (the backend's home has no global Git configuration).
          git(folder, 'config', 'user.name', 'Local User');
          git(folder, 'config', 'user.email', 'local@example.test');
          const commitAndPush = async (file, body, message) => {
            await page.getByRole('tab', { name: 'Deploy' }).click();
            writeFileSync(join(folder, file), body);
            const panel = page.getByTestId('git-status-panel');
            await panel.getByLabel('Commit message').fill(message);
            await panel.getByRole('button', { name: 'Commit & push' }).click();
            try {
              await until(() => git(folder, 'log', '-1', '--format=%s') === message, { timeout: STEP_MS, message: `the commit "${message}"` });
            } catch (error) {
              await shots(page, 'git-source-commit-failed');
              throw new Error(`${error.message}; the panel reads: ${await panel.textContent()}`);
            }
            const pushed = git(folder, 'rev-parse', 'HEAD');
            await until(() => serverHead('shop') === pushed, { timeout: STEP_MS, message: `"${message}" reaches the server repository` });
            return pushed;
          };
          const second = await commitAndPush('src/app.py', 'print("shop two")\n', 'Second change');
          assert.equal(workingCopyHead('shop'), head, 'the push alone leaves the server copy behind');

          await page.getByRole('tab', { name: 'Advanced' }).click();
          const section = page.getByTestId('bootstrap-section');
          await section.getByRole('button', { name: 'Sync server copy (manual)' }).click();
          const synced = await outcome(section, /^Synced main/, STEP_MS);
          assert.equal(synced.ok, true, synced.text);
          assert.equal(synced.text, `Synced main @ ${second.slice(0, 7)}`);
          assert.equal(workingCopyHead('shop'), second);
          await shots(page, 'git-source-synced');

          // The server copy gets a commit of its own: the next sync cannot fast-forward and says why.
          asOwnerOf('/opt/projects/shop/.git', `cd /opt/projects/shop && echo hotfix > hotfix.txt && git add hotfix.txt && git ${IDENTITY} commit -q -m 'Hotfix on the server'`);
          const diverged = workingCopyHead('shop');
          // The third commit is pushed from outside the page (as from a terminal): the page still shows its last sync.
          writeFileSync(join(folder, 'src', 'app.py'), 'print("shop three")\n');
          const pushed = await httpJson('POST', `${backend.url}/api/git/commit-push`, { folder, message: 'Third change', connection_id: 't1' });
          assert.equal(pushed.body.status, 'ok', JSON.stringify(pushed.body));
          const third = git(folder, 'rev-parse', 'HEAD');
          assert.equal(serverHead('shop'), third);
          await section.getByRole('button', { name: 'Sync server copy (manual)' }).click();
          const divergedSync = await outcome(section, /^Synced main/, STEP_MS);
          assert.equal(divergedSync.ok, false, `refused, not ${divergedSync.text}`);
          assert.match(divergedSync.text, /fast-forward/i, "the backend's own text");
          assert.equal(await section.getByText(/^Synced main/).count(), 0, 'the last sync\'s line does not stand beside the failure');
          assert.equal(workingCopyHead('shop'), diverged, 'the server copy keeps its own commit');
          assert.notEqual(diverged, third);
          await shots(page, 'git-source-sync-diverged');
          assert.deepEqual(app.errors, []);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    test('"Server repo is latest" clones a commit made on the server into an empty folder and saves the project as Git source', async (t) => {
      const backend = await backendWithTargetOf(t, target);
      if (!backend) return;
      try {
        giveServerRootsToUser();
        const commit = await serverRepoWithCommit(backend, 'books');
        // A folder the clone makes: the backend writes its agent files into a registered project's existing folder.
        const folder = join(workRoot(backend), 'books');
        mkdirSync(workRoot(backend), { recursive: true });
        await seedProjects(backend, [project('books', folder)]);
        const app = await openApp(browser, backend, '/projects/books/deploy');
        try {
          const { page } = app;
          await page.getByRole('tab', { name: 'Advanced' }).click();
          const wizard = page.getByTestId('git-wizard');
          await wizard.getByRole('button', { name: 'Server repo is latest' }).click();
          const cloned = await outcome(wizard, 'Successfully cloned repository from server!', 2 * STEP_MS);
          assert.equal(cloned.ok, true, cloned.text);
          assert.equal(git(folder, 'rev-parse', 'HEAD'), commit);
          assert.equal(git(folder, 'show', 'HEAD:server.txt'), 'made on the server');
          await until(async () => (await registry(backend))[0].deployConfig?.gitSourceReady === true, { message: 'the project is saved as ready' });
          const [record] = await registry(backend);
          assert.equal(record.sourceMode, 'git_source');
          assert.equal(record.projectFolder, folder);
          await until(async () => /Repository is ready\./.test(await wizard.textContent()), { message: 'the wizard reads the saved project as ready' });
          await shots(page, 'git-wizard-server-done');
          assert.deepEqual(app.errors, []);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });

    test('"Clone Project from Server" fills a fresh folder', async (t) => {
      const backend = await backendWithTargetOf(t, target);
      if (!backend) return;
      try {
        giveServerRootsToUser();
        const commit = await serverRepoWithCommit(backend, 'notes');
        const folder = join(workRoot(backend), 'notes');
        mkdirSync(workRoot(backend), { recursive: true });
        await seedProjects(backend, [project('notes', folder, { sourceMode: 'git_source' })]);
        const app = await openApp(browser, backend, '/projects/notes/deploy');
        try {
          const { page } = app;
          const card = page.getByTestId('clone-card');
          await card.waitFor({ timeout: STEP_MS });
          await card.scrollIntoViewIfNeeded();
          await shots(page, 'git-clone-card');
          const cloneButton = card.getByRole('button', { name: 'Clone Project from Server' });
          await cloneButton.click();
          // The card leaves as soon as the folder is a repository: its lines are read in the status panel.
          const cloned = await outcome(page.getByTestId('git-status-panel'), 'Successfully cloned repository from server!', 2 * STEP_MS, 'git-source-lines');
          assert.equal(cloned.ok, true, cloned.text);
          assert.equal(git(folder, 'rev-parse', 'HEAD'), commit);
          // The Git information now reports a repository: the card goes.
          await card.waitFor({ state: 'detached', timeout: STEP_MS });
          await shots(page, 'git-clone-done');
          assert.deepEqual(app.errors, []);
        } finally {
          await app.close();
        }
      } finally {
        await backend.close();
      }
    });
  });
}

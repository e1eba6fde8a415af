// The Firebase panel of the Deploy tab against the real backend: without the Firebase tool, and with a
// stand-in `firebase` first on the backend's PATH that streams its deploy output line by line.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openApp, seedProjects, BACKEND_PROGRAM } from './app-helpers.mjs';
import { desktopOrigin, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Records its arguments; projects:list answers as <ctl>/projects says; deploy prints <ctl>/lines, a
// line "WAIT name" waiting until <ctl>/name exists.
const STAND_IN = `#!/bin/bash
ctl="$(dirname "$0")/ctl"
printf '%s\\n' "$@" > "$ctl/argv"
case "$1" in
  --version) echo "13.29.1"; exit 0 ;;
  projects:list) [ "$(cat "$ctl/projects")" = ok ] && { echo '[]'; exit 0; }; echo "Error: Failed to authenticate, have you run firebase login?" >&2; exit 1 ;;
  deploy)
    while IFS= read -r line; do
      case "$line" in
        "WAIT "*) while [ ! -e "$ctl/\${line#WAIT }" ]; do sleep 0.05; done ;;
        *) printf '%s\\n' "$line" ;;
      esac
    done < "$ctl/lines"
    exit 0 ;;
esac
exit 9
`;

async function start(bin) {
  const env = { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin() };
  if (bin) env.PATH = `${bin}:${process.env.PATH}`;
  return startRealBackend({ program: BACKEND_PROGRAM, env });
}

const project = (folder) => ({ id: 'p-fb', slug: 'fb', name: 'Fire Shop', domain: 'fire.example.com', port: 8040, projectFolder: folder });

describe('the Firebase panel', { skip }, () => {
  test('without the Firebase tool the badges say so and the button stays disabled', async () => {
    const backend = await start(null);
    try {
      const folder = join(backend.home, 'home', 'fire');
      mkdirSync(folder, { recursive: true });
      await seedProjects(backend, [project(folder)]);
      const app = await openApp(browser, backend, '/projects/fb/deploy');
      try {
        const { page } = app;
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByText('Firebase (optional)').click();
        const panel = page.getByTestId('firebase-panel');
        await panel.getByText('No CLI').waitFor({ timeout: 15000 });
        await panel.getByText('Login Required').waitFor();
        assert.equal(await panel.getByRole('button', { name: 'Deploy to Firebase' }).isDisabled(), true);
        await panel.getByText('No Firebase configuration detected in this folder.', { exact: false }).waitFor();
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
    }
  });

  test('signed in: the project id from the app configuration, a streamed rules deploy, and the history read again on the History tab', async () => {
    const root = join(process.env.TMPDIR || '/tmp', `uideploy-fb-${process.pid}-${Date.now()}`);
    const bin = join(root, 'bin');
    const ctl = join(bin, 'ctl');
    mkdirSync(ctl, { recursive: true });
    writeFileSync(join(bin, 'firebase'), STAND_IN);
    chmodSync(join(bin, 'firebase'), 0o755);
    writeFileSync(join(ctl, 'projects'), 'ok');
    writeFileSync(join(ctl, 'lines'), '=== Deploying to demo-shop\ni  firestore: checking rules\nWAIT go\n+  Deploy complete!\n');
    const backend = await start(bin);
    try {
      const folder = join(backend.home, 'home', 'fire');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'firebase-applet-config.json'), JSON.stringify({ projectId: 'demo-shop', appId: '1:2:web:3' }));
      writeFileSync(join(folder, 'firebase.json'), JSON.stringify({ firestore: { rules: 'firestore.rules' } }));
      writeFileSync(join(folder, 'firestore.rules'), "rules_version = '2';\n");
      await seedProjects(backend, [project(folder)]);
      const app = await openApp(browser, backend, '/projects/fb/deploy');
      try {
        const { page } = app;
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByText('Firebase (optional)').click();
        const panel = page.getByTestId('firebase-panel');
        await panel.getByText('CLI OK').waitFor({ timeout: 15000 });
        await panel.getByText('Auth OK').waitFor();
        await until(async () => (await panel.getByLabel('Firebase Project ID').inputValue()) === 'demo-shop', { message: 'the project id filled in' });
        const deploy = panel.getByRole('button', { name: 'Deploy to Firebase' });
        await panel.getByLabel('Rules').uncheck();
        assert.equal(await deploy.isDisabled(), true, 'no target chosen');
        await panel.getByLabel('Rules').check();
        await deploy.click();
        const log = panel.getByTestId('firebase-log');
        await until(async () => /firestore: checking rules/.test(await log.textContent()), { timeout: 15000, message: 'the streamed log' });
        await panel.getByText('Deploying...').waitFor();
        await screenshot(page, 'deploy-firebase-running');

        // Another tab while the job runs; its end still reads the history again.
        await page.getByRole('tab', { name: 'History' }).click();
        const historyReads = () => app.requests.filter((r) => new URL(r.url).pathname === '/api/deploy/history').length;
        await until(() => historyReads() > 0, { message: 'the History tab read' });
        const before = historyReads();
        writeFileSync(join(ctl, 'go'), '');
        await until(() => historyReads() > before, { timeout: 15000, message: 'the history read at the end of the job' });
        await page.getByRole('tab', { name: 'Advanced' }).click();
        await page.getByText('Firebase (optional)').click();
        await panel.getByText('Deploy Succeeded').waitFor({ timeout: 15000 });
        await panel.getByText('Firebase Deployment Complete').waitFor();
        assert.match(await panel.getByTestId('firebase-log').textContent(), /Deploy complete!/);
        await screenshot(page, 'deploy-firebase-done');
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    } finally {
      await backend.close();
    }
  });
});

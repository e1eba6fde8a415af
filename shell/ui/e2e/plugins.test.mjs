// The Plugins screens against the real backend and a plugin folder of the test: the list, an archive
// refused by its name, a run with a default, accepted files, a generated file, and a time-out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { desktopOrigin, launchBrowser, screenshot, startRealBackend, until } from './harness.mjs';
import { BACKEND_PROGRAM, openApp } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function pluginFolder() {
  const root = mkdtempSync(join(tmpdir(), 'ui-plugins-'));
  const shout = join(root, 'shout');
  mkdirSync(shout);
  writeFileSync(
    join(shout, 'plugin.json'),
    JSON.stringify({
      id: 'shout', name: 'Shout', description: 'Upper-cases text files', version: '1.0.0', author: 'Tests', category: 'code', runtime: 'bash',
      script: 'run.sh', context: true,
      inputs: [
        { id: 'greeting', type: 'text', label: 'Greeting', required: true, default: 'hi' },
        { id: 'docs', type: 'files', label: 'Documents', accept: '.txt', required: true },
        { id: 'loud', type: 'toggle', label: 'Loud' },
      ],
    }),
  );
  writeFileSync(
    join(shout, 'run.sh'),
    '#!/bin/bash\necho "greeting=$PLUGIN_INPUT_GREETING"\nfor f in "$@"; do tr a-z A-Z < "$f" > "$(dirname "$f")/$(basename "$f").out"; echo "done $(basename "$f")"; done\n',
  );
  chmodSync(join(shout, 'run.sh'), 0o755);
  const slow = join(root, 'slow');
  mkdirSync(slow);
  writeFileSync(join(slow, 'plugin.json'), JSON.stringify({ id: 'slow', name: 'Slow', version: '0.1.0', author: 'Tests', category: 'devops', runtime: 'bash', script: 'run.sh', timeout: 1, inputs: [] }));
  writeFileSync(join(slow, 'run.sh'), '#!/bin/bash\nsleep 5\n');
  return root;
}

describe('plugins (real backend)', () => {
  test('list, a refused archive name, a run with the default and accepted files, a generated file, a time-out', async (t) => {
    if (!BACKEND_PROGRAM) return t.skip('no backend program');
    const plugins = pluginFolder();
    const backend = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin(), TESSARYN_PLUGINS_DIR: plugins } });
    const app = await openApp(browser, backend, '/plugins');
    const runs = [];
    app.page.on('request', (r) => {
      if (r.url().endsWith('/api/plugins/run')) runs.push(r.postDataJSON());
    });
    try {
      const { page } = app;
      await until(async () => (await page.getByTestId('plugin-card').count()) === 2, { message: 'two plugin cards' });
      assert.match(await page.getByRole('tab', { name: /All/ }).innerText(), /All\s*2/);
      await page.getByTestId('file-drop-input').setInputFiles({ name: 'x.rar', mimeType: 'application/octet-stream', buffer: Buffer.from('rar') });
      await page.getByTestId('install-message').getByText('Drop a .zip or .tar.gz plugin package.').waitFor();
      await screenshot(page, 'plugins');

      await page.getByTestId('plugin-card').filter({ hasText: 'Shout' }).click();
      await page.getByRole('heading', { name: 'Shout' }).waitFor();
      const runButton = page.getByRole('button', { name: 'Run Plugin' });
      assert.equal(await runButton.isDisabled(), true, 'the required files are missing');
      await page.getByTestId('file-drop-input').setInputFiles([
        { name: 'notes.TXT', mimeType: 'text/plain', buffer: Buffer.from('hello plugin') },
        { name: 'a.txt.md', mimeType: 'text/plain', buffer: Buffer.from('ignored') },
      ]);
      assert.deepEqual(await page.getByTestId('chosen-files').locator('li').allInnerTexts(), ['notes.TXT']);
      await runButton.click();
      const output = page.getByTestId('plugin-output');
      await output.getByText('Success').waitFor({ timeout: 30000 });
      assert.match(await output.innerText(), /greeting=hi/);
      assert.equal(runs[0].inputs.greeting, 'hi', 'the default is sent');
      assert.equal(runs[0].project_context, null, 'no active project, no context');
      assert.equal(runs[0].inputs.docs.length, 1);
      const link = page.getByTestId('plugin-files').getByRole('link', { name: 'notes.TXT.out' });
      await link.waitFor();
      assert.match(await page.getByTestId('plugin-files').innerText(), /12 bytes/);
      await screenshot(page, 'plugin-run');

      await page.getByRole('button', { name: 'All Plugins' }).click();
      await page.getByTestId('plugin-card').filter({ hasText: 'Slow' }).click();
      await page.getByText('This plugin has no configurable inputs. Click Run to execute.').waitFor();
      await page.getByRole('button', { name: 'Run Plugin' }).click();
      await page.getByTestId('plugin-output').getByText('Exit -1').waitFor({ timeout: 30000 });
      assert.match(await page.getByTestId('plugin-output').innerText(), /Plugin timed out after 1s\./);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(plugins, { recursive: true, force: true });
    }
  });

  test('the shipped plugins: File Stats on a folder, Mirror Image and Image Resize on a PNG read back', async (t) => {
    if (!BACKEND_PROGRAM) return t.skip('no backend program');
    const work = mkdtempSync(join(tmpdir(), 'ui-shipped-plugins-'));
    mkdirSync(join(work, 'site', 'src'), { recursive: true });
    writeFileSync(join(work, 'site', 'src', 'app.ts'), 'one\ntwo\n');
    writeFileSync(join(work, 'site', 'README.md'), '# Site\n');
    // No TESSARYN_PLUGINS_DIR: the plugins folder beside the program's source tree is found by itself.
    const backend = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin() } });
    const app = await openApp(browser, backend, '/plugins');
    try {
      const { page } = app;
      await until(async () => (await page.getByTestId('plugin-card').count()) === 5, { message: 'the five shipped plugins' });
      for (const name of ['Disk Usage', 'Dependency Audit', 'File Stats', 'Image Resize', 'Mirror Image']) {
        assert.equal(await page.getByTestId('plugin-card').filter({ hasText: name }).count(), 1, name);
      }
      await screenshot(page, 'plugins-shipped');

      await page.getByTestId('plugin-card').filter({ hasText: 'File Stats' }).click();
      await page.getByTestId('plugin-screen').getByRole('heading', { name: 'File Stats' }).waitFor();
      await page.getByPlaceholder('~/path/to/folder').fill(join(work, 'site'));
      await page.getByRole('button', { name: 'Run Plugin' }).click();
      const output = page.getByTestId('plugin-output');
      await output.getByText('Success').waitFor({ timeout: 60000 });
      assert.match(await output.innerText(), /Total: 2 files/);
      assert.match(await output.innerText(), /Text: 2 files, 3 lines/);

      let imagemagick = false;
      try {
        imagemagick = /^Version: ImageMagick/.test(execFileSync('convert', ['-version'], { encoding: 'utf8' }));
      } catch {
        imagemagick = false;
      }
      if (!imagemagick) {
        t.diagnostic('ImageMagick is not installed: the image plugins were not run');
        return;
      }
      const png = join(work, 'flag.png');
      execFileSync('convert', ['-size', '40x20', 'xc:red', '-fill', 'blue', '-draw', 'rectangle 0,0 9,19', png]);
      const readBack = async (link) => {
        const url = new URL(await link.getAttribute('href'), backend.url).href;
        const answer = await page.evaluate(async (u) => Array.from(new Uint8Array(await (await fetch(u, { credentials: 'include' })).arrayBuffer())), url);
        const file = join(work, `out-${Date.now()}.png`);
        writeFileSync(file, Buffer.from(answer));
        return file;
      };
      const ask = (file, format) => execFileSync('convert', [file, '-format', format, 'info:'], { encoding: 'utf8' });

      await page.getByRole('button', { name: 'All Plugins' }).click();
      await page.getByTestId('plugin-card').filter({ hasText: 'Mirror Image' }).click();
      await page.getByTestId('plugin-screen').getByRole('heading', { name: 'Mirror Image' }).waitFor();
      await page.getByTestId('file-drop-input').setInputFiles({ name: 'flag.png', mimeType: 'image/png', buffer: readFileSync(png) });
      await page.getByRole('button', { name: 'Run Plugin' }).click();
      await output.getByText('Success').waitFor({ timeout: 60000 });
      const mirrored = await readBack(page.getByTestId('plugin-files').getByRole('link', { name: 'flag-mirrored.png' }));
      assert.equal(ask(mirrored, '%[pixel:p{0,0}] %[pixel:p{39,0}]'), 'srgb(255,0,0) srgb(0,0,255)', 'the blue edge is now on the right');

      await page.getByRole('button', { name: 'All Plugins' }).click();
      await page.getByTestId('plugin-card').filter({ hasText: 'Image Resize' }).click();
      await page.getByTestId('plugin-screen').getByRole('heading', { name: 'Image Resize' }).waitFor();
      await page.getByTestId('file-drop-input').setInputFiles({ name: 'flag.png', mimeType: 'image/png', buffer: readFileSync(png) });
      await page.getByText('Width (pixels)', { exact: true }).locator('xpath=..').locator('input').fill('20');
      await page.getByRole('button', { name: 'Run Plugin' }).click();
      await output.getByText('Success').waitFor({ timeout: 60000 });
      const resized = await readBack(page.getByTestId('plugin-files').getByRole('link', { name: 'flag-20x10.png' }));
      assert.equal(ask(resized, '%wx%h'), '20x10');
      await screenshot(page, 'plugin-image-resize');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
      rmSync(work, { recursive: true, force: true });
    }
  });
});

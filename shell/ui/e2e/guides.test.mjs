// The help pages in a browser tab against the real backend: the IDE guide's addresses follow the stored
// backend address without its trailing slashes, the four instruction guides render their sections, and
// no page asks any host but its backend. Screenshots in dark and light.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BACKEND_PROGRAM } from './app-helpers.mjs';
import { launchBrowser, openBrowserPage, screenshot, sharedStaticServer, startRealBackend, waitPastStartup } from './harness.mjs';

const skip = BACKEND_PROGRAM ? false : 'no backend program (TESSARYN_UI_BACKEND_PROGRAM)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const GUIDES = [
  ['/settings/agent-roles/using-with-ides', 'guide-ide-agents', 'guide-ide-agents', ['Quick reference', 'Step-by-step', 'Where agent roles live']],
  ['/instructions/git-setup', 'guide-git-setup', 'guide-git-setup', ['Section 1: Initial Setup (The First Device)', 'Section 2: Onboarding an Additional Device']],
  ['/instructions/plugin-development', 'guide-plugin-development', 'guide-plugin-development', ['plugin.json reference', 'Execution model', 'Installing & sharing a plugin']],
  ['/instructions/vek', 'guide-vek', 'guide-vek', ['What is VEK?', 'Where VEK is stored', 'VEK status meanings', 'What Restart VEK does']],
  ['/instructions/agent-roles', 'guide-agent-roles', 'guide-agent-roles', ['The seven built-in roles', 'When this actually earns its keep']],
];

describe('guides (real backend, browser tab)', { skip }, () => {
  test('every guide renders; the IDE guide shows the stored base without trailing slashes', async () => {
    const origin = (await sharedStaticServer()).url;
    const backend = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: origin } });
    for (const scheme of ['dark', 'light']) {
      const tab = await openBrowserPage(browser, { origin, colorScheme: scheme, storage: { tessaryn_backend_url: `http://127.0.0.1:${backend.port}//`, tessaryn_dark_mode: scheme === 'dark' ? '1' : '0' } });
      const errors = [];
      tab.page.on('pageerror', (e) => errors.push(e.message));
      try {
        for (const [path, testId, shot, sections] of GUIDES) {
          await tab.page.goto(`${origin}${path}`);
          await waitPastStartup(tab.page);
          const page = tab.page.getByTestId(testId);
          await page.waitFor();
          for (const s of sections) await page.getByText(s, { exact: false }).first().waitFor();
          await screenshot(tab.page, scheme === 'dark' ? shot : `${shot}-light`, { settleMs: 700 });
        }
        await tab.page.goto(`${origin}/settings/agent-roles/using-with-ides`);
        await waitPastStartup(tab.page);
        await tab.page.getByTestId('guide-mcp-url').waitFor();
        assert.equal(await tab.page.getByTestId('guide-mcp-url').innerText(), `http://127.0.0.1:${backend.port}/mcp`);
        assert.equal(await tab.page.getByTestId('guide-base').innerText(), `http://127.0.0.1:${backend.port}`);
        await tab.page.goto(`${origin}/instructions/plugin-development`);
        await waitPastStartup(tab.page);
        await tab.page.locator('.md-preview h2').first().waitFor();
        assert.ok((await tab.page.locator('.md-preview h2').count()) >= 6, 'the plugin guide renders its sections as headings');
        assert.ok((await tab.page.locator('.md-preview pre.md-code-block').count()) >= 3);
        const hosts = new Set(tab.requests.map((r) => new URL(r.url).host));
        hosts.delete(new URL(origin).host);
        hosts.delete(`127.0.0.1:${backend.port}`);
        assert.deepEqual([...hosts], [], 'no host but the page and its backend');
        assert.deepEqual(errors, []);
      } finally {
        await tab.close();
      }
    }
    await backend.close();
  });
});

#!/usr/bin/env node
// Benchmark of the web UI's screens in Chromium (builds nothing): the time from pressing "Projects" to
// 300 project cards on screen, and from one keystroke in the search field to the filtered grid; from
// pressing "Users" to a table of 1,000 accounts (and, for scale, of 20); from pressing the Settings "Agents" tab to the agent
// tool registry's rows; each up to the next animation frame after the change. On the server install
// screen: for each 1.5 s progress poll of a running job whose log holds 5,000 lines, the main-thread
// time from the answer's body arriving to the frame that shows it (parse, state, render, layout, paint).
// Then the Deploy screen's Git status panel: one 15 s refresh of a working copy with 200 changed files
// (a new commit each time), from the answer's arrival to the panel updated and laid out; and the browser
// folder upload's packer (`zipLocalFolder`, built by vite from the sources in memory with its packing
// workers, served from memory) over 2,000 files of 30 MB, with the longest main-thread task meanwhile.
// Then the page's Markdown converter on a 10,000-line document, in the same page.
// Then, from pressing "Commands" to 1,000 pinned command rows and one search keystroke there, and
// one keystroke in Split mode at the end of a 5,000-line note, and the same keystroke in a bare text area
// holding the same text (the browser's own share of it).
// Then, from pressing "Knowledge Base" to 2,000 entries and "Chunks" to 2,000 chunk cards, and a
// keystroke in each one's search field.
// A long list that creates only the rows near the view (`VirtualRows`) counts as on screen once the
// list holding all its rows (`data-rows-total`) has its first rows on the page.
//   node bench/ui-screens.mjs <build_dir> [runs]
// The page is the build's ui-dist, served as the desktop window serves it, against the scripted mock
// backend of the browser tests holding 300 projects.
import { readFileSync } from 'node:fs';
import { useBuiltPage } from './ui-bench-page.mjs';

const { count: runs } = useBuiltPage('ui-screens.mjs', 'runs', 15);
const { launchBrowser, openDesktopPage, waitPastStartup } = await import('../shell/ui/e2e/harness.mjs');
const { startMockBackend } = await import('../shell/ui/e2e/mock-backend.mjs');

const CONNECTIONS = { c1: { id: 'c1', name: 'prod-1', host: '203.0.113.10', username: 'deploy', provider: 'hetzner' } };
const projects = Array.from({ length: 300 }, (_, i) => {
  const n = String(i + 1).padStart(3, '0');
  return { id: `p${n}`, slug: `project-${n}`, name: `Project ${n}`, serverId: i % 3 ? 'c1' : undefined, port: 8000 + i, gitEnabled: i % 2 === 0, defaultBranch: 'main' };
});

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `p50 ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
};

const USER_COUNT = 1000;
const ZIP_FILES = 2000;
const ZIP_BYTES = 30 * 1024 * 1024;
const accounts = Array.from({ length: USER_COUNT }, (_, i) => ({
  id: `u${i}`, username: `user${i}`, email: `user${i}@example.test`, display_name: `User ${i}`, is_admin: i === 0, is_active: true,
  email_verified: i % 3 !== 0, signup_approved: i % 7 !== 0, pending_signup_approval: i % 7 === 0, storage_bytes: i * 4099, last_login: '2026-01-02T03:04:05',
}));
// The users table first lists all accounts, then (for scale, in the same run) a short table.
let usersListed = USER_COUNT;
const SHORT_USERS = 20;
const TOOL_COUNT = 120;
const tools = Array.from({ length: TOOL_COUNT }, (_, i) => ({
  tool_id: `tool_${i}`, label: `Tool ${i}`, category: ['deploy', 'server', 'inspect', 'mcp'][i % 4], risk_level: ['low', 'medium', 'high'][i % 3],
  requires_confirmation: i % 3 === 2, default_allowed_roles: ['admin_agent', 'deploy_agent', 'debug_agent', 'ops_agent'].slice(0, 1 + (i % 4)),
}));
const INSTALL_LOG_LINES = Number(process.env.BENCH_LOG_LINES || 5000);
let installPolls = 0;
// A running job's log as the backend answers it: all lines so far, two more with every poll.
const installRecord = () => {
  installPolls += 1;
  const log = Array.from({ length: INSTALL_LOG_LINES + 2 * installPolls }, (_, i) => `[12:00:00] [4/8] step output line ${i + 1} of the remote installer`);
  return { status: 'installing', progress: 40, current: `Poll ${installPolls}`, session_kind: 'install', log, job_id: 'bench-job' };
};
const COMMAND_COUNT = 1000;
const benchCommands = Array.from({ length: COMMAND_COUNT }, (_, i) => ({
  id: `cmd-${i}`, title: `Command ${i}`, command: `tool-${i % 37} --flag ${i}`, description: `Does thing ${i}`, context: ['local', 'server', 'both'][i % 3],
  category: `cat-${i % 12}`, requires: i % 4 ? [] : ['git'], dangerous: i % 9 === 0, source: i % 2 ? 'factory' : 'user', tags: [`t${i % 5}`], notes: '',
}));
const NOTE_LINES = 5000;
const bigNote = Array.from({ length: NOTE_LINES }, (_, i) =>
  i % 50 === 0 ? `## Section ${i / 50}` : i % 7 === 0 ? `- item **${i}** with \`code\` and [a link](https://example.test/${i})` : `Line ${i} of the note, with _some_ text.`,
).join('\n');
const ENTRY_COUNT = 2000;
const entries = Array.from({ length: ENTRY_COUNT }, (_, i) => ({
  id: `kb-${i}`, title: `Entry ${i} about ${['disks', 'ports', 'certificates', 'deploys'][i % 4]}`, category: ['Troubleshooting', 'Runbook', 'Deployment'][i % 3],
  tags: ['ops', `t${i % 20}`, 'linux'], created_at: '2026-01-02T03:04:05', updated_at: '2026-01-02T03:04:05', version: 1, source: 'user', status: ['unverified', 'verified'][i % 2],
}));
const CHUNK_COUNT = 2000;
const chunks = Array.from({ length: CHUNK_COUNT }, (_, i) => ({
  id: `c-${i}`, ref: `chk-${String(i + 1).padStart(4, '0')}`, title: `Chunk: Pattern ${i}`, tags: ['chunk', `tag${i % 30}`, ['css', 'api', 'db'][i % 3]], source: 'user',
  version: 1, schema_version: 1, extends: null, forked_from: null, attachments: [], exported_to: [], created_at: '2026-01-02T03:04:05', updated_at: '2026-01-02T03:04:05',
}));
const routes = {
  'GET /api/remote-install/active': () => [200, { api_status: 'ok', active: true, ...installRecord() }],
  'GET /api/remote-install/progress/bench-job': () => [200, installRecord()],
  'GET /api/remote-install/history': () => [200, { status: 'ok', items: [] }],
  'GET /api/server-reconcile/last': () => [200, { status: 'ok', has_result: false }],
  'POST /api/remote-install/probe-target-health': () => [200, { ok: false, error: 'timeout' }],
  'GET /api/commands': () => [200, { status: 'ok', commands: benchCommands }],
  'GET /api/commands/pins': () => [200, { status: 'ok', pinned: benchCommands.map((c) => c.id) }],
  'GET /api/commands/data-location': () => [200, { status: 'ok', user: { path: '/u', display_path: '~/u' }, factory: { path: '/f', display_path: '~/f' } }],
  'GET /api/notes/folders': () => [200, { status: 'ok', folders: ['General'] }],
  'GET /api/notes/list': () => [200, { status: 'ok', notes: [{ slug: 'big', title: 'Big note', folder: 'General', modified: '2026-01-02T03:04:05Z', linkCount: 0, attachmentCount: 0 }] }],
  'GET /api/notes/General/big': () => [200, { status: 'ok', note: { slug: 'big', title: 'Big note', folder: 'General', content: bigNote, links: [], attachments: [] } }],
  'PUT /api/notes/General/big': () => [200, { status: 'ok', slug: 'big', modified: '2026-01-02T03:04:06Z' }],
  'GET /api/knowledge': () => [200, { status: 'ok', entries, vek_available: true }],
  'GET /api/chunks': () => [200, { status: 'ok', chunks }],
  'GET /admin/users': () => [200, { success: true, data: accounts.slice(0, usersListed) }],
  'GET /api/agent-tools/': () => [200, { status: 'ok', tools }],
  'GET /api/mcp/check-config': () => [200, { status: 'ok', isConfigured: false }],
};

const backend = await startMockBackend({ projects, connections: CONNECTIONS, routes, mode: { mode: 'self-host', has_users: true, auth_required: true, can_revert_to_local: false } });
const browser = await launchBrowser();
try {
  const win = await openDesktopPage(browser, { backendPort: backend.port });
  const { page } = win;
  await page.goto(`${win.origin}/`);
  await waitPastStartup(page);
  await page.fill('#signin-identifier', 'admin@example.com');
  await page.fill('#signin-password', 'correct horse');
  await page.click('button[type="submit"]');
  await page.waitForSelector('[data-testid="dashboard"]');

  const render = [];
  for (let i = 0; i < runs; i += 1) {
    render.push(
      await page.evaluate(
        () =>
          new Promise((done) => {
            const button = [...document.querySelectorAll('[data-testid="sidebar"] button')].find((b) => b.textContent === 'Projects');
            const t0 = performance.now();
            button.click();
            const wait = () => {
              if (document.querySelectorAll('[data-testid="project-card"]').length === 300) requestAnimationFrame(() => done(performance.now() - t0));
              else requestAnimationFrame(wait);
            };
            wait();
          }),
      ),
    );
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }

  await page.locator('[data-testid="sidebar"] button', { hasText: 'Projects' }).click();
  await page.waitForSelector('[data-testid="project-card"]');
  const keystrokes = [];
  const queries = ['1', '12', '123', '12', '1', ''];
  for (let i = 0; i < runs; i += 1) {
    for (const q of queries) {
      keystrokes.push(
        await page.evaluate(
          (value) =>
            new Promise((done) => {
              const input = document.querySelector('input[placeholder="Search projects..."]');
              const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
              const t0 = performance.now();
              setter.call(input, value);
              input.dispatchEvent(new Event('input', { bubbles: true }));
              requestAnimationFrame(() => done(performance.now() - t0));
            }),
          q,
        ),
      );
    }
  }
  const visible = (query) =>
    page.evaluate((value) => {
      const input = document.querySelector('input[placeholder="Search projects..."]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return [...document.querySelectorAll('[data-testid="project-card"]')].filter((c) => !c.closest('[hidden]')).length;
    }, query);
  for (const [query, count] of [['123', 1], ['project-12', 10], ['', 300]]) {
    const shown = await visible(query);
    if (shown !== count) throw new Error(`the search "${query}" shows ${shown} cards, not ${count}`);
  }
  // Press a sidebar entry (or a tab) and wait for a list of `count` rows of `selector`: that many
  // elements, or a windowed list (`VirtualRows`) of that many whose rows in view are created.
  const timeTo = (label, selector, count, within = '[data-testid="sidebar"] button') =>
    page.evaluate(
      ([l, sel, n, scope]) =>
        new Promise((done) => {
          const button = [...document.querySelectorAll(scope)].find((b) => b.textContent === l);
          const t0 = performance.now();
          button.click();
          const listed = () => {
            const first = document.querySelector(sel);
            const list = first?.closest('[data-rows-total]');
            return list ? Number(list.getAttribute('data-rows-total')) === n : document.querySelectorAll(sel).length === n;
          };
          const wait = () => {
            if (listed()) requestAnimationFrame(() => done(performance.now() - t0));
            else requestAnimationFrame(wait);
          };
          wait();
        }),
      [label, selector, count, within],
    );
  const usersRender = [];
  const registryRender = [];
  for (let i = 0; i < runs; i += 1) {
    usersRender.push(await timeTo('Users', '[data-testid="user-row"]', USER_COUNT));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Settings' }).click();
    await page.waitForSelector('[data-testid="settings-screen"]');
    await page.waitForSelector('[data-testid="backend-status"]:has-text("Connected")');
    registryRender.push(await timeTo('Agents', '[data-testid="tool-row"]', TOOL_COUNT, '[role="tab"]'));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }
  usersListed = SHORT_USERS;
  const shortUsersRender = [];
  for (let i = 0; i < runs; i += 1) {
    shortUsersRender.push(await timeTo('Users', '[data-testid="user-row"]', SHORT_USERS));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }
  usersListed = USER_COUNT;

  // The server install screen following a job with a 5,000-line log: for each poll, the time from the
  // progress answer's body arriving (from its parse on) to the frame that shows the new record.
  await page.locator('[data-testid="sidebar"] button', { hasText: 'Install Server' }).click();
  await page.waitForSelector('[data-testid="job-step"]:has-text("Poll")');
  await page.evaluate(() => {
    window.__pollTimes = [];
    const read = Response.prototype.json;
    Response.prototype.json = function () {
      if (this.url.includes('/api/remote-install/progress/')) window.__pollStart = performance.now();
      return read.call(this);
    };
    const step = document.querySelector('[data-testid="job-step"]');
    new MutationObserver(() => {
      const t0 = window.__pollStart;
      if (t0 == null) return;
      window.__pollStart = null;
      requestAnimationFrame(() => setTimeout(() => window.__pollTimes.push(performance.now() - t0), 0));
    }).observe(step, { childList: true, characterData: true, subtree: true });
  });
  const polls = Math.max(10, runs);
  await page.waitForFunction((n) => window.__pollTimes.length >= n, polls, { timeout: 60000, polling: 200 });
  const pollTimes = await page.evaluate(() => window.__pollTimes);
  const shownLines = await page.locator('[data-testid="install-log"] [data-line]').count();
  const counted = await page.locator('[data-testid="log-count"]').innerText();
  if (shownLines < INSTALL_LOG_LINES || counted !== `${shownLines} lines`) throw new Error(`the install log shows ${shownLines} lines, counted "${counted}"`);
  // Commands: 1,000 pinned commands on the Pinned tab, then search keystrokes.
  const commandsRender = [];
  for (let i = 0; i < runs; i += 1) {
    commandsRender.push(await timeTo('Commands', '[data-testid="command-row"]', COMMAND_COUNT));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }
  await page.locator('[data-testid="sidebar"] button', { hasText: 'Commands' }).click();
  await page.waitForSelector('[data-testid="command-row"]');
  const typeInto = (selector, value, proto) =>
    page.evaluate(
      ([sel, v, p]) =>
        new Promise((done) => {
          const field = document.querySelector(sel);
          const setter = Object.getOwnPropertyDescriptor(p === 'textarea' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype, 'value').set;
          const t0 = performance.now();
          setter.call(field, v);
          field.dispatchEvent(new Event('input', { bubbles: true }));
          requestAnimationFrame(() => done(performance.now() - t0));
        }),
      [selector, value, proto],
    );
  const commandKeys = [];
  for (let i = 0; i < runs; i += 1) {
    for (const q of ['c', 'ca', 'cat', 'cat-', 'cat-1', 'cat-11', 'cat-1', 'cat', '']) commandKeys.push(await typeInto('[data-testid="commands-search"]', q, 'input'));
  }
  const shownRows = Number(await page.locator('[data-testid="command-row"]').first().locator('xpath=..').getAttribute('data-rows-total'));
  if (shownRows !== COMMAND_COUNT) throw new Error(`the cleared search shows ${shownRows} commands`);

  // Notepad: a 5,000-line note in Split mode, one keystroke at a time at its end.
  await page.locator('[data-testid="sidebar"] button', { hasText: 'Notepad' }).click();
  await page.locator('[data-testid="note-item"]').click();
  await page.waitForSelector('textarea[aria-label="Note content"]');
  await page.getByRole('group', { name: 'Editor mode' }).getByRole('button', { name: 'Split' }).click();
  await page.waitForSelector('.md-preview h2');
  await page.evaluate((n) => {
    window.__bigNoteLength = n;
  }, bigNote.length);
  // Each keystroke is typed as the browser types one: text inserted at the caret, at the note's end.
  await page.evaluate(() => {
    const area = document.querySelector('textarea[aria-label="Note content"]');
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  });
  const noteKeys = await typeAtCaret(page, runs * 4);
  const typedCount = await page.evaluate(() => document.querySelector('textarea[aria-label="Note content"]').value.length - window.__bigNoteLength);
  if (Number.isNaN(typedCount)) throw new Error('the note text is not readable');
  // The browser's own share: the same keystroke in a bare text area of the same size, font and text,
  // which no script of the page hears.
  const areaStyle = await page.evaluate(() => {
    const style = getComputedStyle(document.querySelector('textarea[aria-label="Note content"]'));
    return ['width', 'height', 'font', 'line-height', 'padding', 'border', 'box-sizing', 'white-space'].map((name) => `${name}:${style.getPropertyValue(name)}`).join(';');
  });
  const bareKeys = await typeInBareTextArea(page, areaStyle, bigNote, runs * 4);
  // One keystroke in a search field: the value set and the input event sent, up to the next frame.
  const keystroke = (placeholder, value) =>
    page.evaluate(
      ([ph, v]) =>
        new Promise((done) => {
          const input = document.querySelector(`input[placeholder="${ph}"]`);
          const t0 = performance.now();
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, v);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          requestAnimationFrame(() => done(performance.now() - t0));
        }),
      [placeholder, value],
    );
  const kbRender = [];
  const kbKeys = [];
  const chunksRender = [];
  const chunkKeys = [];
  for (let i = 0; i < runs; i += 1) {
    kbRender.push(await timeTo('Knowledge Base', '[data-testid="kb-entry"]', ENTRY_COUNT));
    for (const q of ['d', 'di', 'dis', 'disk', 'dis', '']) kbKeys.push(await keystroke('Search Knowledge Base…', q));
    chunksRender.push(await timeTo('Chunks', '[data-testid="chunk-card"]', CHUNK_COUNT));
    for (const q of ['1', '12', '123', '12', '1', '']) chunkKeys.push(await keystroke('Search chunks…', q));
    await page.locator('[data-testid="sidebar"] button', { hasText: 'Dashboard' }).click();
    await page.waitForSelector('[data-testid="dashboard"]');
  }

  // The shell holds the old screen for its exit animation (ROUTE_EXIT_MS) before the new one renders.
  const exitMs = 180;
  console.log(`projects screen, 300 projects, press to cards on screen (${runs} runs): ${stats(render)}`);
  console.log(`  of which rendering, after the shell's ${exitMs} ms exit animation: ${stats(render.map((v) => v - exitMs))}  (target < 300 ms)`);
  console.log(`search keystroke to filtered grid (${keystrokes.length} keystrokes): ${stats(keystrokes)}  (target < 50 ms)`);
  console.log(`users screen, ${USER_COUNT} accounts, press to rows on screen: ${stats(usersRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(usersRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`  the same screen with ${SHORT_USERS} accounts, for scale: ${stats(shortUsersRender.map((v) => v - exitMs))}`);
  console.log(`commands screen, ${COMMAND_COUNT} pinned commands, press to rows on screen: ${stats(commandsRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(commandsRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`commands search keystroke to filtered rows (${commandKeys.length} keystrokes): ${stats(commandKeys)}  (target < 50 ms)`);
  console.log(`notepad, ${NOTE_LINES}-line note in Split mode, keystroke to next frame (${noteKeys.length} keystrokes): ${stats(noteKeys)}  (target < 16 ms)`);
  console.log(`  the same keystroke in a bare text area holding the same text, same size and font: ${stats(bareKeys)}`);
  console.log(`settings "Agents" tab to ${TOOL_COUNT} registry rows (a load of GET /api/agent-tools/ included): ${stats(registryRender)}  (target < 200 ms)`);
  console.log(`server install screen, one 1.5 s poll of a ${INSTALL_LOG_LINES}-line install log (two lines more each poll), answer to the frame that shows it (${pollTimes.length} polls): ${stats(pollTimes)}  (target < 50 ms)`);

  // markdownToHtml of a 10,000-line document: the converter's own source, compiled as the page's is,
  // run on the page's main thread.
  const ts = (await import('../shell/ui/node_modules/typescript/lib/typescript.js')).default;
  const source = readFileSync(new URL('../shell/ui/src/markdown/markdown.ts', import.meta.url), 'utf8');
  const converter = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 } }).outputText;
  const block = [
    '## Section heading', '', 'A paragraph with **bold**, _emphasis_, `code_span` and a [link](https://example.test/a_b?x=1&y=2).',
    'It goes on a second line with ~~struck~~ words.', '', '- first item', '- second item with `code`', '', '1. one', '2. two', '',
    '> a quoted line', '', '```', 'const x = 1 < 2 && 3 > 2;', '```', '', '---', '',
  ];
  const doc = Array.from({ length: Math.ceil(10000 / block.length) }, () => block).flat().slice(0, 10000).join('\n');
  const convert = await page.evaluate(
    ([code, text, n]) => {
      const exports = {};
      new Function('exports', code)(exports);
      const times = [];
      let size = 0;
      for (let i = 0; i < n; i += 1) {
        const t0 = performance.now();
        size = exports.markdownToHtml(text).length;
        times.push(performance.now() - t0);
      }
      return { times, size };
    },
    [converter, doc, runs],
  );
  if (convert.size < doc.length) throw new Error('the converter gave less than it was given');
  console.log(`markdownToHtml of a 10,000-line document (${runs} runs): ${stats(convert.times)}  (target < 30 ms)`);
  console.log(`knowledge base, ${ENTRY_COUNT} entries, press to list on screen: ${stats(kbRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(kbRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`knowledge base search keystroke (${kbKeys.length} keystrokes): ${stats(kbKeys)}  (target < 50 ms)`);
  console.log(`chunks, ${CHUNK_COUNT} root chunks, press to cards on screen: ${stats(chunksRender)}`);
  console.log(`  of which rendering, after the exit animation: ${stats(chunksRender.map((v) => v - exitMs))}  (target < 200 ms)`);
  console.log(`chunks search keystroke to filtered cards (${chunkKeys.length} keystrokes): ${stats(chunkKeys)}  (target < 50 ms)`);
  await win.close();

  console.log(`git status panel, one refresh with 200 changed files (${Math.min(runs, 5)} refreshes of 15 s): ${stats(await statusPanelRefreshes(browser, Math.min(runs, 5)))}  (target < 16 ms)`);
  const zip = await zipFolderRuns(browser, Math.min(runs, 5));
  console.log(`zipLocalFolder, ${ZIP_FILES} files / ${(ZIP_BYTES / 1048576).toFixed(0)} MB (${zip.times.length} runs): ${stats(zip.times)}  (target < 3000 ms)`);
  console.log(`  longest main-thread task while packing (0 when none passed 50 ms): ${stats(zip.longest)}`);
} finally {
  await browser.close();
  await backend.close();
}

/**
 * The Deploy screen of a Git source project on this machine whose working copy has 200 changed files
 * (tracked and untracked); each 15 s refresh of the Git info answers a new last commit, so the panel
 * changes. One figure runs from the answer's arrival (before its JSON is read) to the change laid out.
 */
async function statusPanelRefreshes(browser, count) {
  const { CONNECTION, shopProject } = await import('../shell/ui/e2e/deploy-helpers.mjs');
  let refreshes = 0;
  const files = Array.from({ length: 200 }, (_, i) => `src/module-${i}.js`);
  const git = await startMockBackend({
    projects: [shopProject({ sourceMode: 'git_source', deployConfig: { gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop' } })],
    connections: { c1: CONNECTION },
    routes: {
      'GET /api/git/info': () => {
        refreshes += 1;
        const commit = (0xabc0000 + refreshes).toString(16);
        return [200, { status: 'ok', gitEnabled: true, branch: 'main', lastCommit: commit, commitMessage: `Work ${refreshes}`, workingTreeClean: false, hasTrackedChanges: true, hasUntrackedFiles: true, changedFiles: files }];
      },
      'GET /api/git/branches': () => [200, { status: 'ok', branches: ['main'] }],
      'POST /api/git/status': () => [200, { status: 'ok', gitEnabled: true, branch: 'main', upstream: 'origin/main', ahead: 2, behind: 0, remoteHead: 'abc1234', workingTreeClean: false, hasTrackedChanges: true, hasUntrackedFiles: true, changedFiles: files }],
    },
  });
  try {
    const win = await openDesktopPage(browser, { backendPort: git.port });
    const { page } = win;
    await page.goto(`${win.origin}/projects/shop/deploy`);
    await waitPastStartup(page);
    await page.waitForSelector('[data-testid="git-status-panel"] [data-testid="git-rows"]');
    await page.evaluate(() => {
      window.__refreshes = [];
      const original = window.fetch;
      window.fetch = async (...args) => {
        const response = await original(...args);
        if (String(args[0]).includes('/api/git/info')) window.__arrived = performance.now();
        return response;
      };
      new MutationObserver(() => {
        if (window.__arrived === undefined) return;
        document.body.getBoundingClientRect();
        window.__refreshes.push(performance.now() - window.__arrived);
        window.__arrived = undefined;
      }).observe(document.querySelector('[data-testid="git-status-panel"]'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.waitForFunction((n) => window.__refreshes.length >= n, count, { timeout: (count + 2) * 20000, polling: 500 });
    const out = await page.evaluate(() => window.__refreshes);
    await win.close();
    return out;
  } finally {
    await git.close();
  }
}

/**
 * Keystrokes at the end of `text` in a text area styled `style`, set beside the page's own root (so
 * no script of the page hears them) in a box of its own, then removed.
 */
async function typeInBareTextArea(page, style, text, count) {
  await page.evaluate(
    ([css, value]) => {
      const box = document.createElement('div');
      box.id = 'bench-bare';
      box.style.cssText = 'position:fixed;left:0;top:0;z-index:1000;contain:strict;width:100vw;height:100vh;background:white';
      const area = document.createElement('textarea');
      area.spellcheck = false;
      area.style.cssText = css;
      area.value = value;
      box.append(area);
      document.body.append(box);
      area.focus();
      area.setSelectionRange(value.length, value.length);
    },
    [style, text],
  );
  const times = await typeAtCaret(page, count);
  await page.evaluate(() => document.getElementById('bench-bare').remove());
  return times;
}

/** `count` keystrokes into the focused text area, each from the text inserted at the caret to the next frame. */
async function typeAtCaret(page, count) {
  const times = [];
  for (let i = 0; i < count; i += 1) {
    times.push(
      await page.evaluate(
        () =>
          new Promise((done) => {
            const t0 = performance.now();
            document.execCommand('insertText', false, 'x');
            requestAnimationFrame(() => done(performance.now() - t0));
          }),
      ),
    );
  }
  return times;
}

/**
 * `zipLocalFolder` in a page over an in-memory folder: a quarter binary (incompressible), the rest
 * source-like text. The module is built by vite as the page's bundle is (its packing workers emitted
 * as same-origin scripts) and served from memory. Besides the time, the longest main-thread task seen
 * while packing (the Long Tasks API reports those over 50 ms).
 */
async function zipFolderRuns(browser, count) {
  const { build } = await import('../shell/ui/node_modules/vite/dist/node/index.js');
  const { fileURLToPath } = await import('node:url');
  const root = fileURLToPath(new URL('../shell/ui/', import.meta.url));
  const built = await build({
    root, configFile: false, logLevel: 'silent', publicDir: false,
    build: { write: false, modulePreload: false, minify: true, rollupOptions: { input: `${root}src/files/folderZip.ts`, preserveEntrySignatures: 'exports-only', output: { entryFileNames: 'folderZip.js' } } },
  });
  const files = new Map((Array.isArray(built) ? built : [built]).flatMap((b) => b.output).map((o) => [`/${o.fileName}`, o.type === 'chunk' ? o.code : o.source]));
  const origin = 'http://bench.localhost';
  const page = await browser.newPage();
  await page.route(`${origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>zip</title>' });
    if (!files.has(path)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ contentType: 'text/javascript', body: files.get(path) });
  });
  await page.goto(`${origin}/`);
  await page.evaluate(async () => {
    window.folderZip = await import('/folderZip.js');
  });
  try {
    return await page.evaluate(
      async ([files, bytes, n]) => {
        const size = Math.floor(bytes / files);
        const words = ['const', 'return', 'function', 'value', 'await', 'import', 'export', 'props', 'state', 'render', '=>', '{', '}', ';', 'if', 'else'];
        let seed = 7;
        const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0);
        const content = (i) => {
          const out = new Uint8Array(size);
          if (i % 4 === 0) {
            for (let k = 0; k < size; k += 1) out[k] = next() >>> 24;
            return out;
          }
          let text = '';
          while (text.length < size) text += `${words[next() % words.length]} `;
          return new TextEncoder().encode(text.slice(0, size));
        };
        const folder = (name, children) => ({ kind: 'directory', name, async *values() { yield* children; } });
        const dirs = Array.from({ length: 40 }, (_, d) =>
          folder(`dir-${d}`, Array.from({ length: files / 40 }, (_, f) => {
            const data = content(d * 1000 + f);
            return { kind: 'file', name: `file-${f}.js`, getFile: async () => new File([data], `file-${f}.js`) };
          })),
        );
        const root = folder('app', [...dirs, folder('node_modules', [{ kind: 'file', name: 'skipped.js', getFile: async () => new File(['x'], 'skipped.js') }])]);
        const times = [];
        const longest = [];
        for (let r = 0; r < n; r += 1) {
          let long = 0;
          const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => (long = Math.max(long, e.duration))));
          observer.observe({ type: 'longtask' });
          const t0 = performance.now();
          const blob = await window.folderZip.zipLocalFolder(root);
          times.push(performance.now() - t0);
          await new Promise((done) => setTimeout(done, 100));
          observer.disconnect();
          longest.push(long);
          if (blob.size < bytes / 5) throw new Error(`archive of ${blob.size} bytes`);
        }
        return { times, longest };
      },
      [ZIP_FILES, ZIP_BYTES, count],
    );
  } finally {
    await page.close();
  }
}

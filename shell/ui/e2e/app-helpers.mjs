// Helpers of the project screens' browser tests: a real backend with the project registry, seeding
// it over HTTP, a page in a non-UTC time zone that records message boxes and registry writes, and
// keyboard-only navigation.
import { chmodSync, copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  REAL_BACKEND, desktopOrigin, freePort, httpJson, openBrowserPage, openDesktopPage, sharedStaticServer, startRealBackend, until, waitPastStartup,
} from './harness.mjs';

/** The backend program of this build for the flows whose routes it has. */
export const BACKEND_PROGRAM = process.env.TESSARYN_UI_BACKEND_PROGRAM || REAL_BACKEND;
export const TIME_ZONE = 'Europe/Berlin';

/** Starts the real backend in local mode; null (with the reason) when it has no project registry routes. */
export async function startRegistryBackend(t) {
  if (!BACKEND_PROGRAM) {
    t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
    return null;
  }
  const backend = await startRealBackend({ program: BACKEND_PROGRAM, env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin() } });
  const probe = await httpJson('GET', `${backend.url}/api/mcp/projects`);
  if (probe.status === 404) {
    await backend.close();
    t.skip('this backend has no /api/mcp/projects yet');
    return null;
  }
  return backend;
}

export async function seedProjects(backend, projects) {
  const res = await httpJson('POST', `${backend.url}/api/mcp/projects`, { projects });
  if (res.status !== 200) throw new Error(`seeding projects: ${res.status} ${JSON.stringify(res.body)}`);
}

export async function seedConnections(backend, connections) {
  const res = await httpJson('POST', `${backend.url}/api/deploy/connections`, connections);
  if (res.status !== 200) throw new Error(`seeding connections: ${res.status} ${JSON.stringify(res.body)}`);
}

export async function registry(backend) {
  const res = await httpJson('GET', `${backend.url}/api/mcp/projects`);
  return res.body.projects;
}

export async function profiles(backend) {
  return (await httpJson('GET', `${backend.url}/api/deploy/profiles`)).body.profiles;
}

/**
 * Inside a target host's run: the real backend trusting the target's host key, with the saved
 * connection "t1" to it as the sudo user; null (skipped) when the backend lacks the registry.
 */
export async function backendWithTarget(t, target) {
  const backend = await startRegistryBackend(t);
  if (!backend) return null;
  const ssh = join(backend.home, 'home', '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  writeFileSync(join(ssh, 'known_hosts'), target.knownHosts, { mode: 0o600 });
  await seedConnections(backend, {
    t1: { id: 't1', name: 'Target', host: target.host, port: target.port, username: target.users.sudo.name, password: target.users.sudo.password, provider: 'other' },
  });
  return backend;
}

/** Writes the local deploy history file of a real backend. */
export function seedHistory(backend, entries) {
  const dir = join(backend.home, 'deploy-data', 'history');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'deploy-history.json'), JSON.stringify(entries, null, 2));
}

/**
 * The desktop page at `path`, past the start-up check. Message boxes are recorded in `dialogs` and
 * accepted, or answered by `options.answerDialog(message)` (false declines); `syncs` records every
 * registry write the page sends, with its time.
 */
export async function openApp(browser, backend, path, options = {}) {
  const { answerDialog = () => true, ...pageOptions } = options;
  const win = await openDesktopPage(browser, { backendPort: backend.port, timezoneId: TIME_ZONE, ...pageOptions });
  const dialogs = [];
  const syncs = [];
  const errors = [];
  win.page.on('dialog', (d) => {
    dialogs.push(d.message());
    void (answerDialog(d.message()) ? d.accept() : d.dismiss());
  });
  win.page.on('pageerror', (e) => errors.push(e.message));
  win.page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/mcp/projects') syncs.push({ at: Date.now(), body: r.postDataJSON() });
  });
  await win.page.goto(`${win.origin}${path}`);
  await waitPastStartup(win.page);
  await win.page.waitForSelector('[data-testid="sidebar"]');
  await win.page.evaluate(() => {
    window.__sameDocument = true;
  });
  return { ...win, dialogs, syncs, errors, reloaded: async () => !(await win.page.evaluate(() => window.__sameDocument === true)) };
}

/** Whether the focused element matches the CSS `selector` (and holds `text`, when given). */
export function focusedIs(page, selector, text) {
  return page.evaluate(([s, t]) => {
    const el = document.activeElement;
    return !!el && el.matches(s) && (!t || (el.textContent ?? '').includes(t));
  }, [selector, text ?? '']);
}

/** Presses Tab until the focused element matches `selector` (and holds `text`); fails after `limit` presses. */
export async function tabTo(page, selector, text, limit = 80) {
  for (let i = 0; i < limit; i += 1) {
    if (await focusedIs(page, selector, text)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${selector} ${text ?? ''}`);
}

/** A PNG of the given size, drawn in the page, as a file for an input. */
export async function pngFile(page, width, height, name = 'picture.png') {
  const data = await page.evaluate(
    ([w, h]) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#3b82f6';
      ctx.fillRect(0, 0, w, h);
      ctx.fillStyle = '#f59e0b';
      ctx.fillRect(w / 4, h / 4, w / 2, h / 2);
      return c.toDataURL('image/png').split(',')[1];
    },
    [width, height],
  );
  return { name, mimeType: 'image/png', buffer: Buffer.from(data, 'base64') };
}

/** Width, height and media type of a picture data URL, read by the page. */
export function pictureInfo(page, dataUrl) {
  return page.evaluate(
    (src) =>
      new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight, type: src.slice(5, src.indexOf(';')) });
        img.onerror = () => reject(new Error('not a picture'));
        img.src = src;
      }),
    dataUrl,
  );
}

export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** A configuration that keeps the server on the loopback address (self-host mode binds all by default). */
export const loopbackServer = (yaml) => {
  const host = '  host: "127.0.0.1"\n';
  return /^server:[ \t]*\n/m.test(yaml) ? yaml.replace(/^server:[ \t]*\n/m, (m) => m + host) : `${yaml}\nserver:\n${host}`;
};

/** The real backend in self-host mode for a page on the shared static server: {origin, backend}. */
export async function selfHostInstance(program = BACKEND_PROGRAM) {
  const origin = (await sharedStaticServer()).url;
  const backend = await startRealBackend({ program, env: { TESSARYN_MODE: 'self-host', APP_PUBLIC_URL: origin }, config: loopbackServer });
  return { origin, backend };
}

/**
 * Signs up the administrator admin@example.test (admin-pass-1, the first account) and the plain user
 * plain@example.test (plain-pass-1) on a self-host backend, approving the plain user when signups wait
 * for approval. Resolves to the administrator's access token.
 */
export async function signUpAdminAndPlainUser(backend) {
  for (const [email, password, name] of [['admin@example.test', 'admin-pass-1', 'Admin'], ['plain@example.test', 'plain-pass-1', 'Plain']]) {
    const res = await httpJson('POST', `${backend.url}/auth/signup`, { email, password, name });
    if (res.status !== 200) throw new Error(`signing up ${email}: ${res.status} ${JSON.stringify(res.body)}`);
  }
  const login = await httpJson('POST', `${backend.url}/auth/login`, { identifier: 'admin@example.test', password: 'admin-pass-1' });
  const token = login.body.access_token ?? login.body.token;
  const users = (await fetch(`${backend.url}/admin/users`, { headers: { authorization: `Bearer ${token}` } }).then((r) => r.json())).data;
  const plain = users.find((u) => u.email === 'plain@example.test');
  if (plain?.pending_signup_approval) {
    await fetch(`${backend.url}/admin/users/${encodeURIComponent(plain.username)}`, {
      method: 'PATCH', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify({ signup_approved: true }),
    });
  }
  return token;
}

/** A browser tab on `origin`, signed in through the sign-in screen. */
export async function signInTab(browser, origin, backend, identifier, password) {
  const tab = await openBrowserPage(browser, { origin, storage: { tessaryn_backend_url: backend.url } });
  await tab.page.goto(`${origin}/`);
  await waitPastStartup(tab.page);
  await tab.page.fill('#signin-identifier', identifier);
  await tab.page.fill('#signin-password', password);
  await tab.page.click('button[type="submit"]');
  await tab.page.waitForSelector('[data-testid="sidebar"]');
  return tab;
}

const VEK_NODE_SOURCE = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'vek');

/**
 * The real backend in local mode with the repository's VEK node, which the backend's own supervision
 * starts on a free port with its data in a temporary folder of its own. Resolves once the node
 * reports "connected"; `close()` ends the backend and every node it started, however often it started
 * one again (the watchdog, the restart button): the node outlives the backend by design, so they are
 * found by the data folder they were given. `stopNode()` ends the node alone, `startNode()` asks the
 * backend to start it again. Null (skipped) without a backend program.
 */
export async function startVekBackend(t, env = {}) {
  if (!BACKEND_PROGRAM) {
    t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
    return null;
  }
  const vekPort = await freePort();
  const vekData = mkdtempSync(join(tmpdir(), 'tessaryn-ui-vek-data-'));
  const dataEntry = `VEK_DATA_DIR=${vekData}`;
  const backend = await startRealBackend({
    program: BACKEND_PROGRAM,
    env: {
      TESSARYN_MODE: 'local',
      APP_PUBLIC_URL: await desktopOrigin(),
      VEK_REPO_PATH: VEK_NODE_SOURCE,
      VEK_PORT: String(vekPort),
      VEK_BASE_URL: `http://127.0.0.1:${vekPort}`,
      VEK_DATA_DIR: vekData,
      ...env,
    },
  }).catch(async (error) => {
    await endProcessesWith(dataEntry);
    rmSync(vekData, { recursive: true, force: true });
    throw error;
  });
  const status = async () => (await httpJson('GET', `${backend.url}/api/vek/status`)).body ?? {};
  const waitConnected = () =>
    until(async () => {
      const now = await status();
      return now.state === 'connected' && now;
    }, { timeout: 90000, interval: 250, message: 'the VEK node to report connected' });
  const endGroup = (pid) => {
    try {
      process.kill(-pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
  };
  const close = async () => {
    await backend.close();
    await endProcessesWith(dataEntry);
    rmSync(vekData, { recursive: true, force: true });
  };
  try {
    await waitConnected();
  } catch (error) {
    await close();
    throw new Error(`${error.message}\n${backend.stderr()}`);
  }
  const stopNode = async () => {
    const { pid } = await status();
    if (!(Number(pid) > 0)) throw new Error('the VEK status names no pid');
    endGroup(Number(pid));
    await until(async () => (await status()).state === 'offline', { timeout: 60000, interval: 250, message: 'the backend to see the node offline' });
  };
  const startNode = async () => {
    await httpJson('POST', `${backend.url}/api/vek/restart`, {});
    return waitConnected();
  };
  return {
    ...backend,
    vekPort,
    status,
    stopNode,
    startNode,
    close,
  };
}

/** The ids of this user's processes whose environment holds `entry` ("NAME=value"). */
function processesWith(entry) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(entry)) found.push(Number(name));
    } catch {
      /* ended, or not ours */
    }
  }
  return found;
}

/** Ends every process whose environment holds `entry`: SIGTERM, then SIGKILL for what is left after 10 s. */
async function endProcessesWith(entry) {
  for (const name of ['SIGTERM', 'SIGKILL']) {
    for (const pid of processesWith(entry)) {
      try {
        process.kill(pid, name);
      } catch {
        /* already gone */
      }
    }
    const ended = await until(() => processesWith(entry).length === 0, { timeout: 10000, interval: 100 }).catch(() => false);
    if (ended) return;
  }
  throw new Error(`processes with ${entry} outlived SIGKILL: ${processesWith(entry).join(', ')}`);
}

/** Copies the folder `from` into `to`: files of a megabyte or more (the programs and libraries, which
 * are only read) as hard links where the file system allows, all else as copies. */
function mirrorProgramFolder(from, to, skip = () => false) {
  mkdirSync(to, { recursive: true });
  for (const entry of readdirSync(from, { withFileTypes: true })) {
    if (skip(entry.name)) continue;
    const source = join(from, entry.name);
    const target = join(to, entry.name);
    if (entry.isDirectory()) mirrorProgramFolder(source, target);
    else if (entry.isFile()) {
      try {
        if (statSync(source).size < 1 << 20) throw new Error('small: copied');
        linkSync(source, target);
      } catch {
        copyFileSync(source, target);
      }
    }
  }
}

/**
 * This build's backend installed in a source tree of its own in a temporary folder, as the system
 * update finds one from the program's own path. `form` "repository": a checkout (`server/app/main.cc`
 * marks it, `install/` beside it), the program in `<root>/build/bin`; "install": an installed server
 * edition, `app/` (the checkout) beside `install/`, the program in `<root>/app/build/bin`. `files` maps paths below the
 * root to their text. The program's folder is copied without the test programs, benchmarks and its
 * `data`. Resolves to {root, program, write(path, text, mode), remove()}.
 */
export function sourceTreeInstall({ form = 'repository', files = {}, program = BACKEND_PROGRAM } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tessaryn-source-tree-'));
  const root = join(dir, form === 'install' ? 'tessaryn' : 'checkout');
  const app = form === 'install' ? join(root, 'app') : root;
  const write = (path, text, mode = 0o644) => {
    const file = join(root, path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, text);
    chmodSync(file, mode);
  };
  write(form === 'install' ? 'app/server/app/main.cc' : 'server/app/main.cc', '// the backend\'s main\n');
  mkdirSync(join(root, 'install'), { recursive: true });
  for (const [path, text] of Object.entries(files)) write(path, text, /\.(sh|command)$/.test(path) ? 0o755 : 0o644);
  const bin = join(app, 'build', 'bin');
  mirrorProgramFolder(dirname(program), bin, (name) => name === 'data' || name.includes('_tests') || name.includes('bench'));
  return { root, program: join(bin, 'tessaryn-backend'), write, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

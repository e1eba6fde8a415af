// Helpers of the project screens' browser tests: a real backend with the project registry, seeding
// it over HTTP, a page in a non-UTC time zone that records message boxes and registry writes, and
// keyboard-only navigation.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { REAL_BACKEND, desktopOrigin, freePort, httpJson, openBrowserPage, openDesktopPage, sharedStaticServer, startRealBackend, until, waitPastStartup } from './harness.mjs';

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
 * The desktop page at `path`, past the start-up check. Message boxes are accepted and recorded in
 * `dialogs`; `syncs` records every registry write the page sends, with its time.
 */
export async function openApp(browser, backend, path, options = {}) {
  const win = await openDesktopPage(browser, { backendPort: backend.port, timezoneId: TIME_ZONE, ...options });
  const dialogs = [];
  const syncs = [];
  const errors = [];
  win.page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.accept();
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

/** The VEK node's sources in this checkout. */
export const VEK_REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'vek');

/**
 * The real backend in local mode with the VEK node started by the backend's own supervision (its
 * sources at the checkout's `vek/`, a free port, its data in the backend's temporary folder); waits
 * until the node answers. `stopNode()` ends the node by the pid the backend reports, `startNode()` asks
 * the backend to start it again; `close()` ends the node, then the backend. Null (skipped) without a
 * backend program.
 */
export async function startKnowledgeBackend(t) {
  if (!BACKEND_PROGRAM) {
    t.skip('no backend program (TESSARYN_UI_BACKEND_PROGRAM)');
    return null;
  }
  const vekPort = await freePort();
  const backend = await startRealBackend({
    program: BACKEND_PROGRAM,
    env: { TESSARYN_MODE: 'local', APP_PUBLIC_URL: await desktopOrigin(), VEK_REPO_PATH: VEK_REPO, VEK_BASE_URL: `http://127.0.0.1:${vekPort}` },
  });
  const status = async () => (await httpJson('GET', `${backend.url}/api/vek/status`)).body ?? {};
  const connected = async () => {
    await until(async () => (await status()).state === 'connected', { timeout: 60000, message: 'the VEK node answers' });
    return (await status()).pid;
  };
  let pid = null;
  const stopNode = async () => {
    const current = (await status()).pid ?? pid;
    if (!current) throw new Error('the backend reports no VEK node pid');
    // The node runs in a session of its own: its launcher and the node itself end together.
    try {
      process.kill(-current, 'SIGTERM');
    } catch {
      process.kill(current, 'SIGTERM');
    }
    await until(async () => (await status()).state === 'offline', { timeout: 30000, message: 'the VEK node is down' });
  };
  const startNode = async () => {
    await httpJson('POST', `${backend.url}/api/vek/restart`);
    pid = await connected();
  };
  try {
    // The backend's start-up check starts the node; asking for a start as well would spawn a second one.
    pid = await connected();
  } catch (error) {
    await backend.close();
    throw new Error(`${error.message}\n${backend.stderr?.() ?? ''}`);
  }
  const close = async () => {
    const current = (await status().catch(() => ({}))).pid ?? pid;
    if (current) {
      try {
        process.kill(-current, 'SIGTERM');
      } catch {
        // Already gone.
      }
    }
    await backend.close();
  };
  return { ...backend, vekPort, status, stopNode, startNode, close };
}

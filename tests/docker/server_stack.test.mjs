// The server edition on a real Docker engine (run by tests/docker/run.sh, which starts the engine):
// the source archive packed the way the remote install packs it, install/install.sh run as root into
// a temporary install folder, and the stack checked through its web port only - the UI page at "/"
// and a deep link, /health with the archive's version, a path of every route family reaching the
// backend, the bootstrap administrator signing in in Chromium. Then an upgrade with a newer archive
// keeps .env, the database's rows and the administrator, and `down` leaves no container.
//
// Environment (set by run.sh): DOCKER_HOST, PATH with the `docker compose` wrapper first,
// TESSARYN_PACK_SOURCE (the packer program).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { freePort, launchBrowser, openBrowserPage, screenshot, until, waitPastStartup } from '../../shell/ui/e2e/harness.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PACK = process.env.TESSARYN_PACK_SOURCE;
const ADMIN = { email: 'admin@example.test', password: 'Stack-admin-pass-1' };
// Bounds that only end a hang: a cold build compiles the backend on a busy machine.
const BUILD_BOUND_MS = 45 * 60 * 1000;
const START_BOUND_MS = 5 * 60 * 1000;

const work = mkdtempSync(join(tmpdir(), 'tessaryn-stack-'));
const installDir = join(work, 'srv', 'tessaryn');
let port;
let origin;
let browser;

/** Runs a program to its end; resolves to {code, out} (stdout and stderr together), echoing the output. */
function run(program, args, { env = {}, cwd } = {}) {
  return new Promise((resolveRun) => {
    const child = spawn(program, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const take = (chunk) => {
      out += chunk;
      process.stderr.write(chunk);
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('close', (code) => resolveRun({ code, out }));
  });
}

const docker = (...args) => execFileSync('docker', args, { encoding: 'utf8' }).trim();
const compose = (...args) => run('docker', ['compose', '--project-directory', installDir, '-f', 'install/docker-compose.yml', ...args], { cwd: installDir });
const projectName = () => /^COMPOSE_PROJECT_NAME=(.*)$/m.exec(readFileSync(join(installDir, '.env'), 'utf8'))[1];
const sqlite = (sql) => execFileSync('sqlite3', ['-readonly', join(installDir, 'data', 'data', 'tessaryn.db'), sql], { encoding: 'utf8' }).trim();

/** Packs the checkout as the remote install does; `version` replaces the archive's VERSION (an upgrade's newer archive). */
async function packArchive(name, version) {
  const archive = join(work, `${name}.tar.gz`);
  const packed = execFileSync(PACK, [REPO, archive], { encoding: 'utf8' }).trim();
  if (!version) return { archive, version: packed };
  const unpacked = join(work, `${name}-tree`);
  mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', archive, '-C', unpacked]);
  writeFileSync(join(unpacked, 'VERSION'), `${version}\n`);
  execFileSync('tar', ['-czf', archive, '-C', unpacked, 'app', 'install', 'VERSION']);
  rmSync(unpacked, { recursive: true, force: true });
  return { archive, version };
}

async function install(archive, extra = {}) {
  const started = Date.now();
  const { code, out } = await run('bash', [join(REPO, 'install', 'install.sh')], {
    env: { TESSARYN_INSTALL_DIR: installDir, TESSARYN_FRONTEND_PORT: String(port), TESSARYN_BUNDLED_SRC_TGZ: archive, ...extra },
  });
  const seconds = Math.round((Date.now() - started) / 1000);
  assert.equal(code, 0, `install.sh failed:\n${out.slice(-4000)}`);
  assert.match(out, /\[8\/8\] Building and starting the stack/);
  return seconds;
}

async function get(path, init = {}) {
  const res = await fetch(`${origin}${path}`, { redirect: 'manual', ...init });
  return { status: res.status, type: res.headers.get('content-type') || '', body: await res.text() };
}

/** /health through the web port once the stack serves it. */
const healthy = (version) =>
  until(
    async () => {
      try {
        const h = await get('/health');
        if (h.status !== 200) return null;
        const body = JSON.parse(h.body);
        return body.status === 'healthy' && body.version === version ? body : null;
      } catch {
        return null;
      }
    },
    { timeout: START_BOUND_MS, interval: 500, message: `/health healthy with version ${version}` },
  );

async function signInThroughTheWebPort() {
  const tab = await openBrowserPage(browser, { origin });
  try {
    await tab.page.goto(`${origin}/`);
    await waitPastStartup(tab.page);
    await tab.page.fill('#signin-identifier', ADMIN.email);
    await tab.page.fill('#signin-password', ADMIN.password);
    await tab.page.click('button[type="submit"]');
    await tab.page.waitForSelector('[data-testid="sidebar"]');
    const refused = tab.requests.filter((r) => !r.url.startsWith(origin) && !r.url.startsWith('data:'));
    assert.deepEqual(refused.map((r) => r.url), [], 'the page calls its own origin only');
    await screenshot(tab.page, 'docker-stack-signed-in');
  } finally {
    await tab.close();
  }
}

const login = async () => {
  const res = await get('/auth/login', {
    method: 'POST',
    headers: { 'content-type': 'application/json', origin },
    body: JSON.stringify({ identifier: ADMIN.email, password: ADMIN.password }),
  });
  assert.equal(res.status, 200, `sign-in through the web port: ${res.body}`);
  return JSON.parse(res.body);
};

/** The rows of every table of the backend's database, by table. */
function rowCounts() {
  const tables = sqlite("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name").split('\n').filter(Boolean);
  return Object.fromEntries(tables.map((t) => [t, Number(sqlite(`SELECT count(*) FROM "${t}"`))]));
}

const images = () => docker('images', '--format', '{{.Repository}}:{{.Tag}} {{.Size}}', '--filter', `reference=${projectName()}*`);
const containerOf = (service) =>
  docker('ps', '-q', '--filter', `label=com.docker.compose.project=${projectName()}`, '--filter', `label=com.docker.compose.service=${service}`);

describe('the server edition on a real Docker engine', () => {
  let fresh;
  let index;

  before(async () => {
    assert.ok(PACK, 'TESSARYN_PACK_SOURCE names the packer (tests/docker/run.sh sets it)');
    port = await freePort();
    origin = `http://127.0.0.1:${port}`;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    try {
      await compose('down', '--remove-orphans', '--volumes');
    } catch {
      // no stack was started
    }
    rmSync(work, { recursive: true, force: true });
  });

  test('a fresh install serves the UI, the backend and the administrator through the web port', async () => {
    fresh = await packArchive('fresh');
    const seconds = await install(fresh.archive, {
      TESSARYN_BOOTSTRAP_ADMIN_EMAIL: ADMIN.email,
      TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64: Buffer.from(ADMIN.password).toString('base64'),
    });
    console.log(`fresh install (build and start): ${seconds} s`);
    // The browser's origin is the web port: an operator names the server's public address in .env
    // (APP_PUBLIC_URL, README) and starts the stack again.
    const envFile = join(installDir, '.env');
    if (!/^APP_PUBLIC_URL=/m.test(readFileSync(envFile, 'utf8'))) {
      appendFileSync(envFile, `APP_PUBLIC_URL=${origin}\n`);
      const restarted = await compose('up', '-d');
      assert.equal(restarted.code, 0, restarted.out);
    }
    const health = await healthy(fresh.version);
    assert.equal(health.version, fresh.version);

    index = await get('/');
    assert.equal(index.status, 200);
    assert.match(index.type, /text\/html/);
    assert.match(index.body, /<div id="root">/);
    const deep = await get('/projects/some-project/deploy?tab=history');
    assert.equal(deep.status, 200, 'a deep link is the UI page');
    assert.equal(deep.body, index.body);

    // One path of every family the web service hands to the backend: the backend answers (JSON, or its
    // own pages), never the UI page and never a proxy error.
    const families = [
      ['/health', 200], ['/metrics', null], ['/openapi.json', 200], ['/docs', 200], ['/docs/assets/swagger-ui.css', 200],
      ['/redoc', 200], ['/mcp', null], ['/mcp/no-such-route', null], ['/api/no-such-route', 404], ['/auth/no-such-route', null],
      ['/agents/no-such-route', null], ['/admin/no-such-route', null], ['/files/no-such-route', null],
      ['/workspace/no-such-route', null], ['/ai/no-such-route', null],
    ];
    const answers = [];
    for (const [path, expected] of families) {
      const res = await get(path);
      answers.push([path, res.status, res.body === index.body ? 'UI page' : res.status >= 502 ? 'proxy error' : 'backend']);
      if (expected !== null) assert.equal(res.status, expected, `${path}: ${res.body.slice(0, 200)}`);
    }
    assert.deepEqual(answers.filter(([, , who]) => who !== 'backend'), [], `every family reaches the backend: ${JSON.stringify(answers)}`);
    assert.match((await get('/api/no-such-route')).body, /"detail"/);

    await signInThroughTheWebPort();
  });

  test("the builds were given this host's extra certificate authorities", () => {
    const local = '/usr/local/share/ca-certificates';
    const ours = existsSync(local) ? readdirSync(local).filter((f) => f.endsWith('.crt')) : [];
    const given = readdirSync(join(installDir, 'install', 'ca-certificates'));
    assert.deepEqual(ours.filter((f) => !given.includes(f)), [], 'install.sh copies every local authority into the build context');
    const trusted = docker('run', '--rm', '--entrypoint', 'ls', docker('inspect', '-f', '{{.Image}}', containerOf('backend')), '/usr/local/share/ca-certificates');
    assert.deepEqual(ours.filter((f) => !trusted.split('\n').includes(f)), [], 'the backend image trusts them');
  });

  test('the backend image holds no compiler and no desktop library; the images are recorded', async () => {
    const backendImage = docker('inspect', '-f', '{{.Image}}', containerOf('backend'));
    const probe = docker('run', '--rm', '--entrypoint', 'sh', backendImage, '-c',
      'for p in cc c++ gcc g++ cmake ninja make; do command -v "$p" || true; done; ' +
        "dpkg-query -W -f '${Package}\\n' | grep -E '^(libgtk|libwebkit|libgdk-3|.*-dev$|build-essential$|cmake$|ninja-build$|gcc(-[0-9]+)?$|g\\+\\+(-[0-9]+)?$|cpp(-[0-9]+)?$|binutils$)' || true; " +
        'id -un; ls /app/bin');
    const lines = probe.split('\n');
    const user = lines.find((l) => l === 'tessaryn');
    assert.ok(user, `the backend runs as the unprivileged user: ${probe}`);
    const strays = lines.filter((l) => l.startsWith('/') || /^(libgtk|libwebkit|libgdk-3|.*-dev$|build-essential$|cmake$|ninja-build$|gcc(-\d+)?$|g\+\+(-\d+)?$|cpp(-\d+)?$|binutils$)/.test(l));
    assert.deepEqual(strays, [], 'no compiler, build tool or desktop library in the runtime image');
    for (const file of ['tessaryn-backend', 'liblockwyn.so', 'libtessaryn_images.so', 'libtessaryn_pdf.so', 'vec0.so', 'config.yaml', 'docs-assets', 'golden-core', 'seed', 'VERSION']) {
      assert.ok(lines.includes(file), `/app/bin holds ${file}: ${probe}`);
    }
    assert.ok(!lines.includes('zom_precompress'), 'the build tool stays in the build stage');
    console.log(`images:\n${images()}`);
  });

  test('an upgrade keeps .env, the rows and the administrator; down leaves no container', async () => {
    assert.ok(fresh, 'the fresh install ran');
    const envBefore = readFileSync(join(installDir, '.env'), 'utf8');
    await login();
    const admin = () => sqlite(`SELECT id, email, hashed_password FROM users WHERE email = '${ADMIN.email}'`);
    const adminBefore = admin();
    assert.notEqual(adminBefore, '', 'the bootstrap administrator is a row of data/');
    const rowsBefore = rowCounts();

    const next = await packArchive('upgrade', `${fresh.version.split(/[+ ]/)[0]}+stack-upgrade`);
    const seconds = await install(next.archive, { TESSARYN_UPGRADE: '1' });
    console.log(`upgrade (rebuild and restart): ${seconds} s`);
    await healthy(next.version);

    assert.equal(readFileSync(join(installDir, '.env'), 'utf8'), envBefore, '.env is kept as it was');
    assert.equal(admin(), adminBefore, 'the administrator is kept');
    const rowsAfter = rowCounts();
    const lost = Object.entries(rowsBefore).filter(([t, n]) => !(rowsAfter[t] >= n));
    assert.deepEqual(lost, [], 'no table lost rows');
    await login();
    assert.equal((await get('/')).status, 200);

    const project = projectName();
    const down = await compose('down', '--remove-orphans');
    assert.equal(down.code, 0, down.out);
    assert.equal(docker('ps', '-a', '-q', '--filter', `label=com.docker.compose.project=${project}`), '', 'no container is left');
  });
});

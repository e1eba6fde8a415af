// Our own VEK knowledge node (vek/ at the repository root) as a real peer of the browser tests:
// `node vek/src/server.js` on a free loopback port with its Library and data folders in a temporary
// folder. `backendEnv` is what a real backend needs to use it (and never start a node of its own).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, request } from '../tools/backend-process.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const VEK_SOURCE = resolve(process.env.TESSARYN_SOURCE_DIR ? join(process.env.TESSARYN_SOURCE_DIR, 'vek') : join(here, '..', '..', '..', 'vek'));

/** Starts a node and resolves once its /health answers: {url, library, backendEnv, log(), stop()}. */
export async function startVekNode({ timeoutMs = 30000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tessaryn-ui-vek-'));
  const port = await freePort();
  const library = join(dir, 'library');
  const env = { ...process.env, VEK_HOST: '127.0.0.1', VEK_PORT: String(port), VEK_DATA_DIR: join(dir, 'data'), OLVANOR_LIBRARY_ROOT: library, VEK_SEED_ON_BOOT: 'true' };
  const child = spawn(process.execPath, [join(VEK_SOURCE, 'src', 'server.js')], { env, cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => child.once('exit', r));
  const running = () => child.exitCode === null && child.signalCode === null;
  const stop = async () => {
    if (running()) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => running() && child.kill('SIGKILL'), 3000); // fixed sleep: a kill timer, not a wait
      await exited;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  const url = `http://127.0.0.1:${port}`;
  const end = Date.now() + timeoutMs;
  while (running() && Date.now() < end) {
    try {
      if ((await request('GET', `${url}/health`, { timeoutMs: 2000 })).status === 200) {
        return { url, library, backendEnv: { VEK_BASE_URL: url, OLVANOR_LIBRARY_ROOT: library, VEK_REPO_PATH: join(dir, 'no-install') }, log: () => log, stop };
      }
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  await stop();
  throw new Error(`the VEK node did not answer ${url}/health\n${log}`);
}

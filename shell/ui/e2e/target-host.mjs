// The throwaway SSH target machine of tests/target_host for the browser tests: sshd with its service
// manager stand-ins in network and mount namespaces of their own (see tests/target_host/README.md).
//
// The target's loopback is not ours. A test that talks to it runs in the target's network namespace:
// `runInTarget` starts the test file again under `nsenter --net`, so the backend it starts, the page
// server and Chromium all see the target at 127.0.0.1:<port>.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync, rmSync, chmodSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const TARGET_SCRIPT = resolve(here, '..', '..', '..', 'tests', 'target_host', 'start-target-host.sh');

const executable = (path) => {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
};

/** Why a target host cannot start here ('' when it can). */
export function targetHostUnavailable() {
  if (process.getuid?.() !== 0) return 'the target host needs root (network and mount namespaces)';
  for (const [path, what] of [
    ['/usr/bin/unshare', 'unshare (util-linux)'],
    ['/usr/bin/nsenter', 'nsenter (util-linux)'],
    ['/usr/sbin/sshd', 'sshd (openssh-server)'],
    ['/usr/bin/sudo', 'sudo'],
    ['/usr/bin/python3', "python3 (the target's service manager)"],
  ]) {
    if (!executable(path)) return `${what} is not installed`;
  }
  if (!existsSync(TARGET_SCRIPT)) return `no ${TARGET_SCRIPT}`;
  return '';
}

function password() {
  const chars = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  let out = 'Pw-';
  for (let i = 0; i < 16; i += 1) out += chars[Math.floor(Math.random() * chars.length)];
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms)); // fixed sleep: the step of the bounded polls below
const netnsOf = (pid) => {
  try {
    return readlinkSync(`/proc/${pid}/ns/net`);
  } catch {
    return '';
  }
};

/**
 * Starts a target host. Resolves to {pid, port, users: {login, sudo, nopasswd}, netns, exec(script),
 * path(absolute), knownHostsLine(), log(), close()}.
 */
export async function startTargetHost({ port = 2222 } = {}) {
  const why = targetHostUnavailable();
  if (why) throw new Error(why);
  const state = mkdtempSync(join(tmpdir(), 'tessaryn-target-'));
  chmodSync(state, 0o700);
  const users = { login: { name: 'tlogin', password: password() }, sudo: { name: 'tsudo', password: password() }, nopasswd: { name: 'tnopass', password: password() } };
  writeFileSync(
    join(state, 'users.txt'),
    `${users.login.name} ${users.login.password} none\n${users.sudo.name} ${users.sudo.password} password\n${users.nopasswd.name} ${users.nopasswd.password} nopasswd\n`,
  );
  writeFileSync(join(state, 'key_passphrase'), users.login.password);
  const logFile = join(state, 'target.log');
  const out = openSync(logFile, 'a');
  const child = spawn('/usr/bin/unshare', ['--net', '--mount', '--fork', '--kill-child', '--', '/bin/bash', TARGET_SCRIPT, state, String(port)], {
    cwd: state,
    stdio: ['ignore', out, out],
  });
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  let pid = 0;
  const close = async () => {
    const target = pid ? netnsOf(pid) : '';
    // Every process in the target's network namespace was started by the target host. Rounds until
    // none is left: a master process may replace a worker killed earlier in a round.
    for (let round = 0; target && round < 100; round += 1) {
      let found = false;
      for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
        if (netnsOf(name) === target) {
          try {
            process.kill(Number(name), 'SIGKILL');
            found = true;
          } catch {
            /* gone already */
          }
        }
      }
      if (!found) break;
      await sleep(10); // fixed sleep: a step of the bounded loop above (100 rounds)
    }
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(state, { recursive: true, force: true });
  };

  const deadline = Date.now() + 30000;
  while (!existsSync(join(state, 'pid'))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      const text = log();
      await close();
      throw new Error(`target host did not start:\n${text}`);
    }
    await sleep(20);
  }
  pid = Number(readFileSync(join(state, 'pid'), 'utf8').trim());
  const exec = (script) => {
    const r = spawnSync('/usr/bin/nsenter', ['--target', String(pid), '--mount', '--net', '--', '/bin/bash', '-c', script], { encoding: 'utf8' });
    return { status: r.status ?? 1, out: `${r.stdout ?? ''}${r.stderr ?? ''}` };
  };
  while (exec(`exec 3<>/dev/tcp/127.0.0.1/${port}`).status !== 0) {
    if (child.exitCode !== null || Date.now() > deadline) {
      const text = log();
      await close();
      throw new Error(`sshd of the target host does not answer:\n${text}`);
    }
    await sleep(50);
  }
  return {
    pid,
    port,
    host: '127.0.0.1',
    users,
    netns: `/proc/${pid}/ns/net`,
    exec,
    /** A path inside the target's file system, readable from here. */
    path: (absolute) => join(`/proc/${pid}/root`, absolute),
    /** The known_hosts line of the target's host key. */
    knownHostsLine: () => {
      const [type, key] = readFileSync(join(state, 'ssh_host_ed25519_key.pub'), 'utf8').trim().split(/\s+/);
      return `[127.0.0.1]:${port} ${type} ${key}\n`;
    },
    log,
    close,
  };
}

/**
 * Runs this test file again inside the target's network namespace (the inner run sees
 * TESSARYN_TARGET_HOST, a JSON of the target's facts). Resolves to {status, output}.
 */
export function runInTarget(target, file, extraArgs = []) {
  const facts = JSON.stringify({ pid: target.pid, port: target.port, host: target.host, users: target.users, knownHosts: target.knownHostsLine() });
  const env = { ...process.env, TESSARYN_TARGET_HOST: facts };
  delete env.NODE_TEST_CONTEXT; // the inner run is a test run of its own, not a file of this one
  return new Promise((resolveRun) => {
    const child = spawn('/usr/bin/nsenter', [`--net=${target.netns}`, '--', process.execPath, '--test', '--test-concurrency=1', '--test-reporter=spec', ...extraArgs, file], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (code) => resolveRun({ status: code ?? 1, output }));
  });
}

/** The target's facts inside the inner run, with `exec` and `path` working from within its namespace. */
export function targetFromEnv() {
  const raw = process.env.TESSARYN_TARGET_HOST;
  if (!raw) return null;
  const facts = JSON.parse(raw);
  return {
    ...facts,
    exec: (script) => {
      const r = spawnSync('/usr/bin/nsenter', ['--target', String(facts.pid), '--mount', '--net', '--', '/bin/bash', '-c', script], { encoding: 'utf8' });
      return { status: r.status ?? 1, out: `${r.stdout ?? ''}${r.stderr ?? ''}` };
    },
    path: (absolute) => join(`/proc/${facts.pid}/root`, absolute),
  };
}

/**
 * The outer run of a test file that does its work inside a target host: starts one, runs `file`
 * again in its network namespace, and fails with the inner output when that run fails; tests the
 * inner run skipped are reported as diagnostics of `t`.
 */
export async function runFileInTarget(t, file) {
  const why = targetHostUnavailable();
  if (why) return t.skip(why);
  const host = await startTargetHost();
  try {
    const inner = await runInTarget(host, file);
    process.stderr.write(inner.output);
    if (inner.status !== 0) throw new Error(`the run inside the target host failed:\n${inner.output}`);
    for (const line of inner.output.split('\n').filter((l) => /﹣|# SKIP/.test(l))) t.diagnostic(`skipped inside: ${line.trim()}`);
  } finally {
    await host.close();
  }
}

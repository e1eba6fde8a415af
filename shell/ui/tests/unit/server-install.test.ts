import { describe, expect, it } from 'vitest';
import {
  bootstrapPartial,
  canSafeUpdate,
  captureBody,
  compareVersions,
  installPayload,
  installStartFailureText,
  jobPayload,
  serverJobContext,
  manualInstallCommand,
  pollFailureText,
  probeBaseUrl,
  reconcileAugmentLabel,
  rollbackSnapshotFor,
  snapshotTime,
  takeReconcileResult,
  targetVersionOf,
  updateBlockedTitle,
  versionComparisonLabel,
  type VersionFacts,
} from '../../src/screens/serverInstall/rules';
import { derive, initialState, reducer, type InstallState } from '../../src/screens/serverInstall/state';

const facts = (localVersion: string, serverVersion: string | null, extra: Partial<VersionFacts> = {}): VersionFacts => ({
  host: 'srv',
  localVersion,
  localBuildId: null,
  serverVersion,
  probe: null,
  ...extra,
});

describe('version comparison', () => {
  it.each([
    ['1.4.2', '1.4.2', 'equal'],
    ['1.4.2', '1.4.2-beta', 'equal'],
    ['1.4.2+7', '1.4.2', 'equal'],
    ['1.10.0', '1.9.9', 'local_newer'],
    ['1.4.1', '1.5.0', 'server_newer'],
    ['2.0.0', '10.0.0', 'server_newer'],
    ['1.4', '1.4.2', 'unknown'],
    ['v1.4.2', '1.4.2', 'unknown'],
    [' 1.4.2 ', '1.4.2', 'equal'],
  ])('%s against %s is %s', (local, server, order) => {
    expect(compareVersions(local, server)).toBe(order);
  });

  it.each([
    ['1.4.2', '1.4.2-beta', true, 'Same version (v1.4.2) — you can update to push your current local code without bumping the version number.', ''],
    ['1.4', '1.4.2', false, 'Versions differ (not comparable as semver)', 'Semver strings could not be compared.'],
    ['1.4.1', '1.5.0', false, 'Server ahead of local', 'Local semver is behind the server — upgrade this panel first.'],
    ['1.6.0', '1.5.0', true, 'Update available: v1.5.0 → v1.6.0', ''],
    [
      '1.5.0',
      null,
      false,
      'Server version unknown — confirm the target is reachable or use a completed install record before updating.',
      'Target version unknown — probe the server or use install history.',
    ],
  ])('local %s, server %s: update %s, "%s"', (local, server, safe, label, title) => {
    const f = facts(local, server);
    expect(canSafeUpdate(f)).toBe(safe);
    expect(versionComparisonLabel(f)).toBe(label);
    expect(updateBlockedTitle(f)).toBe(title);
  });

  it('names a differing build only when an ok probe reports one; a blank host gives no label', () => {
    const probe = { ok: true, version: '1.4.2', build_id: 'srv-build' };
    expect(versionComparisonLabel(facts('1.4.2', '1.4.2', { localBuildId: 'mine', probe }))).toBe(
      'Same version v1.4.2 — build differs (server srv-build vs this panel mine). Update to redeploy.',
    );
    expect(versionComparisonLabel(facts('1.4.2', '1.4.2', { localBuildId: 'mine', probe: { ...probe, ok: false } }))).toMatch(/^Same version \(v1\.4\.2\)/);
    expect(versionComparisonLabel(facts('1.4.2', '1.4.2', { host: '  ' }))).toBe('');
    expect(canSafeUpdate(facts('1.4.2', '1.4.2', { host: '' }))).toBe(false);
  });
});

describe('probe base address', () => {
  it.each([
    ['http://203.0.113.5:8090/', 'srv', 8080, 'http://203.0.113.5:8090'],
    ['203.0.113.5:8090/x', '', 8080, 'http://203.0.113.5:8090'],
    ['https://x.example/settings', 'srv', 8080, 'https://x.example'],
    ['http://[::1', 'srv', 8080, null],
    ['', ' srv.example ', 9000, 'http://srv.example:9000'],
    ['', 'srv', 0, 'http://srv:8080'],
    ['  ', '', 8080, null],
  ])('open %j, host %j, port %d → %j', (openUrl, host, port, expected) => {
    expect(probeBaseUrl(openUrl, host, port)).toBe(expected);
  });
});

describe('start conditions and payloads', () => {
  const state = (patch: Partial<InstallState>): InstallState => ({ ...initialState, host: 'srv', username: 'root', ...patch });

  it.each([
    ['', '', false],
    ['a@b.c', '', true],
    ['', 'secret1', true],
    ['a@b.c', '12345', true],
    ['a@b.c', '123456', false],
    ['  ', 'secret1', true],
  ])('bootstrap %j / %j partial: %s', (email, password, partial) => {
    expect(bootstrapPartial(email, password)).toBe(partial);
  });

  it.each<[string, Partial<InstallState>, boolean]>([
    ['a saved server with nothing typed', { savedConnId: 'c1' }, true],
    ['a typed password', { password: 'pw' }, true],
    ['a typed key', { privateKey: 'KEY' }, true],
    ['no credential', {}, false],
    ['no host', { savedConnId: 'c1', host: ' ' }, false],
    ['a job running', { savedConnId: 'c1', jobStatus: 'running' }, false],
    ['a repair being started', { savedConnId: 'c1', repairLoading: true }, false],
    ['a bootstrap e-mail alone', { savedConnId: 'c1', bootstrapEmail: 'a@b.c' }, false],
    ['a 5-character bootstrap password', { savedConnId: 'c1', bootstrapEmail: 'a@b.c', bootstrapPassword: '12345' }, false],
    ['after an error', { savedConnId: 'c1', jobStatus: 'error' }, true],
  ])('canStart with %s: %s', (_, patch, expected) => {
    expect(derive(state(patch)).canStart).toBe(expected);
  });

  it('secondary operations need a finished or idle job and nothing else being started', () => {
    expect(derive(state({ savedConnId: 'c1' })).canReverify).toBe(true);
    expect(derive(state({ savedConnId: 'c1', jobStatus: 'verifying' })).canSecondaryOps).toBe(false);
    expect(derive(state({ savedConnId: 'c1', reconcileLoading: true })).canRepair).toBe(false);
  });

  it('a saved server sends its id and no secret; typed secrets go as typed; blanks get their defaults', () => {
    const saved = jobPayload(state({ savedConnId: 'c1', installDir: ' ', port: 2222 }));
    expect(saved).toEqual({ connection_id: 'c1', host: 'srv', port: 2222, username: 'root', install_dir: '/opt/tessaryn', frontend_port: 8080 });
    const typed = installPayload(state({ password: 'pw', privateKey: ' KEY\n', sudoPassword: 's' }), { ...initialState, dbType: 'postgresql', dbHost: '', dbName: ' ', dbUser: '', dbPort: 0 });
    expect(typed).toMatchObject({ password: 'pw', private_key: 'KEY', sudo_password: 's', db_type: 'postgresql', db_host: 'localhost', db_name: 'tessaryn', db_user: 'tessaryn', db_port: 0 });
    expect(typed.connection_id).toBeUndefined();
    expect(typed.force_reinstall).toBeUndefined();
    const boot = installPayload(state({}), { ...initialState, bootstrapEmail: ' a@b.c ', bootstrapPassword: 'secret1', bootstrapUsername: ' ', forceReinstall: true, scriptUrl: ' https://x/i.sh ' });
    expect(boot).toMatchObject({ bootstrap_admin_email: 'a@b.c', bootstrap_admin_password: 'secret1', force_reinstall: true, install_script_url: 'https://x/i.sh', db_type: 'sqlite' });
    expect('bootstrap_admin_username' in boot).toBe(false);
    expect('db_host' in boot).toBe(false);
    expect('bootstrap_admin_email' in installPayload(state({}), initialState)).toBe(false);
  });

  it('the source archive of a custom install script goes with it, and only with it', () => {
    const digest = 'AB'.repeat(32);
    const source = { ...initialState, sourceUrl: ' https://x/src.tgz ', sourceSha256: ` ${digest} ` };
    expect(installPayload(state({}), { ...source, scriptUrl: 'https://x/i.sh' })).toMatchObject({
      install_script_url: 'https://x/i.sh', source_url: 'https://x/src.tgz', source_sha256: digest.toLowerCase(),
    });
    const uploaded = installPayload(state({}), source);
    expect('source_url' in uploaded || 'source_sha256' in uploaded).toBe(false);
    const none = installPayload(state({}), { ...initialState, scriptUrl: 'https://x/i.sh' });
    expect('source_url' in none || 'source_sha256' in none).toBe(false);
  });

  it.each([
    ['HTTP 401: Sign in required', 'Sign in required (self-host). Only administrators can run remote install.'],
    ['Only administrators can use remote server install.', 'Only administrators can use remote server install in self-host mode.'],
    ['Action not available in this context. x', 'Action not available in this context. x'],
    ['', 'Network error'],
  ])('a refused start %j reads %j', (message, shown) => {
    expect(installStartFailureText(message)).toBe(shown);
  });

  it('only sign-in and administrator refusals end a poll', () => {
    expect(pollFailureText('Sign in required to use remote server install.')).toBe('Sign in required to view install progress.');
    expect(pollFailureText('HTTP 403')).toBe('Lost access (admin only). Sign in again or refresh.');
    expect(pollFailureText('Failed to fetch')).toBeNull();
  });
});

describe('rollback snapshots', () => {
  it.each([
    [{ filename: 'tessaryn-code-20250301T114500Z.tar.gz', date: '2020-01-01T00:00:00Z' }, Date.UTC(2025, 2, 1, 11, 45)],
    [{ filename: 'manual.tar.gz', date: '2025-03-01T11:45:00Z' }, Date.UTC(2025, 2, 1, 11, 45)],
    [{ filename: 'tessaryn-code-2025.tar.gz', date: '2025-03-01T11:45:00Z' }, Date.UTC(2025, 2, 1, 11, 45)],
  ])('%j is read at its stamp, else its date', (snapshot, at) => {
    expect(snapshotTime(snapshot)).toBe(at);
  });

  it('offers the first snapshot within 30 minutes of a completed entry of this host', () => {
    const entry = { install_status: 'completed', host: '10.0.0.5', finished_at: '2025-03-01T12:10:00' };
    const at1135 = { filename: 'tessaryn-code-20250301T113500Z.tar.gz' };
    const at1145 = { filename: 'tessaryn-code-20250301T114500Z.tar.gz' };
    expect(rollbackSnapshotFor(entry, [at1135, at1145], '10.0.0.5')).toBe(at1145);
    expect(rollbackSnapshotFor(entry, [at1135], '10.0.0.5')).toBeNull();
    expect(rollbackSnapshotFor(entry, [at1145], '10.0.0.6')).toBeNull();
    expect(rollbackSnapshotFor({ ...entry, install_status: 'error' }, [at1145], '10.0.0.5')).toBeNull();
    expect(rollbackSnapshotFor({ ...entry, finished_at: '' }, [at1145], '10.0.0.5')).toBeNull();
    expect(rollbackSnapshotFor({ ...entry, finished_at: '2025-03-01T13:10:00+01:00' }, [at1145], '10.0.0.5')).toBe(at1145);
  });
});

describe('job records', () => {
  it('a poll moves the job on and a finished record sets the result fields', () => {
    let s = reducer(initialState, { type: 'patch', patch: { jobStatus: 'installing', sessionKind: 'install', log: ['old'] } });
    s = reducer(s, { type: 'progress', record: { status: 'verifying', progress: 0, log: [] } });
    expect([s.jobStatus, s.progress, s.currentStep, s.log]).toEqual(['verifying', 96, 'Verifying…', ['old']]);
    s = reducer(s, { type: 'progress', record: { status: 'unknown', progress: 0, log: [] } });
    expect(s.jobStatus).toBe('verifying');
    s = reducer(s, {
      type: 'progress',
      record: { status: 'completed', progress: 100, session_kind: 'install', open_url: 'http://h:8090/', frontend_port: 8090, install_verified_local: true, install_resolved: { backend_health_version: '1.2.3', backend_health_build_id: 7 } },
    });
    expect(s).toMatchObject({ jobStatus: 'completed', sessionKind: null, lastCompletedSessionKind: 'install', openUrl: 'http://h:8090/', checklistPortOverride: 8090, installVerifiedLocal: true, installVerifiedPublic: false, cachedTargetVersion: '1.2.3', cachedTargetBuildId: '7' });
    expect(derive(s).targetSettingsHref).toBe('http://h:8090/settings');
    const failed = reducer(s, { type: 'progress', record: { status: 'error', session_kind: 'update', rollback_attempted: true } });
    expect(failed).toMatchObject({ jobStatus: 'error', errorMsg: 'Installation failed', lastRollbackAttempted: true, lastRollbackSucceeded: null, installVerifiedLocal: false });
    const cleared = reducer(failed, { type: 'clear' });
    expect(cleared).toMatchObject({ jobStatus: 'idle', openUrl: '', cachedTargetVersion: null, lastRollbackAttempted: false, activeTab: 'install' });
  });

  it('a finished rollback is told from an update by the snapshot it put back', () => {
    const running = reducer(initialState, { type: 'patch', patch: { jobStatus: 'running', sessionKind: 'update' } });
    const rolledBack = reducer(running, { type: 'progress', record: { status: 'completed', session_kind: 'update', rollback_filename: 'tessaryn-code-1.tar.gz' } });
    expect(rolledBack).toMatchObject({ lastCompletedSessionKind: 'update', lastRollbackFilename: 'tessaryn-code-1.tar.gz' });
    const updated = reducer(rolledBack, { type: 'progress', record: { status: 'completed', session_kind: 'update', to_version: '2.0.0' } });
    expect(updated.lastRollbackFilename).toBeNull();
  });

  it('the target version comes from target_app_version, else install_resolved', () => {
    expect(targetVersionOf({ target_app_version: ' 2.0 ', install_resolved: { backend_health_build_id: 'b' } })).toEqual({ version: '2.0', buildId: 'b' });
    expect(targetVersionOf({ install_resolved: { backend_health_version: ' ' } })).toEqual({ version: null, buildId: null });
    expect(targetVersionOf({})).toEqual({ version: null, buildId: null });
  });
});

describe('reconcile', () => {
  const result = (status: string, ok?: boolean) => ({ drift: { status, items: [] }, actual: ok === undefined ? {} : { health: { ok } } });
  it.each<[string, boolean | undefined, string | null, string]>([
    ['in_sync', undefined, '1.0.0', 'Server matches local · In sync'],
    ['in_sync', undefined, '0.9.0', 'Versions differ · In sync (check details)'],
    ['drift_detected', false, '1.0.0', 'Server version matches local · Drift detected'],
    ['drift_detected', false, null, 'Health failing · Drift detected'],
    ['drift_detected', true, null, 'Drift detected'],
    ['unreachable', undefined, null, 'SSH unreachable · Unreachable'],
    ['partial_unknown', undefined, null, 'Server reachable · Partially unknown'],
    ['scan_failed', undefined, null, 'Scan failed'],
  ])('%s (health %s, server %s): %s', (status, ok, server, label) => {
    expect(reconcileAugmentLabel(result(status, ok), 'srv', '1.0.0', server)).toBe(label);
  });

  it('takes the knowledge fields of the outer answer and sends drift messages one per line', () => {
    const taken = takeReconcileResult({ result: { drift: { items: [{ message: 'a' }, { code: 'x' }, { message: 'b' }] } }, kb_capture_candidate: false, knowledge_trace: { top_reason: 'r' } });
    expect(taken).toMatchObject({ kb_capture_candidate: false, knowledge_trace: { top_reason: 'r' } });
    expect('kb_capture_prefill' in (taken ?? {})).toBe(false);
    expect(takeReconcileResult({ status: 'completed' })).toBeNull();
    const body = captureBody({ title: 't', category: 'Runbook', tags: 'docker, , proxy', related: 'repair_stack', body: 'b', driftCode: 'd' }, taken ?? {}, 'r1', '', 'debug_agent');
    expect(body).toMatchObject({ reconcile_id: 'r1', message: 'a\nb', tags: ['docker', 'proxy'], related_actions: ['repair_stack'], repair_guidance: {}, initiated_by_role_id: 'debug_agent' });
    expect('server_id' in body).toBe(false);
  });
});

describe('manual install line', () => {
  it.each([
    ['https://tessaryn.example.com/api/remote-install/bundled-install.sh', true],
    ['http://tessaryn.example.com/install.sh', false],
    ['https://127.0.0.1:8000/api/remote-install/bundled-install.sh', false],
    ['https://localhost/install.sh', false],
    ['https://192.168.1.4/install.sh', false],
    ['https://10.2.3.4/install.sh', false],
    ['https://172.20.0.1/install.sh', false],
    ['https://[::1]/install.sh', false],
    ['not a url', false],
  ])('%s shows the curl line: %s', (url, shown) => {
    expect(manualInstallCommand(url) !== null).toBe(shown);
  });
});

describe('the role a server job runs under', () => {
  const ops = { id: 'server_ops_agent', label: 'Server Ops Agent' };
  const debug = { id: 'debug_agent', label: 'Debug Agent' };
  it.each([
    // This machine: the "Run as" choice.
    [ops, false, 'server_ops_agent'],
    [debug, false, 'debug_agent'],
    // A self-hosted server: the web interface's server jobs run as admin_agent, whatever was chosen.
    [ops, true, 'admin_agent'],
    [debug, true, 'admin_agent'],
  ])('%j, self-host %j: %j', (chosen, selfHost, role) => {
    expect(serverJobContext(chosen, selfHost)).toEqual({ role_id: role, role, source: 'ui' });
  });
});

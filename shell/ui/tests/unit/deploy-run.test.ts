import { describe, expect, it, vi } from 'vitest';
import { resolveDeployBranch, type BranchSources } from '../../src/deploy/branch';
import {
  archiveForRecord, historyReadsFor, liveRecordIndex, otherDeviceNotice, revertArchive, revertConfirmText, type HistoryRecord, type RollbackArchive,
} from '../../src/deploy/history';
import {
  applyProgress, beginRun, cancelButtonState, deployButtonState, IDLE_RUN, localGitBlock, portConflictText, previewHost, resumedRun, sourceReadyLine, statusBadge, storedSourceLine,
  syncedLine, type DeployButtonInputs, type RunState,
} from '../../src/deploy/run';

describe('rollback archives of history records', () => {
  const archives: RollbackArchive[] = [
    { filename: 'tessaryn-code-20250307T120500Z.tar.gz', date: '2025-03-07T12:05:00Z', size: 1048576 },
    { filename: 'tessaryn-code-20250307T114500Z.tar.gz', date: '2025-03-07T11:45:00Z', size: 2097152 },
    { filename: 'tessaryn-code-20250307T112500Z.tar.gz', date: '2025-03-07T11:25:00Z', size: 3145728 },
    { filename: 'tessaryn-code-20250101T080000Z-job-77.tar.gz', date: '2025-01-01T08:00:00Z', size: 10 },
  ];
  const only = (...names: string[]) => archives.filter((a) => names.some((n) => a.filename.includes(n)));

  it('a name holding the job id matches, however far its date', () => {
    expect(archiveForRecord({ job_id: 'job-77', finished_at: '2025-03-07T12:00:00' }, archives)?.filename).toContain('job-77');
  });

  it.each([
    [['T114500Z', 'T120500Z', 'T112500Z'], 'T114500Z'],
    [['T112500Z'], undefined],
    [['T120500Z'], undefined],
  ])('finished 12:00 UTC with archives %j matches %j', (names, expected) => {
    const hit = archiveForRecord({ job_id: 'job-1', finished_at: '2025-03-07T12:00:00' }, only(...names));
    expect(hit ? hit.filename : undefined).toBe(expected ? `tessaryn-code-20250307${expected}.tar.gz` : undefined);
  });

  it('a record without job id match or finish time has no archive', () => {
    expect(archiveForRecord({ job_id: 'job-9' }, archives)).toBeUndefined();
  });

  it('a snapshot taken before the record finished is never its own', () => {
    const notBefore = new Date('2025-03-07T11:50:00Z');
    expect(archiveForRecord({ finished_at: '2025-03-07T12:00:00' }, only('T114500Z'), notBefore)).toBeUndefined();
  });
});

describe('which version a history card reverts to', () => {
  // Three deploys of one root, a few minutes apart; each snapshotted the server before it changed
  // anything, so v2's code is in the snapshot v3 took, v1's in the one v2 took.
  const deployed = (version: string, job: string, finished: string, extra: Partial<HistoryRecord> = {}): HistoryRecord => ({
    job_id: job, version, status: 'completed', host: 'h', remote_app_root: '/opt/shop', finished_at: finished, ...extra,
  });
  const v3 = deployed('0.0.3', 'j3', '2025-03-07T12:20:30');
  const v2 = deployed('0.0.2', 'j2', '2025-03-07T12:10:30');
  const v1 = deployed('0.0.1', 'j1', '2025-03-07T12:00:30');
  const snaps: RollbackArchive[] = [
    { filename: 'tessaryn-code-20250307T122010Z.tar.gz', date: '2025-03-07T12:20:10Z' }, // taken by v3: holds v2
    { filename: 'tessaryn-code-20250307T121010Z.tar.gz', date: '2025-03-07T12:10:10Z' }, // taken by v2: holds v1
    { filename: 'tessaryn-code-20250307T120010Z.tar.gz', date: '2025-03-07T12:00:10Z' }, // taken by v1: what came before
  ];
  const records = [v3, v2, v1];
  const reverts = (list: HistoryRecord[], serverVersion?: string) => {
    const live = liveRecordIndex(list, serverVersion);
    return list.map((_, i) => revertArchive(i, list, snaps, live)?.filename ?? null);
  };

  it('each card offers the snapshot holding its own version; the live one none', () => {
    expect(reverts(records)).toEqual([null, 'tessaryn-code-20250307T122010Z.tar.gz', 'tessaryn-code-20250307T121010Z.tar.gz']);
  });

  it("after a revert to v2 the server's VERSION makes v2's card the live one", () => {
    expect(liveRecordIndex(records, '0.0.2')).toBe(1);
    expect(liveRecordIndex(records, 'v0.0.2')).toBe(1);
    expect(reverts(records, '0.0.2')).toEqual([null, null, 'tessaryn-code-20250307T121010Z.tar.gz']);
    // A VERSION no record names leaves the newest completed record live.
    expect(liveRecordIndex(records, '9.9.9')).toBe(0);
    expect(liveRecordIndex([{ ...v3, status: 'error' }, v2], undefined)).toBe(-1);
  });

  it('a newer deploy that took no snapshot, or one of another root, offers nothing older', () => {
    const failedEarly = deployed('0.0.4', 'j4', '2025-03-07T13:00:00', { status: 'error' });
    // v3 is not live any more in this list (the newest failed); its holder would be j4's snapshot: none.
    expect(revertArchive(1, [failedEarly, ...records], snaps, -1)).toBeUndefined();
    const elsewhere = deployed('5.0.0', 'jx', '2025-03-07T12:15:00', { remote_app_root: '/opt/other' });
    expect(reverts([v3, elsewhere, v2, v1])).toEqual([null, null, 'tessaryn-code-20250307T122010Z.tar.gz', 'tessaryn-code-20250307T121010Z.tar.gz']);
    // A snapshot named with the newer deploy's job id wins.
    const named = [{ filename: 'tessaryn-code-j2.tar.gz', date: '2024-01-01T00:00:00Z' }, ...snaps];
    expect(revertArchive(2, records, named, 0)?.filename).toBe('tessaryn-code-j2.tar.gz');
  });

  // Deploy v1, v2, v3; revert to v2; deploy v4: v4's deploy snapshotted v2 (what ran), so nothing
  // holds v3 any more. Snapshot names say the version they hold; older ones say none.
  const v4 = deployed('0.0.4', 'j4', '2025-03-07T12:30:30');
  const named = (version: string | undefined, at: string): RollbackArchive => ({
    filename: `tessaryn-code-${version ? `v${version}-` : ''}20250307T${at.replace(/:/g, '')}Z.tar.gz`,
    date: `2025-03-07T${at}Z`,
    ...(version ? { version } : {}),
  });
  it.each<[string, RollbackArchive[], (string | null)[]]>([
    [
      'every snapshot named',
      [named('0.0.2', '12:30:10'), named('0.0.2', '12:20:10'), named('0.0.1', '12:10:10'), named(undefined, '12:00:10')],
      [null, null, 'tessaryn-code-v0.0.2-20250307T123010Z.tar.gz', 'tessaryn-code-v0.0.1-20250307T121010Z.tar.gz'],
    ],
    [
      'only the newest named (older snapshots from before names held versions)',
      [named('0.0.2', '12:30:10'), named(undefined, '12:20:10'), named(undefined, '12:10:10'), named(undefined, '12:00:10')],
      [null, null, 'tessaryn-code-v0.0.2-20250307T123010Z.tar.gz', 'tessaryn-code-20250307T121010Z.tar.gz'],
    ],
    [
      "v4's snapshot pruned away",
      [named('0.0.2', '12:20:10'), named('0.0.1', '12:10:10')],
      [null, null, 'tessaryn-code-v0.0.2-20250307T122010Z.tar.gz', 'tessaryn-code-v0.0.1-20250307T121010Z.tar.gz'],
    ],
    ['a named version no card has', [named('0.0.9', '12:30:10'), named(undefined, '12:10:10')], [null, null, null, 'tessaryn-code-20250307T121010Z.tar.gz']],
  ])('after a revert and a new deploy, %s: each card offers a snapshot holding its version', (_, archives, expected) => {
    const list = [v4, v3, v2, v1];
    const live = liveRecordIndex(list, '0.0.4');
    expect(list.map((_r, i) => revertArchive(i, list, archives, live)?.filename ?? null)).toEqual(expected);
  });

  it('a named version matches with or without its "v"', () => {
    const archive = { filename: 'tessaryn-code-vv0.0.2-20250307T123010Z.tar.gz', date: '2025-03-07T12:30:10Z', version: 'v0.0.2' };
    expect(revertArchive(1, [v3, v2], [archive], 0)?.filename).toBe(archive.filename);
    expect(revertArchive(1, [v3, { ...v2, version: 'v0.0.2' }], [{ ...archive, version: '0.0.2' }], 0)?.filename).toBe(archive.filename);
  });

  it('failed records and those past the first five are never reverted', () => {
    expect(revertArchive(1, [v3, { ...v2, status: 'error' }, v1], snaps, 0)).toBeUndefined();
    const many = Array.from({ length: 7 }, (_, i) => deployed(`0.0.${9 - i}`, `k${i}`, `2025-03-07T12:${String(50 - i * 5).padStart(2, '0')}:30`));
    const wide = Array.from({ length: 7 }, (_, i) => ({ filename: `tessaryn-code-k${i}.tar.gz`, date: '2025-03-07T00:00:00Z' }));
    expect(revertArchive(4, many, wide, 0)?.filename).toBe('tessaryn-code-k3.tar.gz');
    expect(revertArchive(5, many, wide, 0)).toBeUndefined();
  });

  it('the confirmation names the version, the server and the root', () => {
    expect(revertConfirmText(v2, snaps[0], '203.0.113.5', '/opt/shop')).toBe(
      'Are you sure you want to revert to v0.0.2 (tessaryn-code-20250307T122010Z.tar.gz) on 203.0.113.5 at /opt/shop? This will overwrite current project files.',
    );
  });
});

describe('history reads', () => {
  it.each([
    ['direct_deploy', false, [{ includeRemote: false, spinner: true, limit: 1 }]],
    ['direct_deploy', true, [{ includeRemote: false, spinner: true, limit: 20 }]],
    [
      'git_source',
      false,
      [
        { includeRemote: false, spinner: true, limit: 20 },
        { includeRemote: true, spinner: false, limit: 20 },
      ],
    ],
  ] as const)('%s with the History tab %s', (mode, tab, reads) => {
    expect(historyReadsFor(mode, tab)).toEqual(reads);
  });

  it('tells when the newest deploy came from another device', () => {
    expect(otherDeviceNotice('laptop', [{ device: 'desktop' }, { device: 'laptop' }])).toBe('The last deploy was run from desktop, not this device.');
    expect(otherDeviceNotice('laptop', [{ device: 'laptop' }])).toBe('');
    expect(otherDeviceNotice(undefined, [{ device: 'desktop' }])).toBe('');
  });
});

describe('resolveDeployBranch', () => {
  const sources = (extra: Partial<BranchSources>): BranchSources => ({
    chosen: '',
    infoBranch: '',
    branches: [],
    folder: '/srv/code/shop',
    readInfo: vi.fn(async () => ({ gitEnabled: true, branch: '' })),
    readBranches: vi.fn(async () => ({ status: 'ok', branches: [] })),
    ...extra,
  });

  it.each([
    [{ chosen: 'release', infoBranch: 'main', branches: ['dev'] }, 'release'],
    [{ infoBranch: 'main', branches: ['dev'] }, 'main'],
    [{ branches: ['HEAD', 'develop'] }, 'develop'],
    [{ readInfo: async () => ({ gitEnabled: true, branch: 'main' }) }, 'main'],
    [{ readBranches: async () => ({ status: 'ok', branches: ['HEAD', 'feature', 'master'] }) }, 'master'],
    [{ readBranches: async () => ({ status: 'ok', branches: ['HEAD', 'feature'] }) }, 'feature'],
    [{ readInfo: async () => ({ gitEnabled: false }) }, 'main'],
    [{ readInfo: async () => Promise.reject(new Error('404')) }, 'main'],
    [{ folder: '  ' }, ''],
  ] as [Partial<BranchSources>, string][])('%#: gives %j', async (extra, expected) => {
    await expect(resolveDeployBranch(sources(extra))).resolves.toBe(expected);
  });

  it('a branch found by asking is chosen, and the answers are kept', async () => {
    const choose = vi.fn();
    const keepInfo = vi.fn();
    const keepBranches = vi.fn();
    const readBranches = vi.fn(async () => ({ status: 'ok', branches: ['HEAD', 'trunk'] }));
    await resolveDeployBranch(sources({ choose, keepInfo, keepBranches, readBranches }));
    expect(keepInfo).toHaveBeenCalledWith({ gitEnabled: true, branch: '' });
    expect(keepBranches).toHaveBeenCalledWith(['HEAD', 'trunk']);
    expect(choose).toHaveBeenCalledWith('trunk');
  });

  it('a known branch asks nothing', async () => {
    const s = sources({ infoBranch: 'main' });
    await resolveDeployBranch(s);
    expect(s.readInfo).not.toHaveBeenCalled();
  });
});

describe('progress answers', () => {
  const polling: RunState = { ...beginRun(IDLE_RUN, { deployFrontend: true, rebuildFrontend: true, deployBackend: false, runMigrations: false }), jobId: 'j1', jobProjectId: 'p1', sentVersion: '1.4.1', sentNote: 'Fix login' };

  it('a running answer moves progress, step and log; one without a log keeps the lines', () => {
    const first = applyProgress(polling, { status: 'in_progress', progress: 40, current: 'Uploading', log: ['[10:00:01] Uploading'] }, 'p1');
    expect(first.end.ended).toBe(false);
    expect(first.run).toMatchObject({ deployStatus: 'deploying', progress: 40, currentStep: 'Uploading', log: ['[10:00:01] Uploading'] });
    const second = applyProgress(first.run, { status: 'in_progress' }, 'p1');
    expect(second.run).toMatchObject({ progress: 0, currentStep: '', log: ['[10:00:01] Uploading'] });
  });

  it('completed: the reported version wins over the one sent, the note sent is kept', () => {
    const { run, end } = applyProgress(polling, { status: 'completed', progress: 90, effective_version: '1.5.0', deployment_url: 'https://shop.example.com' }, 'p1');
    expect(run).toMatchObject({ deployStatus: 'completed', progress: 100, lastDeployVersion: '1.5.0', lastDeployNote: 'Fix login', deployUrl: 'https://shop.example.com', healthCheckFailed: false });
    expect(end).toMatchObject({ ended: true, ownProject: true, version: '1.5.0' });
    expect(applyProgress(polling, { status: 'completed' }, 'p1').end.version).toBe('1.4.1');
  });

  it('completed with a failed health check shows no "Success"', () => {
    const { run } = applyProgress(polling, { status: 'completed', health_check_failed: true }, 'p1');
    expect(statusBadge(run)).toBe('Health check failed');
  });

  it('error: the answer\'s error, else "Deployment failed"', () => {
    expect(applyProgress(polling, { status: 'error', error: 'Health check timed out' }, 'p1').run.errorMsg).toBe('Health check timed out');
    expect(applyProgress(polling, { status: 'error' }, 'p1').run).toMatchObject({ deployStatus: 'error', errorMsg: 'Deployment failed' });
  });

  it('cancelled: the polling ends with the answer\'s reason, else "Deploy cancelled", under its own badge', () => {
    const { run, end } = applyProgress(polling, { status: 'cancelled', error: 'Cancelled by user.' }, 'p1');
    expect(end.ended).toBe(true);
    expect(run).toMatchObject({ deployStatus: 'cancelled', errorMsg: 'Cancelled by user.' });
    expect(statusBadge(run)).toBe('Cancelled');
    expect(applyProgress(polling, { status: 'cancelled' }, 'p1').run.errorMsg).toBe('Deploy cancelled');
  });

  it.each([
    ['no run', IDLE_RUN, false, { enabled: false, label: 'Cancel', title: 'No deploy is running.' }],
    ['a start not answered yet', { ...polling, jobId: '' }, false, { enabled: false, title: 'The deploy is starting; it can be cancelled once its job has begun.' }],
    ['a running job', polling, false, { enabled: true, label: 'Cancel' }],
    ['a cancel asked', polling, true, { enabled: false, label: 'Cancelling…' }],
    ['a cancelled job', { ...polling, deployStatus: 'cancelled' as const }, true, { enabled: false, title: 'No deploy is running.' }],
    ['a finished job', { ...polling, deployStatus: 'completed' as const }, false, { enabled: false, title: 'No deploy is running.' }],
  ])('Cancel for %s', (_name, run, cancelling, expected) => {
    expect(cancelButtonState(run, cancelling)).toMatchObject(expected);
  });

  it("another project's job shows its progress but sets no version or note here", () => {
    const resumed = resumedRun(IDLE_RUN, { status: 'ok', active: true, job_id: 'jA', app_project_id: 'pA', progress: 30, current: 'Building', log: ['a'] });
    expect(resumed).toMatchObject({ jobId: 'jA', deployStatus: 'deploying', progress: 30, currentStep: 'Building', log: ['a'] });
    const { run, end } = applyProgress(resumed as RunState, { status: 'completed', effective_version: '5.0.0', app_project_id: 'pA' }, 'pB');
    expect(end).toMatchObject({ ended: true, ownProject: false, version: undefined });
    expect(run.lastDeployVersion).toBe('');
    expect(run.lastDeployNote).toBe('');
  });

  it('an inactive answer resumes nothing', () => {
    expect(resumedRun(IDLE_RUN, { status: 'ok', active: false })).toBeNull();
  });

  it('the role label of the job is reported', () => {
    expect(applyProgress(polling, { status: 'in_progress', initiated_by_role_label: 'Ops Agent' }, 'p1').end.roleLabel).toBe('Ops Agent');
  });
});

describe('the deploy button', () => {
  const ready: DeployButtonInputs = {
    deploying: false, projectsLoading: false, hasConnection: true, hasFolder: true, hasDomain: true, checksPass: true, gitMode: false, localInstance: true,
    gitInfo: null, syncStatus: null, gitLoading: false, requireCleanTree: true, gitPreflight: false,
  };
  const gitReady = { ...ready, gitMode: true, gitInfo: { gitEnabled: true }, syncStatus: { ahead: 0, behind: 0, workingTreeClean: true } };

  it.each([
    [{}, 'Deploy Now', true],
    [{ deploying: true }, 'Deploying...', false],
    [{ projectsLoading: true }, 'Loading...', false],
    [{ hasDomain: false }, 'Set Domain', false],
    [{ hasConnection: false }, 'No Server', false],
    [{ checksPass: false }, 'Deploy Now', false],
    [{ hasFolder: false }, 'Deploy Now', false],
  ] as [Partial<DeployButtonInputs>, string, boolean][])('direct mode %j: %j, enabled %s', (extra, label, enabled) => {
    const state = deployButtonState({ ...ready, ...extra });
    expect([state.label, state.enabled]).toEqual([label, enabled]);
  });

  it.each([
    [{}, 'Deploy Now', true],
    [{ gitInfo: null }, 'Checking git...', false],
    [{ gitLoading: true }, 'Checking git...', false],
    [{ syncStatus: { ahead: 2, behind: 1 } }, 'Push Pending Commit First', false],
    [{ syncStatus: { ahead: 0, behind: 3 } }, 'Pull Latest First', false],
    [{ syncStatus: { hasTrackedChanges: true } }, 'Commit Changes First', false],
    [{ syncStatus: { workingTreeClean: false } }, 'Commit Changes First', false],
    [{ syncStatus: { hasTrackedChanges: false, hasUntrackedFiles: true, workingTreeClean: false } }, 'Deploy Now', true],
    [{ syncStatus: { hasTrackedChanges: true }, requireCleanTree: false }, 'Deploy Now', true],
    [{ gitInfo: { gitEnabled: false }, syncStatus: { ahead: 4 } }, 'Deploy Now', true],
    [{ localInstance: false, gitInfo: null, syncStatus: null }, 'Deploy Now', true],
  ] as [Partial<DeployButtonInputs>, string, boolean][])('Git source mode %j: %j, enabled %s', (extra, label, enabled) => {
    const state = deployButtonState({ ...gitReady, ...extra });
    expect([state.label, state.enabled]).toEqual([label, enabled]);
  });

  it('spins while deploying, while projects load and during the Git checks of a run', () => {
    expect(deployButtonState({ ...ready, deploying: true }).busy).toBe(true);
    expect(deployButtonState({ ...ready, projectsLoading: true }).busy).toBe(true);
    expect(deployButtonState({ ...gitReady, gitPreflight: true }).busy).toBe(true);
    expect(deployButtonState(ready).busy).toBe(false);
  });
});

describe('texts of the form', () => {
  it('the preview host replaces "/" and blanks in the branch and cuts it to 30 characters', () => {
    expect(previewHost('feature/new login', 'shop.example.com')).toBe('→ preview-feature-new-login.shop.example.com');
    expect(previewHost('a'.repeat(40), 'x.io')).toBe(`→ preview-${'a'.repeat(30)}.x.io`);
  });

  it('a port conflict names the project that owns the unit, else quotes the server', () => {
    const answer = { requested_port: 8050, suggested_port: 8051, message: 'Port 8050 is in use.' };
    expect(portConflictText(answer, 'Blog')).toBe('Port 8050 is already used by Blog’s deployed service. The next available port is 8051 — it has been selected.');
    expect(portConflictText(answer, undefined)).toBe('Port 8050 is in use.');
  });
});

describe('the working copy check before a Git source deploy on this machine', () => {
  const synced = { gitEnabled: true, upstream: 'origin/main', ahead: 0, behind: 0, workingTreeClean: true, hasTrackedChanges: false };
  it.each([
    [{}, true, ''],
    [synced, true, ''],
    [{ ...synced, fetchError: 'Could not fetch origin' }, true, 'Could not fetch origin'],
    // A failed fetch stops a folder without Git too; nothing else does.
    [{ gitEnabled: false, fetchError: 'no remote', behind: 3 }, true, 'no remote'],
    [{ gitEnabled: false, behind: 3, workingTreeClean: false }, true, ''],
    [{ ...synced, behind: 1 }, true, 'Deploy blocked: this folder is 1 commit behind origin/main. Pull latest before deploying.'],
    [{ ...synced, behind: 2, ahead: 1, upstream: '' }, true, 'Deploy blocked: this folder is 2 commits behind origin. Pull latest before deploying.'],
    [{ ...synced, ahead: 3 }, true, 'Deploy blocked: this folder has 3 local commits that are not on origin/main yet. Click "Commit & push" before deploying.'],
    [{ ...synced, workingTreeClean: false }, true, 'Deploy blocked: this folder has uncommitted local changes. Commit, stash, discard, or disable "Require clean tree" before deploying.'],
    [{ ...synced, hasTrackedChanges: true }, true, 'Deploy blocked: this folder has uncommitted local changes. Commit, stash, discard, or disable "Require clean tree" before deploying.'],
    [{ ...synced, workingTreeClean: false, hasTrackedChanges: true }, false, ''],
    [{ ...synced, behind: 'many' }, true, ''],
  ])('%j (clean tree required: %s) → %j', (status, requireCleanTree, message) => {
    expect(localGitBlock(status, requireCleanTree)).toBe(message);
  });
});

describe('the Git source lines', () => {
  const ready = { gitSourceReady: true, gitSourceCloneUrl: 'ssh://root@host/root/repos/shop.git', gitSourceBareRepoPath: '/root/repos/shop.git', gitSourceServerFolder: '/opt/projects/shop' };
  it.each([
    [ready, 'Source repo ready: ssh://root@host/root/repos/shop.git. Working copy: /opt/projects/shop'],
    [{ ...ready, gitSourceCloneUrl: '' }, 'Source repo ready: /root/repos/shop.git. Working copy: /opt/projects/shop'],
    [{ ...ready, gitSourceServerFolder: undefined }, 'Source repo ready: ssh://root@host/root/repos/shop.git. Working copy: /srv/code/shop'],
    [{ gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop' }, 'Source repo ready: . Working copy: /opt/projects/shop'],
    [{ gitSourceReady: true }, ''],
    [{ ...ready, gitSourceReady: 'yes' }, ''],
    [undefined, ''],
  ])('a project opening with %j shows %j', (deployConfig, line) => {
    expect(storedSourceLine({ deployConfig }, '/srv/code/shop')).toBe(line);
  });

  it('without a folder the working copy is "(unknown)"; a sync names its commit when it has one', () => {
    expect(storedSourceLine({ deployConfig: { ...ready, gitSourceServerFolder: '' } }, '')).toBe('Source repo ready: ssh://root@host/root/repos/shop.git. Working copy: (unknown)');
    expect(sourceReadyLine('/root/repos/shop.git', '')).toBe('Source repo ready: /root/repos/shop.git. Working copy: (unknown)');
    expect(syncedLine('main', 'def5678')).toBe('Synced server copy from main @ def5678');
    expect(syncedLine('main', '')).toBe('Synced server copy from main');
  });
});

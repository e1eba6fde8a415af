// The deploy run of the Deploy screen: its state, and how each progress answer moves it.
import type { DeployScope } from './form';

export type DeployStatus = 'idle' | 'deploying' | 'completed' | 'error' | 'cancelled';

export interface RunState {
  deployStatus: DeployStatus;
  jobId: string;
  /** The project the job deploys (a resumed job may belong to another project). */
  jobProjectId: string;
  progress: number;
  currentStep: string;
  log: string[];
  errorMsg: string;
  deployUrl: string;
  healthCheckFailed: boolean;
  submittedScope: DeployScope | null;
  lastDeployNote: string;
  lastDeployVersion: string;
  /** The version and note the polled job was started with (none for a resumed job). */
  sentVersion: string;
  sentNote: string;
}

export const IDLE_RUN: RunState = {
  deployStatus: 'idle',
  jobId: '',
  jobProjectId: '',
  progress: 0,
  currentStep: '',
  log: [],
  errorMsg: '',
  deployUrl: '',
  healthCheckFailed: false,
  submittedScope: null,
  lastDeployNote: '',
  lastDeployVersion: '',
  sentVersion: '',
  sentNote: '',
};

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** What a finished job changes outside the run itself. */
export interface JobEnd {
  /** The job ended ("completed", "error" or "cancelled"): polling stops. */
  ended: boolean;
  /** The job belongs to the project on screen: its version, note and history may change. */
  ownProject: boolean;
  /** The version the completed job reports, for `currentVersion` (none: leave it). */
  version?: string;
  /** The role label the job reports, for the "Run as" pair. */
  roleLabel?: string;
}

/** The lines of a `log` value, or null when the answer has none. */
function logLines(value: unknown): string[] | null {
  if (!Array.isArray(value)) return null;
  return value.map((line) => (typeof line === 'string' ? line : JSON.stringify(line)));
}

/**
 * The run after one answer of `GET /api/deploy/progress/{job}`. `projectId` is the project on
 * screen: a job of another project shows its progress but never sets this project's version or note.
 */
export function applyProgress(run: RunState, answer: unknown, projectId: string): { run: RunState; end: JobEnd } {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Rec;
  const next: RunState = {
    ...run,
    progress: typeof a.progress === 'number' ? a.progress : 0,
    currentStep: text(a.current),
  };
  const lines = logLines(a.log);
  if (lines) next.log = lines;
  const jobProject = text(a.app_project_id).trim() || run.jobProjectId;
  const ownProject = !jobProject || jobProject === projectId;
  const roleLabel = text(a.initiated_by_role_label).trim() || undefined;
  if (a.status === 'completed') {
    const version = text(a.effective_version).trim() || run.sentVersion || undefined;
    next.deployStatus = 'completed';
    next.errorMsg = '';
    next.progress = 100;
    next.healthCheckFailed = a.health_check_failed === true;
    if (text(a.deployment_url)) next.deployUrl = text(a.deployment_url);
    if (ownProject) {
      next.lastDeployVersion = version ?? '';
      next.lastDeployNote = run.sentNote;
    }
    return { run: next, end: { ended: true, ownProject, version: ownProject ? version : undefined, roleLabel } };
  }
  if (a.status === 'cancelled') {
    next.deployStatus = 'cancelled';
    next.errorMsg = text(a.error) || 'Deploy cancelled';
    return { run: next, end: { ended: true, ownProject, roleLabel } };
  }
  if (a.status === 'error') {
    next.deployStatus = 'error';
    next.errorMsg = text(a.error) || 'Deployment failed';
    return { run: next, end: { ended: true, ownProject, roleLabel } };
  }
  return { run: next, end: { ended: false, ownProject, roleLabel } };
}

/** The run after a confirmed deploy begins (before any check runs). */
export function beginRun(run: RunState, scope: DeployScope): RunState {
  return {
    ...run,
    submittedScope: scope,
    deployStatus: 'deploying',
    progress: 0,
    log: [],
    errorMsg: '',
    currentStep: 'Preparing deployment...',
  };
}

/** The run stopped before or at its start, with a message. */
export function stopRun(run: RunState, message: string): RunState {
  return { ...run, deployStatus: 'error', errorMsg: message };
}

/** The run of a job found running when the screen opens (the newest deploy of any project). */
export function resumedRun(run: RunState, active: unknown): RunState | null {
  const a = (active && typeof active === 'object' ? active : {}) as Rec;
  const jobId = text(a.job_id);
  if (a.active !== true || !jobId) return null;
  return {
    ...run,
    jobId,
    jobProjectId: text(a.app_project_id).trim(),
    deployStatus: 'deploying',
    progress: typeof a.progress === 'number' ? a.progress : 0,
    currentStep: text(a.current),
    log: logLines(a.log) ?? [],
    sentVersion: '',
    sentNote: '',
  };
}

/** The status badge of the progress card. */
export function statusBadge(run: Pick<RunState, 'deployStatus' | 'healthCheckFailed'>): string {
  if (run.deployStatus === 'completed') return run.healthCheckFailed ? 'Health check failed' : 'Success';
  if (run.deployStatus === 'error') return 'Failed';
  if (run.deployStatus === 'cancelled') return 'Cancelled';
  if (run.deployStatus === 'deploying') return 'In Progress';
  return '';
}

/**
 * The progress card's Cancel button: usable while a started job runs, else disabled with the reason.
 * `cancelling`: a cancel was asked and the job has not ended yet.
 */
export function cancelButtonState(run: Pick<RunState, 'deployStatus' | 'jobId'>, cancelling: boolean): { enabled: boolean; label: string; title: string } {
  if (run.deployStatus !== 'deploying') return { enabled: false, label: 'Cancel', title: 'No deploy is running.' };
  if (!run.jobId) return { enabled: false, label: 'Cancel', title: 'The deploy is starting; it can be cancelled once its job has begun.' };
  if (cancelling) return { enabled: false, label: 'Cancelling…', title: 'Cancel asked: the remote command is being ended.' };
  return { enabled: true, label: 'Cancel', title: 'Stop this deploy: its remote command is ended and the job ends cancelled.' };
}

/** "Frontend", "Rebuild", "Backend", "Migrations" for the parts of a submitted scope that were on. */
export function scopeWords(scope: DeployScope | null): string[] {
  if (!scope) return [];
  const out: string[] = [];
  if (scope.deployFrontend) out.push('Frontend');
  if (scope.rebuildFrontend) out.push('Rebuild');
  if (scope.deployBackend) out.push('Backend');
  if (scope.runMigrations) out.push('Migrations');
  return out;
}

/** The preview host line: "→ preview-<branch>.<domain>", the branch with "/" and blanks as "-", cut to 30. */
export function previewHost(branch: string, domain: string): string {
  const safe = branch.replace(/[/\s]/g, '-').slice(0, 30);
  return `→ preview-${safe}.${domain.trim()}`;
}

/** "Port <requested> is already used by <name>’s deployed service. The next available port is <suggested> — it has been selected." */
export function portConflictText(answer: Rec, ownerName: string | undefined): string {
  if (ownerName !== undefined) {
    return `Port ${String(answer.requested_port ?? '')} is already used by ${ownerName}’s deployed service. The next available port is ${String(
      answer.suggested_port ?? '',
    )} — it has been selected.`;
  }
  return text(answer.message);
}

// ---- The deploy button -----------------------------------------------------------------------------

type GitAnswer = Record<string, unknown> | null;

/** Tracked changes in a Git answer: its `hasTrackedChanges`, else a `workingTreeClean` that is false. */
export function hasTrackedChanges(answer: GitAnswer): boolean {
  if (!answer) return false;
  if (typeof answer.hasTrackedChanges === 'boolean') return answer.hasTrackedChanges;
  return answer.workingTreeClean === false;
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export interface DeployButtonInputs {
  deploying: boolean;
  projectsLoading: boolean;
  hasConnection: boolean;
  hasFolder: boolean;
  hasDomain: boolean;
  /** The folder, domain, port and alias checks (and the layout checks) pass. */
  checksPass: boolean;
  gitMode: boolean;
  localInstance: boolean;
  gitInfo: GitAnswer;
  syncStatus: GitAnswer;
  gitLoading: boolean;
  requireCleanTree: boolean;
  /** The Git checks of a confirmed deploy run. */
  gitPreflight: boolean;
}

/** The deploy button's label, whether it may be pressed, and whether it spins. */
export function deployButtonState(i: DeployButtonInputs): { label: string; enabled: boolean; busy: boolean } {
  const localGit = i.gitMode && i.localInstance;
  const gitPending = localGit && (i.gitLoading || !i.gitInfo || !i.syncStatus);
  let block = '';
  if (localGit && !gitPending && i.gitInfo?.gitEnabled === true) {
    if (count(i.syncStatus?.ahead) > 0) block = 'Push Pending Commit First';
    else if (count(i.syncStatus?.behind) > 0) block = 'Pull Latest First';
    else if (i.requireCleanTree && (hasTrackedChanges(i.syncStatus) || hasTrackedChanges(i.gitInfo))) block = 'Commit Changes First';
  }
  let label: string;
  if (i.deploying) label = 'Deploying...';
  else if (i.projectsLoading) label = 'Loading...';
  else if (gitPending) label = 'Checking git...';
  else if (block) label = block;
  else if (i.hasConnection && i.hasDomain) label = 'Deploy Now';
  else if (i.hasConnection) label = 'Set Domain';
  else label = 'No Server';
  const enabled = i.hasConnection && i.hasFolder && i.hasDomain && i.checksPass && !i.deploying && !i.projectsLoading && !gitPending && !block;
  return { label, enabled, busy: i.deploying || i.projectsLoading || (i.gitMode && i.gitPreflight) };
}

/** "commit" for one, else "commits". */
export function commits(n: number): string {
  return n === 1 ? 'commit' : 'commits';
}

/**
 * What stops a confirmed deploy of a Git source project on this machine, from the working copy's
 * `POST /api/git/status` answer: a failed fetch, commits behind or ahead of the upstream, and
 * uncommitted changes when a clean tree is required (untracked files count: the deploy job's own
 * check counts them). '' lets the deploy go on.
 */
export function localGitBlock(status: Rec, requireCleanTree: boolean): string {
  const upstream = text(status.upstream) || 'origin';
  const behind = count(status.behind);
  const ahead = count(status.ahead);
  if (text(status.fetchError)) return text(status.fetchError);
  if (status.gitEnabled !== true) return '';
  if (behind > 0) return `Deploy blocked: this folder is ${behind} ${commits(behind)} behind ${upstream}. Pull latest before deploying.`;
  if (ahead > 0) return `Deploy blocked: this folder has ${ahead} local ${commits(ahead)} that are not on ${upstream} yet. Click "Commit & push" before deploying.`;
  if (requireCleanTree && (status.workingTreeClean === false || status.hasTrackedChanges === true)) {
    return 'Deploy blocked: this folder has uncommitted local changes. Commit, stash, discard, or disable "Require clean tree" before deploying.';
  }
  return '';
}

// ---- The Git source lines of the progress card -------------------------------------------------------

/** "Source repo ready: <repository>. Working copy: <folder>" ("(unknown)" without a folder). */
export function sourceReadyLine(repository: string, workingCopy: string): string {
  return `Source repo ready: ${repository}. Working copy: ${workingCopy || '(unknown)'}`;
}

/**
 * The line a project opens with: its stored server repository once it is ready (the working copy
 * falls back to the form's folder), else ''.
 */
export function storedSourceLine(project: { deployConfig?: unknown }, formFolder: string): string {
  const config = project.deployConfig && typeof project.deployConfig === 'object' && !Array.isArray(project.deployConfig) ? (project.deployConfig as Rec) : {};
  const repository = text(config.gitSourceCloneUrl) || text(config.gitSourceBareRepoPath);
  if (config.gitSourceReady !== true || !(repository || text(config.gitSourceServerFolder))) return '';
  return sourceReadyLine(repository, text(config.gitSourceServerFolder) || formFolder);
}

/** "Synced server copy from <branch>", with " @ <commit>" when the sync names one. */
export function syncedLine(branch: string, commit: string): string {
  return `Synced server copy from ${branch}${commit ? ` @ ${commit}` : ''}`;
}

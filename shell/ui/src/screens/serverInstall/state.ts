// The server install screen's one state record and its reducer: the target form, install options,
// versions, roles, job fields and busy flags, and the transitions a job record drives (a poll, a
// reconnect, a reopened history entry, clearing the result).
import { PRODUCT_VERSION } from '../../config';
import { portOfField, shownPortText, typedPortProblem, type TypedPort, type TypedPortRule } from '../servers/rules';
import {
  asRec,
  bootstrapPartial,
  canSafeUpdate,
  credentialPresent,
  originOf,
  serverVersionForCompare,
  targetVersionOf,
  verifiedFlagsOf,
  type KbCaptureForm,
  type Probe,
  type Rec,
  type VersionFacts,
} from './rules';

export type JobStatus = 'idle' | 'installing' | 'running' | 'verifying' | 'completed' | 'error' | 'cancelled';
export type SessionKind = 'install' | 'update' | 'repair' | 'reverify';
export type Tab = 'install' | 'history' | 'troubleshoot' | 'advanced';
export interface RolePair {
  id: string;
  label: string;
}

export const initialState = {
  // target form
  savedConnId: '',
  host: '',
  /** The SSH port the jobs use: 22 for a cleared field, else what was typed (0 for what is no number). */
  port: 22,
  /** The SSH port field's text as typed (null: the field shows `port`); likewise each port of PORT_FIELDS. */
  portTyped: null as TypedPort | null,
  username: '',
  password: '',
  privateKey: '',
  sudoPassword: '',
  // install options
  installDir: '/opt/tessaryn',
  frontendPort: 8080,
  frontendPortTyped: null as TypedPort | null,
  scriptUrl: '',
  sourceUrl: '',
  sourceSha256: '',
  openUfwAfterInstall: true,
  openHetznerCloudFirewall: false,
  forceReinstall: false,
  dbType: 'sqlite' as 'sqlite' | 'postgresql',
  dbHost: 'localhost',
  /** 0: a cleared field, the database server's default port. */
  dbPort: 5432,
  dbPortTyped: null as TypedPort | null,
  dbName: 'tessaryn',
  dbUser: 'tessaryn',
  dbPassword: '',
  bootstrapEmail: '',
  bootstrapPassword: '',
  bootstrapUsername: '',
  // versions
  localControlVersion: PRODUCT_VERSION as string,
  localControlBuildId: null as string | null,
  targetProbe: null as Probe | null,
  targetProbeLoading: false,
  cachedTargetVersion: null as string | null,
  cachedTargetBuildId: null as string | null,
  // roles
  installRunAs: { id: 'admin_agent', label: 'Admin Agent' } as RolePair,
  updateRunAs: { id: 'admin_agent', label: 'Admin Agent' } as RolePair,
  reconcileRunAs: { id: 'debug_agent', label: 'Debug Agent' } as RolePair,
  repairRunAs: { id: 'server_ops_agent', label: 'Server Ops Agent' } as RolePair,
  // job fields
  jobStatus: 'idle' as JobStatus,
  jobId: null as string | null,
  progress: 0,
  currentStep: '',
  log: [] as string[],
  errorMsg: '',
  sessionKind: null as SessionKind | null,
  lastCompletedSessionKind: null as string | null,
  /** The snapshot a finished manual rollback put back (none for an update). */
  lastRollbackFilename: null as string | null,
  jobFromVersion: null as string | null,
  jobToVersion: null as string | null,
  jobRunningAsLabel: null as string | null,
  openUrl: '',
  checklistPortOverride: null as number | null,
  installVerifiedLocal: null as boolean | null,
  installVerifiedPublic: null as boolean | null,
  verificationFailureCode: null as string | null,
  lastRollbackAttempted: false,
  lastRollbackSucceeded: null as boolean | null,
  usedBootstrapForLastInstall: false,
  restoredFromBackend: false,
  openedFromHistory: false,
  firewallCmdCopied: false,
  offlineFwCopied: false,
  // busy flags
  reverifyLoading: false,
  repairLoading: false,
  updateLoading: false,
  cancelLoading: false,
  reconcileLoading: false,
  updateConfirmOpen: false,
  activeTab: 'install' as Tab,
  // history and rollback
  installHistory: [] as Rec[],
  historyOpeningId: null as string | null,
  remoteRollbacks: [] as Rec[],
  loadingRollbacks: false,
  // reconcile and knowledge capture
  reconcileResult: null as Rec | null,
  reconcileJobId: null as string | null,
  reconcileHistoryItems: [] as Rec[],
  kbCapture: { title: '', category: 'Troubleshooting', tags: '', related: '', body: '', driftCode: '' } as KbCaptureForm,
  kbCaptureOpen: false,
  kbCaptureSaving: false,
};

export type InstallState = typeof initialState;

export type Action =
  | { type: 'patch'; patch: Partial<InstallState> }
  | { type: 'progress'; record: Rec }
  | { type: 'reconnectActive'; answer: Rec }
  | { type: 'reconnectFinished'; record: Rec }
  | { type: 'historyEntry'; record: Rec }
  | { type: 'clear' };

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const nonBlank = (v: unknown): string | null => (typeof v === 'string' && v.trim() ? v.trim() : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const lines = (v: unknown): string[] => (Array.isArray(v) ? v.map((l) => String(l)) : []);
const kindOf = (v: unknown): SessionKind | null => (v === 'install' || v === 'update' || v === 'repair' || v === 'reverify' ? v : null);

export const isActive = (s: Pick<InstallState, 'jobStatus'>) => s.jobStatus === 'installing' || s.jobStatus === 'running' || s.jobStatus === 'verifying';

/** The job fields as a fresh screen has them. */
const JOB_RESET: Partial<InstallState> = {
  jobStatus: 'idle',
  jobId: null,
  progress: 0,
  log: [],
  errorMsg: '',
  openUrl: '',
  currentStep: '',
  checklistPortOverride: null,
  restoredFromBackend: false,
  openedFromHistory: false,
  usedBootstrapForLastInstall: false,
  installVerifiedLocal: null,
  installVerifiedPublic: null,
  verificationFailureCode: null,
  sessionKind: null,
  activeTab: 'install',
  cachedTargetVersion: null,
  cachedTargetBuildId: null,
  updateConfirmOpen: false,
  lastCompletedSessionKind: null,
  lastRollbackFilename: null,
  jobFromVersion: null,
  jobToVersion: null,
  lastRollbackAttempted: false,
  lastRollbackSucceeded: null,
  jobRunningAsLabel: null,
};

/** One progress answer applied to the record. */
function applyProgress(s: InstallState, r: Rec): InstallState {
  const n: InstallState = { ...s };
  n.progress = num(r.progress) ?? 0;
  n.currentStep = str(r.current) ?? '';
  const label = nonBlank(r.initiated_by_role_label);
  if (label) n.jobRunningAsLabel = label;
  const log = lines(r.log);
  // An unchanged log keeps its list, so the log pane is not rendered again.
  if (log.length > 0 && !(log.length === s.log.length && log.every((l, i) => l === s.log[i]))) n.log = log;
  if (r.session_kind !== undefined && r.session_kind !== null) n.sessionKind = kindOf(r.session_kind);
  if ('from_version' in r) n.jobFromVersion = str(r.from_version);
  if (typeof r.to_version === 'string' && r.to_version) n.jobToVersion = r.to_version;
  switch (r.status) {
    case 'installing':
    case 'running':
      n.jobStatus = r.status;
      break;
    case 'verifying':
      n.jobStatus = 'verifying';
      n.progress = num(r.progress) || 96;
      n.currentStep = str(r.current) || 'Verifying…';
      break;
    case 'completed': {
      n.lastCompletedSessionKind = str(r.session_kind);
      n.lastRollbackFilename = str(r.rollback_filename);
      n.sessionKind = null;
      n.jobStatus = 'completed';
      n.progress = 100;
      if (typeof r.open_url === 'string') n.openUrl = r.open_url;
      if (num(r.frontend_port) !== null) n.checklistPortOverride = num(r.frontend_port);
      if (typeof r.bootstrap_used === 'boolean') n.usedBootstrapForLastInstall = r.bootstrap_used;
      const flags = verifiedFlagsOf(r);
      n.installVerifiedLocal = flags.local;
      n.installVerifiedPublic = flags.public;
      n.verificationFailureCode = null;
      const resolved = asRec(r.install_resolved);
      const version = nonBlank(resolved.backend_health_version);
      if (version) {
        n.cachedTargetVersion = version;
        n.cachedTargetBuildId = resolved.backend_health_build_id != null ? String(resolved.backend_health_build_id) : null;
      }
      break;
    }
    case 'error':
      n.lastCompletedSessionKind = str(r.session_kind);
      n.lastRollbackAttempted = r.rollback_attempted === true;
      n.lastRollbackSucceeded = typeof r.rollback_succeeded === 'boolean' ? r.rollback_succeeded : null;
      n.sessionKind = null;
      n.jobStatus = 'error';
      n.errorMsg = nonBlank(r.error) ?? 'Installation failed';
      n.installVerifiedLocal = false;
      n.installVerifiedPublic = false;
      n.verificationFailureCode = str(r.verification_failure_code);
      break;
    case 'cancelled':
      n.lastCompletedSessionKind = str(r.session_kind);
      n.sessionKind = null;
      n.jobStatus = 'cancelled';
      n.errorMsg = nonBlank(r.error) ?? 'Installation was cancelled';
      break;
    default:
      break;
  }
  return n;
}

/** Whether a progress record ends the job (polling stops). */
export const isFinalStatus = (status: unknown) => status === 'completed' || status === 'error' || status === 'cancelled';

function applyReconnectActive(s: InstallState, a: Rec): InstallState {
  const status = a.status === 'verifying' || a.status === 'installing' ? a.status : 'running';
  const log = lines(a.log);
  return {
    ...s,
    activeTab: 'install',
    restoredFromBackend: false,
    openedFromHistory: false,
    jobId: String(a.job_id),
    jobStatus: status,
    sessionKind: kindOf(a.session_kind),
    installVerifiedLocal: null,
    installVerifiedPublic: null,
    verificationFailureCode: null,
    progress: num(a.progress) ?? 0,
    currentStep: str(a.current) ?? '',
    log: log.length > 0 ? log : s.log,
    openUrl: typeof a.open_url === 'string' ? a.open_url : s.openUrl,
    checklistPortOverride: num(a.frontend_port) ?? s.checklistPortOverride,
    usedBootstrapForLastInstall: typeof a.bootstrap_used === 'boolean' ? a.bootstrap_used : s.usedBootstrapForLastInstall,
  };
}

/** The record fields a finished job (last finished or a history entry) brings along. */
function finishedFields(s: InstallState, r: Rec): InstallState {
  const target = targetVersionOf(r);
  return {
    ...s,
    jobId: String(r.job_id),
    checklistPortOverride: num(r.frontend_port),
    usedBootstrapForLastInstall: r.bootstrap_used === true,
    progress: num(r.progress) ?? 0,
    currentStep: str(r.current) ?? '',
    lastCompletedSessionKind: str(r.session_kind),
    lastRollbackFilename: str(r.rollback_filename),
    jobFromVersion: str(r.from_version),
    jobToVersion: str(r.to_version),
    lastRollbackAttempted: r.rollback_attempted === true,
    lastRollbackSucceeded: typeof r.rollback_succeeded === 'boolean' ? r.rollback_succeeded : null,
    cachedTargetVersion: target.version,
    cachedTargetBuildId: target.buildId,
    activeTab: 'install',
  };
}

function applyReconnectFinished(s: InstallState, r: Rec): InstallState {
  const log = lines(r.log);
  const n = finishedFields(s, r);
  n.restoredFromBackend = true;
  n.openedFromHistory = false;
  if (log.length > 0) n.log = log;
  if (typeof r.open_url === 'string') n.openUrl = r.open_url;
  if (r.install_status === 'completed') {
    const flags = verifiedFlagsOf(r);
    return { ...n, jobStatus: 'completed', errorMsg: '', installVerifiedLocal: flags.local, installVerifiedPublic: flags.public };
  }
  if (r.install_status === 'cancelled') {
    return { ...n, jobStatus: 'cancelled', installVerifiedLocal: null, installVerifiedPublic: null, errorMsg: nonBlank(r.error) ?? 'Installation was cancelled', cachedTargetVersion: s.cachedTargetVersion, cachedTargetBuildId: s.cachedTargetBuildId };
  }
  return {
    ...n,
    jobStatus: 'error',
    installVerifiedLocal: null,
    installVerifiedPublic: null,
    verificationFailureCode: str(r.verification_failure_code),
    errorMsg: nonBlank(r.error) ?? 'Installation failed',
  };
}

function applyHistoryEntry(s: InstallState, r: Rec): InstallState {
  const n = finishedFields(s, r);
  Object.assign(n, {
    openedFromHistory: true,
    restoredFromBackend: false,
    openUrl: str(r.open_url) ?? '',
    log: lines(r.log),
    firewallCmdCopied: false,
    installVerifiedLocal: null,
    installVerifiedPublic: null,
    verificationFailureCode: null,
  });
  switch (r.install_status) {
    case 'completed': {
      const flags = verifiedFlagsOf(r);
      return { ...n, jobStatus: 'completed', errorMsg: '', installVerifiedLocal: flags.local, installVerifiedPublic: flags.public };
    }
    case 'cancelled':
      return { ...n, jobStatus: 'cancelled', errorMsg: nonBlank(r.error) ?? 'Installation was cancelled' };
    case 'error':
      return { ...n, jobStatus: 'error', installVerifiedLocal: false, installVerifiedPublic: false, verificationFailureCode: str(r.verification_failure_code), errorMsg: nonBlank(r.error) ?? 'Installation failed' };
    default:
      return { ...n, jobStatus: 'error', verificationFailureCode: str(r.verification_failure_code), errorMsg: nonBlank(r.error) ?? 'Unknown install status' };
  }
}

export function reducer(s: InstallState, a: Action): InstallState {
  switch (a.type) {
    case 'patch':
      return { ...s, ...a.patch };
    case 'progress':
      return applyProgress(s, a.record);
    case 'reconnectActive':
      return applyReconnectActive(s, a.answer);
    case 'reconnectFinished':
      return applyReconnectFinished(s, a.record);
    case 'historyEntry':
      return applyHistoryEntry(s, a.record);
    case 'clear':
      return { ...s, ...JOB_RESET };
    default:
      return s;
  }
}

/**
 * The port fields of the screen. Each keeps the port the jobs carry under its key and the text as
 * typed under `<key>Typed`; what is no port is kept, said under the field and holds the jobs back.
 */
export const PORT_FIELDS = {
  port: { name: 'SSH port', cleared: 22 },
  frontendPort: { name: 'Frontend port', cleared: 8080 },
  dbPort: { name: 'PostgreSQL port', cleared: 0 },
} satisfies Record<string, TypedPortRule>;
export type PortKey = keyof typeof PORT_FIELDS;
type PortFields = Pick<InstallState, PortKey | `${PortKey}Typed`>;

/** What typing into a port field changes: the port it holds and the text, which stays as typed. */
export const typedPortPatch = (key: PortKey, text: string, unreadable: boolean): Partial<InstallState> => ({
  [key]: portOfField(text, unreadable, PORT_FIELDS[key].cleared),
  [`${key}Typed`]: { text, unreadable },
});

/** What a port field shows. */
export const shownPort = (s: PortFields, key: PortKey) => shownPortText(s[`${key}Typed`], s[key], PORT_FIELDS[key].cleared);

/** What a port field says while it shows what is no port (naming the field), else ''. */
export const portProblemOf = (s: PortFields, key: PortKey) => typedPortProblem(s[`${key}Typed`], s[key], PORT_FIELDS[key]);

/** The values every part of the screen reads, derived from the record. */
export function derive(s: InstallState) {
  const active = isActive(s);
  // A job never runs on a port other than the one typed: while a field holds no port, nothing starts.
  // The database port counts only for PostgreSQL (SQLite sends none).
  const portProblems: Record<PortKey, string> = {
    port: portProblemOf(s, 'port'),
    frontendPort: portProblemOf(s, 'frontendPort'),
    dbPort: s.dbType === 'postgresql' ? portProblemOf(s, 'dbPort') : '',
  };
  const portProblem = Object.values(portProblems).filter(Boolean).join(' ');
  const hostOk = s.host.trim() !== '' && s.username.trim() !== '';
  const credential = credentialPresent(s);
  const partial = bootstrapPartial(s.bootstrapEmail, s.bootstrapPassword);
  const serverVersion = serverVersionForCompare(s.targetProbe, s.cachedTargetVersion);
  const facts: VersionFacts = { host: s.host, localVersion: s.localControlVersion, localBuildId: s.localControlBuildId, serverVersion, probe: s.targetProbe };
  const canSecondaryOps = hostOk && credential && !portProblem && ['idle', 'completed', 'error', 'cancelled'].includes(s.jobStatus);
  const anyBusy = s.reverifyLoading || s.repairLoading || s.updateLoading || s.reconcileLoading;
  const installedOrigin = s.openUrl.trim() ? originOf(s.openUrl) : null;
  return {
    active,
    facts,
    serverVersion,
    bootstrapPartial: partial,
    credentialPresent: credential,
    secretTyped: s.password.trim() !== '' || s.privateKey.trim() !== '',
    portProblems,
    portProblem,
    canStart: hostOk && !portProblem && !active && !s.reverifyLoading && !s.repairLoading && !s.updateLoading && credential && !partial,
    canSecondaryOps,
    canReverify: canSecondaryOps && !anyBusy,
    canRepair: canSecondaryOps && !anyBusy,
    canRunUpdateJob: canSecondaryOps && !anyBusy,
    canReconcile: canSecondaryOps && !anyBusy,
    canSafeUpdate: canSafeUpdate(facts),
    checklistPort: s.checklistPortOverride ?? s.frontendPort,
    installedOrigin,
    targetSettingsHref: installedOrigin ? `${installedOrigin}/settings` : null,
  };
}

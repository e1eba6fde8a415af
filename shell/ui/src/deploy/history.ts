// Deploy history on the Deploy screen: which code archive on the server belongs to a record, which
// records may be reverted, and which reads the screen makes when.
import { parseBackendTime } from '../widgets/time';
import type { SourceMode } from './versions';

export interface HistoryRecord {
  job_id?: string;
  status?: string;
  app_project_id?: string;
  namespace?: string;
  domain?: string;
  host?: string;
  remote_app_root?: string;
  service_name?: string;
  version?: string;
  health_check_failed?: boolean;
  finished_at?: string;
  deploy_frontend?: boolean;
  deploy_backend?: boolean;
  rebuild_frontend?: boolean;
  run_migrations?: boolean;
  deployment_url?: string;
  source_mode?: string;
  branch?: string;
  commit_hash?: string;
  repo_url?: string;
  commit_message?: string;
  local_snapshot_commit?: string;
  error?: string;
  user_note?: string;
  triggered_by_user?: string;
  device?: string;
}

export interface RollbackArchive {
  filename: string;
  size?: number;
  /** ISO 8601, UTC. */
  date?: string;
  /** The version the snapshot holds, when its name says (the server's VERSION when the deploy took it). */
  version?: string;
}

/** An archive counts for a record finished within this long after it was made. */
export const ARCHIVE_WINDOW_MS = 30 * 60 * 1000;

/** Records only ever show "Revert to this version" among the first five. */
export const REVERTABLE_RECORDS = 5;

/**
 * The snapshot a deploy took of the server before it changed anything: the first archive (newest
 * first) whose name holds the record's job id; else the first made at or before the record's finish
 * time, less than 30 minutes before it and, with `notBefore`, not before that time.
 */
export function archiveForRecord(record: HistoryRecord, archives: RollbackArchive[], notBefore?: Date): RollbackArchive | undefined {
  const jobId = (record.job_id ?? '').trim();
  if (jobId) {
    const named = archives.find((a) => typeof a.filename === 'string' && a.filename.includes(jobId));
    if (named) return named;
  }
  const finished = parseBackendTime(record.finished_at);
  if (!finished) return undefined;
  return archives.find((a) => {
    const made = parseBackendTime(a.date);
    if (!made) return false;
    if (notBefore && made.getTime() < notBefore.getTime()) return false;
    const gap = finished.getTime() - made.getTime();
    return gap >= 0 && gap < ARCHIVE_WINDOW_MS;
  });
}

const rootOf = (r: HistoryRecord) => (r.remote_app_root ?? '').trim().replace(/\/+$/, '');
const sameTarget = (a: HistoryRecord, b: HistoryRecord) =>
  (!a.host || !b.host || a.host === b.host) && (!rootOf(a) || !rootOf(b) || rootOf(a) === rootOf(b));

/**
 * The live record (records newest first): the newest whose version is the server's VERSION when
 * that is known and some record names it, else the newest record when it completed; -1 for none.
 */
export function liveRecordIndex(records: HistoryRecord[], serverVersion?: string): number {
  const running = (serverVersion ?? '').trim().replace(/^v/, '');
  if (running) {
    const named = records.findIndex((r) => r.status === 'completed' && (r.version ?? '').replace(/^v/, '') === running);
    if (named >= 0) return named;
  }
  return records.length > 0 && records[0].status === 'completed' ? 0 : -1;
}

const bareVersion = (v?: string) => (v ?? '').trim().replace(/^v/, '');

/**
 * The archive holding the version of the record at `index`: the newest archive whose name says it
 * holds that version. Older archives name no version: a deploy snapshots the server before it changes
 * anything, so theirs is the snapshot of the next newer deploy of the same server and application root
 * (matched by that deploy's job id, else by its time, and never one taken before this record
 * finished), unless that snapshot names another version (a rollback ran in between).
 */
export function archiveHoldingRecord(index: number, records: HistoryRecord[], archives: RollbackArchive[]): RollbackArchive | undefined {
  const record = records[index];
  if (!record) return undefined;
  const version = bareVersion(record.version);
  if (version) {
    const held = archives.find((a) => bareVersion(a.version) === version);
    if (held) return held;
  }
  for (let newer = index - 1; newer >= 0; newer -= 1) {
    if (!sameTarget(records[newer], record)) continue;
    const taken = archiveForRecord(records[newer], archives, parseBackendTime(record.finished_at) ?? undefined);
    return taken && !bareVersion(taken.version) ? taken : undefined;
  }
  return undefined;
}

/**
 * The archive "Revert to this version" uses for the record at `index`, when it may be reverted:
 * among the first five, completed, not the live one, with an archive holding its version.
 */
export function revertArchive(index: number, records: HistoryRecord[], archives: RollbackArchive[], liveIndex: number): RollbackArchive | undefined {
  if (index >= REVERTABLE_RECORDS || index === liveIndex) return undefined;
  if (records[index]?.status !== 'completed') return undefined;
  return archiveHoldingRecord(index, records, archives);
}

/** The confirmation of a revert: the version, the server and the application root it overwrites. */
export function revertConfirmText(record: HistoryRecord, archive: RollbackArchive, host: string, remoteAppRoot: string): string {
  const version = record.version ? `v${record.version.replace(/^v/, '')}` : 'the version of this deploy';
  return `Are you sure you want to revert to ${version} (${archive.filename}) on ${host} at ${remoteAppRoot}? This will overwrite current project files.`;
}

/** "Rollback (<size> MB)" with two decimals. */
export function archiveSizeText(archive: RollbackArchive): string {
  const mb = (typeof archive.size === 'number' ? archive.size : 0) / (1024 * 1024);
  return `Rollback (${mb.toFixed(2)} MB)`;
}

export interface HistoryRead {
  includeRemote: boolean;
  spinner: boolean;
  limit: number;
}

/**
 * The reads the screen makes when it opens or its project, mode or tab changes: direct mode reads
 * one local record (twenty while the History tab shows); Git source mode reads twenty locally, then
 * again with the server's history, without the spinner.
 */
export function historyReadsFor(mode: SourceMode, historyTabShown: boolean): HistoryRead[] {
  if (mode === 'git_source') {
    return [
      { includeRemote: false, spinner: true, limit: 20 },
      { includeRemote: true, spinner: false, limit: 20 },
    ];
  }
  return [{ includeRemote: false, spinner: true, limit: historyTabShown ? 20 : 1 }];
}

/** The read after a job ended: the defaults (with the server's history in Git source mode). */
export function defaultHistoryRead(mode: SourceMode): HistoryRead {
  return { includeRemote: mode === 'git_source', spinner: true, limit: 20 };
}

/** "The last deploy was run from <device>, not this device." when the newest record came from elsewhere. */
export function otherDeviceNotice(thisDevice: string | undefined, records: HistoryRecord[]): string {
  const newest = records[0];
  if (!thisDevice || !newest || !newest.device || newest.device === thisDevice) return '';
  return `The last deploy was run from ${newest.device}, not this device.`;
}

/** The parts of a deploy that a record names. */
export function deployedParts(r: { deploy_frontend?: boolean; deploy_backend?: boolean; rebuild_frontend?: boolean; run_migrations?: boolean }): string[] {
  const out: string[] = [];
  if (r.deploy_frontend) out.push('Frontend');
  if (r.deploy_backend) out.push('Backend');
  if (r.rebuild_frontend) out.push('Rebuild');
  if (r.run_migrations) out.push('Migrations');
  return out;
}

/** Whether a record's Git details show: not a direct deploy, and it names something of Git. */
export function showsGitDetails(r: HistoryRecord): boolean {
  return r.source_mode !== 'direct_deploy' && !!(r.branch || r.commit_hash || r.repo_url || r.commit_message);
}

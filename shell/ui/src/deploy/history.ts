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
}

/** An archive counts for a record finished within this long after it was made. */
export const ARCHIVE_WINDOW_MS = 30 * 60 * 1000;

/** Records only ever show "Revert to this version" among the first five. */
export const REVERTABLE_RECORDS = 5;

/**
 * The archive a record may revert to: the first archive (newest first) whose name holds the
 * record's job id; else the first made at or before the record's finish time and less than 30
 * minutes before it.
 */
export function archiveForRecord(record: HistoryRecord, archives: RollbackArchive[]): RollbackArchive | undefined {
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
    const gap = finished.getTime() - made.getTime();
    return gap >= 0 && gap < ARCHIVE_WINDOW_MS;
  });
}

/** The archive "Revert to this version" uses for the record at `index`, when it may be reverted. */
export function revertArchive(index: number, record: HistoryRecord, archives: RollbackArchive[]): RollbackArchive | undefined {
  return index < REVERTABLE_RECORDS ? archiveForRecord(record, archives) : undefined;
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

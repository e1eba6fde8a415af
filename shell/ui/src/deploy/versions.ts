// Application versions on the Deploy screen: reading version texts, the base a deploy starts from,
// the next version for a bump, and the "same issue" suggestions with an attempt counter.

export type VersionBump = 'patch' | 'minor' | 'major' | 'none';
export type SourceMode = 'direct_deploy' | 'git_source';

/** A deploy history record as the version logic reads it. */
export interface VersionRecord {
  version?: unknown;
  app_project_id?: unknown;
  user_note?: unknown;
  commit_message?: unknown;
  status?: unknown;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const present = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

/**
 * Major, minor and patch of a version text: blanks around it and one leading "v" or "V" dropped,
 * split at ".", each of the first three parts read by its leading digits (0 when it has none or
 * is missing). A text without any digit has no value (null).
 */
export function parseVersion(value: unknown): [number, number, number] | null {
  if (typeof value !== 'string' || !/\d/.test(value)) return null;
  const parts = value.trim().replace(/^[vV]/, '').split('.');
  const out: [number, number, number] = [0, 0, 0];
  for (let i = 0; i < 3; i += 1) {
    const digits = /^\d+/.exec(parts[i] ?? '');
    out[i] = digits ? parseInt(digits[0], 10) : 0;
  }
  return out;
}

function compare(a: [number, number, number], b: [number, number, number]): number {
  for (let i = 0; i < 3; i += 1) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

/** Above 0 when `a` is the higher version, below when `b` is, 0 when equal; null when either has no value. */
export function compareVersionTexts(a: unknown, b: unknown): number | null {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  return pa && pb ? compare(pa, pb) : null;
}

/**
 * The higher of two version texts (a tie gives `a`); when only one has a value, that one; when
 * neither has, `a` when present, else `b` when present, else undefined.
 */
export function newerVersion(a: unknown, b: unknown): string | undefined {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  if (pa && pb) return compare(pa, pb) >= 0 ? (a as string) : (b as string);
  if (pa) return a as string;
  if (pb) return b as string;
  if (present(a)) return a;
  if (present(b)) return b;
  return undefined;
}

/** The version a bump gives from `base` (0.0.0 without one); undefined for "none". */
export function bumpVersion(base: string | undefined, bump: VersionBump): string | undefined {
  if (bump === 'none') return undefined;
  const [major, minor, patch] = parseVersion(base) ?? [0, 0, 0];
  if (bump === 'major') return `${major + 1}.0.0`;
  if (bump === 'minor') return `${major}.${minor + 1}.0`;
  return `${major}.${minor}.${patch + 1}`;
}

/** A record belongs to the project when it names it, or names no project at all. */
export function belongsTo(record: VersionRecord, projectId: string): boolean {
  const owner = text(record.app_project_id).trim();
  return owner === '' || owner === projectId;
}

export function projectRecords<T extends VersionRecord>(records: T[], projectId: string): T[] {
  return records.filter((r) => belongsTo(r, projectId));
}

/** The highest of `maxVersion` and every version of the project's records. */
export function highestKnownVersion(maxVersion: string | undefined, records: VersionRecord[], projectId: string): string | undefined {
  let best = present(maxVersion) ? maxVersion : undefined;
  for (const r of projectRecords(records, projectId)) if (present(r.version)) best = newerVersion(best, r.version);
  return best;
}

/** The version of the project's newest record (records come newest first) that has one. */
export function newestHistoryVersion(records: VersionRecord[], projectId: string): string | undefined {
  const hit = projectRecords(records, projectId).find((r) => present(r.version));
  return hit ? (hit.version as string) : undefined;
}

export interface VersionInputs {
  mode: SourceMode;
  projectId: string;
  /** The version read from the deploy source (Git source mode). */
  currentVersion?: string;
  /** `max_version` of the last history answer. */
  maxVersion?: string;
  records: VersionRecord[];
  versionLoading: boolean;
  historyLoading: boolean;
  bump: VersionBump;
}

export interface VersionState {
  base?: string;
  /** A read is still running and no base is known yet: the dialog waits. */
  loadingWithoutBase: boolean;
  next?: string;
}

/**
 * The base a deploy starts from and the version it will write. Direct mode: the newest history
 * version, else `maxVersion`, else the highest known. Git source mode: the newer of the version
 * read from the source and the highest known.
 */
export function versionState(v: VersionInputs): VersionState {
  const highest = highestKnownVersion(v.maxVersion, v.records, v.projectId);
  const base =
    v.mode === 'git_source'
      ? newerVersion(v.currentVersion, highest)
      : (newestHistoryVersion(v.records, v.projectId) ?? (present(v.maxVersion) ? v.maxVersion : undefined) ?? highest);
  const loadingWithoutBase = !base && (v.versionLoading || v.historyLoading);
  return { base, loadingWithoutBase, next: loadingWithoutBase ? undefined : bumpVersion(base, v.bump) };
}

const ATTEMPT = /\s*\(attempt\s+\d+\)\s*$/i;

/** A note or commit message without a trailing " (attempt N)", trimmed. */
export function withoutAttempt(value: string): string {
  return value.replace(ATTEMPT, '').trim();
}

/** "<note> (attempt N+1)" for the project's latest note, N counting the latest run of the same note. */
export function sameIssueNote(records: VersionRecord[], projectId: string): string | undefined {
  const notes = projectRecords(records, projectId)
    .map((r) => text(r.user_note))
    .filter((n) => n.trim() !== '');
  return nextAttempt(notes);
}

/** "<first> (attempt N+1)", N counting the leading run of texts that are the first but for their attempt mark. */
function nextAttempt(newestFirst: string[]): string | undefined {
  if (newestFirst.length === 0) return undefined;
  const first = withoutAttempt(newestFirst[0]);
  if (!first) return undefined;
  let count = 0;
  for (const entry of newestFirst) {
    if (withoutAttempt(entry) !== first) break;
    count += 1;
  }
  return `${first} (attempt ${count + 1})`;
}

const PUSH_EXISTING = 'Push existing local commits';

/**
 * "<message> (attempt N+1)" for the latest commit message: the last one pushed from the screen,
 * then those of the project's records, newest first (blank ones, "Push existing local commits"
 * and a repeat of the one just before left out).
 */
export function sameIssueCommitMsg(lastPushed: string, records: VersionRecord[], projectId: string): string | undefined {
  const list: string[] = [];
  for (const candidate of [lastPushed, ...projectRecords(records, projectId).map((r) => text(r.commit_message))]) {
    if (candidate.trim() === '' || candidate === PUSH_EXISTING) continue;
    if (list.length > 0 && list[list.length - 1] === candidate) continue;
    list.push(candidate);
  }
  return nextAttempt(list);
}

/**
 * One version read per source at a time: a read asked for while the same one (same key) runs gets
 * that read's result instead of starting another.
 */
export function sharedReads<T>(): (key: string, read: () => Promise<T>) => Promise<T> {
  const running = new Map<string, Promise<T>>();
  return (key, read) => {
    const pending = running.get(key);
    if (pending) return pending;
    const started = read().finally(() => running.delete(key));
    running.set(key, started);
    return started;
  };
}

// The texts of the Git status panel under the progress card: the local, origin and last-deploy rows,
// the ahead and behind lines, the tree-change notes, and what a pull or a commit and push reports.
import { parseBackendTime } from '../widgets/time';
import { commits } from './run';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export const short = (id: string): string => id.slice(0, 7);

/** The upstream a status names, else "origin". */
export const upstreamOf = (status: Rec | null): string => text(status?.upstream) || 'origin';

/** Tracked changes: the status's `hasTrackedChanges` (else its tree is not clean), else the same from the info. */
export function hasTrackedChanges(status: Rec | null, info: Rec | null): boolean {
  const of = (r: Rec | null): boolean => {
    if (!r) return false;
    if (typeof r.hasTrackedChanges === 'boolean') return r.hasTrackedChanges;
    return r.workingTreeClean === false;
  };
  return of(status) || of(info);
}

/** Only untracked files: no tracked changes and either answer reports untracked files. */
export function untrackedOnly(status: Rec | null, info: Rec | null): boolean {
  return !hasTrackedChanges(status, info) && (status?.hasUntrackedFiles === true || info?.hasUntrackedFiles === true);
}

/** "<s>s ago", "<m>m ago", "<h>h ago" or "<d>d ago" from a UTC time; '' when it cannot be read. */
export function ageText(finishedAt: unknown, now = Date.now()): string {
  const date = parseBackendTime(finishedAt);
  if (!date) return '';
  const seconds = Math.max(0, Math.floor((now - date.getTime()) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

export type Tone = 'green' | 'amber' | 'plain';

export interface PanelRow {
  label: 'local' | 'origin' | 'last dep.';
  id: string;
  tone: Tone;
  rest: string[];
  title?: string;
}

export interface LastDeploy {
  commit_hash?: unknown;
  commit_message?: unknown;
  finished_at?: unknown;
}

/** The rows of the panel's left column (local, origin when known, the last deploy when it has a commit). */
export function panelRows(status: Rec | null, info: Rec | null, lastDeploy: LastDeploy | undefined, now = Date.now()): PanelRow[] {
  const remote = text(status?.remoteHead);
  const upstream = upstreamOf(status);
  const local = short(text(status?.lastCommit) || text(info?.lastCommit));
  const behind = count(status?.behind);
  const same = (id: string) => remote !== '' && id !== '' && (remote.startsWith(id) || id.startsWith(remote));
  const rows: PanelRow[] = [];
  const localRest: string[] = [];
  if (same(local)) localRest.push('in sync');
  else if (behind > 0) localRest.push(`${behind} behind ${upstream}`);
  rows.push({ label: 'local', id: local || '—', tone: same(local) ? 'green' : 'amber', rest: localRest });
  if (remote) rows.push({ label: 'origin', id: remote, tone: 'plain', rest: [text(status?.upstream) || 'remote'] });
  const deployed = short(text(lastDeploy?.commit_hash));
  if (lastDeploy && deployed) {
    const rest: string[] = [];
    const message = text(lastDeploy.commit_message).slice(0, 60);
    if (message) rest.push(message);
    const age = ageText(lastDeploy.finished_at, now);
    if (age) rest.push(age);
    if (remote && !same(deployed)) rest.push('not latest');
    rows.push({ label: 'last dep.', id: deployed, tone: same(deployed) ? 'green' : 'amber', rest, title: 'Last deploy recorded on this machine' });
  }
  return rows;
}

export function aheadLine(status: Rec | null): string {
  const n = count(status?.ahead);
  if (n <= 0) return '';
  return `${n} already-committed local ${n === 1 ? 'change is' : 'changes are'} not pushed to ${upstreamOf(status)} yet — push before deploying from the shared repo.`;
}

export function behindLine(status: Rec | null, tracked: boolean): string {
  const n = count(status?.behind);
  if (n <= 0) return '';
  const line = `${n} ${commits(n)} behind ${upstreamOf(status)} — pull before deploying or pushing.`;
  return tracked ? `${line} Also has uncommitted tracked changes that will need resolving after pull.` : line;
}

/** The note of the "Uncommitted changes" card. */
export function uncommittedNote(gitSourceReady: boolean, requireCleanTree: boolean): string {
  if (!gitSourceReady) return 'Local changes are expected during Git setup. Choose "Local folder is latest" to commit and publish this folder first.';
  return `Working tree has modified tracked files. ${
    requireCleanTree ? 'Deploy will be blocked unless you commit, stash, or disable "Require clean tree".' : 'Deploy will proceed with current state.'
  }`;
}

export const UNTRACKED_NOTE = "Working tree has untracked files (not in git). These won't affect deployment.";

export function pullBlockedHeading(n: number): string {
  return `Pull blocked — ${n} local ${n === 1 ? 'file' : 'files'} changed and not committed:`;
}

/** What a successful pull reports: "Already up to date — …" or "Pull complete.", then its message. */
export function pullDoneText(message: unknown): string {
  const m = text(message).trim();
  const head = m.toLowerCase().includes('already up to date') ? 'Already up to date — no changes pulled.' : 'Pull complete.';
  return m ? `${head}\n\n${m}` : head;
}

/** "Commit & push" blocked by the fresh status ('' when it may go on). */
export function pushBlockText(status: Rec): string {
  const fetchError = text(status.fetchError);
  if (fetchError) return fetchError;
  const n = count(status.behind);
  if (status.gitEnabled === true && n > 0) {
    return `Commit & push blocked: this folder is ${n} ${commits(n)} behind ${upstreamOf(status)}. Pull latest, review the merge, then push.`;
  }
  return '';
}

/** The commit message a push sends: the typed one, else "Push existing local commits" when commits are ahead. */
export function pushMessage(typed: string, status: Rec | null): string {
  const m = typed.trim();
  if (m) return m;
  return count(status?.ahead) > 0 ? 'Push existing local commits' : '';
}

export function pushDoneText(lastCommit: unknown, typed: string): string {
  const id = short(text(lastCommit)) || 'Unknown';
  return `Status: Successful\nCommit ID: ${id}\nMessage: "${typed.trim() || 'Pushed existing local commit(s)'}"`;
}

export const PUSH_TIMED_OUT =
  'Git push request timed out. Tessaryn refreshed Git status; if a pending commit remains, click Push pending commit to retry without creating another commit.';

export const AUTO_PULL_SKIPPED = 'Auto-pull skipped because this folder has uncommitted changes.';

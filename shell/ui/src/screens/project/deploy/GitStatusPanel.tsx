// The Git status panel under the progress card (Git source mode): where the working copy stands
// against its upstream and the last deploy, pull, commit and push, the auto-pull switch and the
// lines the Git actions leave.
import { AlertTriangle, GitBranch } from 'lucide-react';
import {
  aheadLine, behindLine, hasTrackedChanges, panelRows, pullBlockedHeading, uncommittedNote, untrackedOnly, UNTRACKED_NOTE, type LastDeploy, type Tone,
} from '../../../deploy/gitPanel';
import type { GitActions } from '../../../deploy/useGitActions';
import type { GitWorkingCopy } from '../../../deploy/useGitWorkingCopy';
import { Button } from '../../../widgets/Button';
import { BusyLine } from '../../../widgets/Spinner';

export interface GitStatusPanelProps {
  git: GitWorkingCopy;
  actions: GitActions;
  folder: string;
  localInstance: boolean;
  gitSourceReady: boolean;
  requireCleanTree: boolean;
  autoLocalSync: boolean;
  lastDeploy?: LastDeploy;
  sameIssue?: string;
  sourceLine: string;
  sourceError: string;
}

const TONE: Record<Tone, string> = {
  green: 'text-[#16a34a] dark:text-[#57d68d]',
  amber: 'text-amber-600 dark:text-amber-400',
  plain: 'text-[var(--pallox-text)]',
};

export function GitStatusPanel(p: GitStatusPanelProps) {
  const { git, actions } = p;
  const { info, status } = git;
  const busy = actions.busy;
  const hasFolder = p.folder.trim() !== '';
  const checking = (git.infoLoading || git.statusLoading) && (!info || !status);
  const enabled = info?.gitEnabled === true;
  const tracked = hasTrackedChanges(status, info);
  const ahead = typeof status?.ahead === 'number' ? status.ahead : 0;
  const behind = typeof status?.behind === 'number' ? status.behind : 0;
  const typed = actions.commitMessage.trim() !== '';
  const pushLabel = ahead > 0 && !typed ? 'Push pending commit' : 'Commit & push';
  const rows = panelRows(status, info, p.lastDeploy);
  const ahd = aheadLine(status);
  const bhd = behindLine(status, tracked);

  return (
    <div className="space-y-3" data-testid="git-status-panel">
      {checking && (
        <BusyLine text="Checking git status..." small />
      )}
      {enabled && (
        <div className="rounded-xl border border-[var(--pallox-border)] p-4 space-y-3 text-sm">
          <div className="flex flex-wrap items-start justify-between gap-3">
            <div className="space-y-0.5 font-mono text-xs" data-testid="git-rows">
              {rows.map((row) => (
                <p key={row.label} title={row.title} data-testid={`git-row-${row.label.replace(/[^a-z]/g, '')}`}>
                  <span className="inline-block w-16 text-[var(--pallox-muted)]">{row.label}</span>
                  <span className={TONE[row.tone]}>{row.id}</span>
                  {row.rest.map((part) => (
                    <span key={part} className="text-[var(--pallox-muted)]">{` · ${part}`}</span>
                  ))}
                </p>
              ))}
            </div>
            <div className="flex min-w-[16rem] flex-1 items-center gap-2">
              {p.sameIssue && (
                <button
                  type="button"
                  title={`Fill in: "${p.sameIssue}"`}
                  disabled={busy}
                  onClick={() => actions.setCommitMessage(p.sameIssue ?? '')}
                  className="shrink-0 text-xs underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] disabled:opacity-50"
                >
                  same issue
                </button>
              )}
              <span aria-hidden="true" className="text-red-500">
                *
              </span>
              <input
                aria-label="Commit message"
                value={actions.commitMessage}
                disabled={busy}
                onChange={(e) => actions.setCommitMessage(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && actions.commitMessage.trim()) void actions.commitPush();
                }}
                placeholder="Commit message…"
                className="min-w-0 flex-1 rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 py-1.5 text-sm outline-none focus:border-[#22c55e]/60 disabled:opacity-50"
              />
            </div>
          </div>
          {ahd && <p className="text-xs text-amber-600 dark:text-amber-400" data-testid="git-ahead">{ahd}</p>}
          {bhd && <p className="text-xs text-red-500" data-testid="git-behind">{bhd}</p>}
          <div className="flex flex-wrap items-center gap-2">
            {p.localInstance && (
              <label
                className={`flex items-center gap-2 text-xs ${p.gitSourceReady ? '' : 'opacity-50'}`}
                title={p.gitSourceReady ? 'Auto-pull when behind and working tree clean (~20s)' : 'Auto-pull becomes available after the Git repository is initialized'}
              >
                <input type="checkbox" checked={p.autoLocalSync} disabled={!p.gitSourceReady} onChange={(e) => void actions.setAutoPull(e.target.checked)} className="accent-[#22c55e]" />
                Auto-pull (~20s)
              </label>
            )}
            <Button variant="secondary" className="!px-3 !py-1 text-xs" title="Manual: pull latest from origin" disabled={busy || !hasFolder} onClick={() => void actions.pull(false)}>
              Pull
            </Button>
            <span className="flex-1" />
            <Button className="!px-3 !py-1 text-xs" disabled={busy || !hasFolder || (ahead <= 0 && !typed)} loading={busy} onClick={() => void actions.commitPush()}>
              <GitBranch size={12} /> {pushLabel}
            </Button>
          </div>
          {(p.sourceLine || (p.sourceError && actions.blockedFiles.length === 0)) && (
            <div className="space-y-1 text-xs" data-testid="git-source-lines">
              {p.sourceLine && <p className="font-mono whitespace-pre-wrap text-[#16a34a] dark:text-[#57d68d]" data-testid="git-source-line">{p.sourceLine}</p>}
              {p.sourceError && actions.blockedFiles.length === 0 && (
                <p className="text-red-500 whitespace-pre-wrap" role="alert" data-testid="git-source-error">
                  {p.sourceError}
                </p>
              )}
            </div>
          )}
          {actions.blockedFiles.length > 0 && (
            <div className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-xs text-red-600 dark:text-red-300 space-y-2" role="alert" data-testid="pull-blocked">
              <p className="font-semibold">{pullBlockedHeading(actions.blockedFiles.length)}</p>
              <ul className="font-mono">
                {actions.blockedFiles.map((f) => (
                  <li key={f}>{`• ${f}`}</li>
                ))}
              </ul>
              <Button variant="danger" className="!px-3 !py-1 text-xs" disabled={busy} onClick={() => void actions.pull(true)}>
                Stash local changes &amp; Pull anyway
              </Button>
              <p className="text-[11px]">Stashed, not deleted — recoverable on this device with git stash pop.</p>
            </div>
          )}
          {!p.localInstance && (
            <p className="text-[11px] text-[var(--pallox-muted)]">Server Tessaryn: refresh code with Sync Server Copy or bridge uploads—auto-pull only applies to local instances.</p>
          )}
        </div>
      )}
      {!enabled && (p.sourceLine || p.sourceError) && (
        <div className="space-y-1 text-xs" data-testid="git-source-lines">
          {p.sourceLine && <p className="font-mono whitespace-pre-wrap text-[#16a34a] dark:text-[#57d68d]">{p.sourceLine}</p>}
          {p.sourceError && <p className="text-red-500">{p.sourceError}</p>}
        </div>
      )}
      {enabled && tracked && behind === 0 && (
        <div className="rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-xs" data-testid="git-uncommitted">
          <p className="flex items-center gap-1.5 font-semibold text-amber-600 dark:text-amber-400">
            <AlertTriangle size={12} /> Uncommitted changes
          </p>
          <p className="mt-1">{uncommittedNote(p.gitSourceReady, p.requireCleanTree)}</p>
        </div>
      )}
      {enabled && untrackedOnly(status, info) && <p className="text-xs text-[var(--pallox-muted)]" data-testid="git-untracked">{UNTRACKED_NOTE}</p>}
    </div>
  );
}

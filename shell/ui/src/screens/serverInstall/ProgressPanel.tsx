// The job's progress panel with its live log, the result cards under it, and the "Restored:" and
// "Saved install:" banners above the tabs.
import { memo, useEffect, useRef } from 'react';
import { CheckCircle2, ExternalLink as ExternalIcon, RefreshCw, XCircle } from 'lucide-react';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { ExternalLink, openExternal } from '../../widgets/ExternalLink';
import type { Ops } from './ServerInstallScreen';
import { isActive, type InstallState } from './state';

function cancelLabel(s: InstallState): string {
  if (s.jobStatus === 'verifying') return 'Cancel verification';
  if (s.jobStatus === 'installing') return 'Cancel install';
  return s.sessionKind === 'repair' ? 'Cancel repair' : s.sessionKind === 'reverify' ? 'Cancel re-verify' : s.sessionKind === 'update' ? 'Cancel update' : 'Cancel';
}

function runningLabel(kind: InstallState['sessionKind']): string {
  return kind === 'repair' ? 'Repairing' : kind === 'reverify' ? 'Re-verifying' : kind === 'update' ? 'Updating server' : 'Working';
}

function barColour(s: InstallState): string {
  if (s.jobStatus === 'error') return 'bg-red-500';
  if (s.jobStatus === 'completed') return 'bg-[#22c55e]';
  if (s.jobStatus === 'cancelled') return 'bg-amber-500';
  return 'bg-gradient-to-r from-amber-400 to-[#22c55e]';
}

const CHUNK = 100;
const sameLines = (a: string[], b: string[]) => a.length === b.length && a.every((l, i) => l === b[i]);

/** One block of log lines; rendered again only when its own lines change. */
const LogChunk = memo(
  function LogChunk({ lines }: { lines: string[] }) {
    // Blocks out of view are neither laid out nor painted.
    return (
      <div style={{ contentVisibility: 'auto', containIntrinsicSize: 'auto 1700px' }}>
        {lines.map((line, i) => (
          <div key={i} data-line className="whitespace-pre-wrap break-all">
            {line}
          </div>
        ))}
      </div>
    );
  },
  (a, b) => sameLines(a.lines, b.lines),
);

/** The log in blocks of lines, so a poll that appends lines renders only the last block. */
export const LogLines = memo(function LogLines({ log }: { log: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [log]);
  const chunks: string[][] = [];
  for (let i = 0; i < log.length; i += CHUNK) chunks.push(log.slice(i, i + CHUNK));
  return (
    <div ref={box} className="h-80 overflow-auto [contain:strict] rounded-lg bg-black/80 p-3 font-mono text-[11px] leading-relaxed text-zinc-200" data-testid="install-log" tabIndex={0} aria-label="Live log">
      {log.length === 0 ? <div className="text-zinc-500">Output from the remote installer will appear here.</div> : chunks.map((lines, i) => <LogChunk key={i} lines={lines} />)}
    </div>
  );
});

export function ProgressPanel({ s, ops }: { s: InstallState; ops: Ops }) {
  const active = isActive(s);
  const idle = s.jobStatus === 'idle';
  const finished = s.jobStatus === 'completed' || s.jobStatus === 'error' || s.jobStatus === 'cancelled';
  return (
    <Card className="p-5 space-y-3" data-testid="progress-panel">
      <div className="flex items-center justify-between gap-3">
        <h2 className="flex items-center gap-2 font-semibold">
          <RefreshCw size={16} className={active ? "animate-spin [will-change:transform]" : ""} /> Install progress
        </h2>
        {active && s.jobId && (
          <Button variant="danger" className="!py-1 text-xs" loading={s.cancelLoading} onClick={() => void ops.handleCancelInstall()}>
            {cancelLabel(s)}
          </Button>
        )}
        {finished && (
          <Button variant="secondary" className="!py-1 text-xs" onClick={ops.clearInstallResult}>
            Clear result
          </Button>
        )}
      </div>
      <div className="text-sm font-medium" data-testid="job-status">
        {s.jobStatus === 'completed' && (
          <div className="space-y-0.5">
            <div className="flex items-center gap-1 text-[#16a34a] dark:text-[#22c55e]">
              <CheckCircle2 size={15} /> Complete
            </div>
            {s.installVerifiedLocal === true && <div className="text-xs">Running on server (compose + /health)</div>}
            {s.installVerifiedPublic === true ? (
              <div className="text-xs">Public /health reachable from this panel</div>
            ) : (
              s.installVerifiedLocal === true && <div className="text-xs text-[var(--pallox-muted)]">Public check inconclusive — see Troubleshoot if the site won't load.</div>
            )}
            {s.lastCompletedSessionKind === 'update' && s.installVerifiedLocal === true && !s.lastRollbackFilename && (
              <div className="text-xs">Updated successfully — server version matches this panel. Data preserved; health verified.</div>
            )}
            {s.lastCompletedSessionKind === 'update' && s.lastRollbackFilename && (
              <div className="text-xs" data-testid="rollback-done">
                Rolled back to {s.lastRollbackFilename} — health verified.
              </div>
            )}
          </div>
        )}
        {s.jobStatus === 'error' && (
          <span className="flex items-center gap-1 text-red-500">
            <XCircle size={15} /> Failed
          </span>
        )}
        {s.jobStatus === 'cancelled' && <span className="text-amber-500"> Cancelled</span>}
        {s.jobStatus === 'installing' && 'Installing'}
        {s.jobStatus === 'running' && runningLabel(s.sessionKind)}
        {s.jobStatus === 'verifying' && 'Verifying'}
        {idle && 'Ready'}
      </div>
      <div className="h-2 w-full overflow-hidden rounded-full bg-zinc-500/20" role="progressbar" aria-valuenow={Math.min(100, s.progress)} aria-valuemin={0} aria-valuemax={100}>
        <div className={`h-full ${barColour(s)} transition-all`} style={{ width: `${Math.min(100, Math.max(0, s.progress))}%` }} />
      </div>
      <div className="text-sm" data-testid="job-step">
        {s.currentStep || 'Waiting to start…'}
      </div>
      {active && s.jobRunningAsLabel && <div className="text-xs text-[var(--pallox-muted)]">Executing with {s.jobRunningAsLabel} role</div>}
      {(s.jobStatus === 'running' || s.jobStatus === 'verifying') && s.sessionKind === 'update' && s.jobToVersion && (
        <div className="text-xs">
          Update: v{s.jobFromVersion || '?'} → v{s.jobToVersion}
        </div>
      )}
      {s.jobId && !idle && (
        <div className="text-xs text-[var(--pallox-muted)]" title={s.jobId}>
          Install session {s.jobId.slice(0, 8)}…
        </div>
      )}
      {s.openUrl && !idle && (
        <ExternalLink href={s.openUrl} className="inline-flex items-center gap-1 text-sm text-[#22c55e] hover:underline">
          <ExternalIcon size={14} /> Open Tessaryn ({s.openUrl})
        </ExternalLink>
      )}
      {s.errorMsg && (s.jobStatus === 'installing' || s.jobStatus === 'running' || s.jobStatus === 'error' || s.jobStatus === 'cancelled') && (
        <div
          role="alert"
          data-testid="job-error"
          className={`rounded-lg border px-3 py-2 text-sm ${
            s.jobStatus === 'cancelled' ? 'border-amber-500/30 bg-amber-500/10 text-amber-700 dark:text-amber-300' : 'border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-300'
          }`}
        >
          {s.verificationFailureCode && <div className="font-mono text-xs">Code: {s.verificationFailureCode}</div>}
          <div>{s.errorMsg}</div>
          {s.jobStatus === 'error' && s.lastCompletedSessionKind === 'update' && s.lastRollbackAttempted && (
            <div className="mt-1 text-xs" data-testid="rollback-note">
              {s.lastRollbackSucceeded === true
                ? 'Rollback: The server was restored to the snapshot taken before the update. Check /health and logs if anything still looks wrong.'
                : s.lastRollbackSucceeded === false
                  ? 'Rollback: Automatic restore did not complete successfully — this server may need manual attention (SSH, compose, and snapshot under .tessaryn-rollback on the target).'
                  : 'Rollback: A rollback was attempted; see the log above for the outcome.'}
            </div>
          )}
        </div>
      )}
      <div className="flex items-center justify-between text-xs text-[var(--pallox-muted)]">
        <span>Live log</span>
        <span data-testid="log-count">{s.log.length} lines</span>
      </div>
      <LogLines log={s.log} />
    </Card>
  );
}

export function ResultCards({ s, ops }: { s: InstallState; ops: Ops }) {
  const { patch } = ops;
  return (
    <>
      {s.openedFromHistory && (s.jobStatus === 'error' || s.jobStatus === 'cancelled') && (
        <Card className="p-4 text-sm">
          <div className="font-semibold">This install did not finish successfully</div>
          <p className="text-[var(--pallox-muted)]">Use the Live log above. Fix SSH, sudo, or port issues on the target, then start again from the left column.</p>
        </Card>
      )}
      {s.jobStatus === 'completed' && s.installVerifiedLocal !== false && s.openUrl && (
        <Card className="p-4 space-y-2 border-[#22c55e]/30" data-testid="installed-card">
          <div className="font-semibold">✅ Tessaryn installed and running</div>
          <Button onClick={() => openExternal(s.openUrl)}>
            <ExternalIcon size={14} /> Open Tessaryn
          </Button>
          <p className="text-sm text-[var(--pallox-muted)]">Sign in with your admin account to get started.</p>
          <p className="text-xs">
            Running on server{s.installVerifiedLocal === true ? ' · health verified' : ''}
            {s.installVerifiedPublic === true ? ' · reachable from this panel' : ''}
          </p>
          <button type="button" className="text-xs text-[#22c55e] hover:underline" onClick={() => patch({ activeTab: 'troubleshoot' })}>
            Can't open the page? Troubleshoot
          </button>
        </Card>
      )}
      {s.jobStatus === 'completed' && s.installVerifiedLocal === false && (
        <Card className="p-4 text-sm space-y-1">
          <p>Install finished but health checks did not pass. Review the log above.</p>
          <button type="button" className="text-xs text-[#22c55e] hover:underline" onClick={() => patch({ activeTab: 'troubleshoot' })}>
            Troubleshoot
          </button>
        </Card>
      )}
    </>
  );
}

export function Banners({ s, ops }: { s: InstallState; ops: Ops }) {
  return (
    <>
      {s.restoredFromBackend && (
        <div className="mb-4 flex flex-wrap items-center justify-between gap-3 rounded-lg border border-sky-500/30 bg-sky-500/10 px-4 py-3 text-sm" data-testid="restored-banner">
          <span>
            <strong>Restored:</strong> Showing the last install result stored in this Tessaryn backend's memory (survives leaving this page until the backend restarts or a new install finishes).
          </span>
          <Button variant="secondary" className="!py-1 text-xs" onClick={ops.clearInstallResult}>
            Dismiss
          </Button>
        </div>
      )}
      {s.openedFromHistory && (
        <div className="mb-4 flex flex-wrap items-center justify-between gap-3 rounded-lg border border-sky-500/30 bg-sky-500/10 px-4 py-3 text-sm" data-testid="saved-banner">
          <span>
            <strong>Saved install:</strong> The History tab lists past runs; this run's log and, when it succeeded, "Open Tessaryn" are on the Install tab, right column. Troubleshoot holds the firewall and first-login steps.
          </span>
          <Button variant="secondary" className="!py-1 text-xs" onClick={ops.clearInstallResult}>
            Close
          </Button>
        </div>
      )}
    </>
  );
}

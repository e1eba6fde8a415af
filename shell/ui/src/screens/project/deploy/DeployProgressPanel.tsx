// The progress card of a deploy run and its log.
import { memo, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { AlertTriangle, Check, Copy, Loader2, Square, User } from 'lucide-react';
import { scopeWords, statusBadge, type RunState } from '../../../deploy/run';
import { Card } from '../../../widgets/Card';
import { ExternalLink } from '../../../widgets/ExternalLink';
import { useBriefMark } from '../../../widgets/useBriefMark';
import { copyToClipboard } from '../../../widgets/util';

export interface DeployProgressPanelProps {
  run: RunState;
  runAsLabel: string;
  /** Who deployed, shown once a run completed. */
  userName?: string;
  /** The deploy option chips. */
  options: ReactNode;
  /** The Git slot under the card (Git source mode). */
  git?: ReactNode;
  /** The Cancel button of a running deploy (none: no button). */
  cancel?: { enabled: boolean; label: string; title: string; onCancel: () => void };
}

const BADGE_CLASS: Record<string, string> = {
  Success: 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]',
  'Health check failed': 'bg-amber-500/15 text-amber-600 dark:text-amber-400',
  Failed: 'bg-red-500/15 text-red-600 dark:text-red-400',
  'In Progress': 'bg-sky-500/15 text-sky-600 dark:text-sky-400',
  Cancelled: 'bg-amber-500/15 text-amber-600 dark:text-amber-400',
};

export function DeployProgressPanel({ run, runAsLabel, userName, options, git, cancel }: DeployProgressPanelProps) {
  return (
    <div className="space-y-4">
      <ProgressCard run={run} runAsLabel={runAsLabel} userName={userName} options={options} cancel={cancel} />
      {git}
      <DeployLog lines={run.log} />
    </div>
  );
}

/** The card itself: a refresh of the Git slot beside it leaves it as it is. */
const ProgressCard = memo(function ProgressCard({ run, runAsLabel, userName, options, cancel }: Omit<DeployProgressPanelProps, 'git'>) {
  const badge = statusBadge(run);
  const completed = run.deployStatus === 'completed';
  const cancelled = run.deployStatus === 'cancelled';
  const deploying = run.deployStatus === 'deploying';
  const words = run.deployStatus !== 'idle' ? scopeWords(run.submittedScope) : [];
  let step = run.currentStep || 'Waiting to start...';
  if (completed) {
    if (run.lastDeployNote.trim()) step += `: ${run.lastDeployNote}`;
    if (run.lastDeployVersion) step += ` - v${run.lastDeployVersion}`;
  }
  return (
    <Card className="p-5" data-testid="deploy-progress">
      <div className="flex items-center justify-between gap-3">
        <h2 className="font-semibold">Deployment Progress</h2>
        <div className="flex items-center gap-2">
          {badge && (
            <span
              data-testid="deploy-status-badge"
              title={badge === 'Health check failed' ? 'Deployment finished but health check failed — service may not be running correctly' : undefined}
              className={`rounded-full px-2.5 py-0.5 text-xs font-semibold ${BADGE_CLASS[badge]}`}
            >
              {badge}
            </span>
          )}
          {cancel && (
            <button
              type="button"
              data-testid="deploy-cancel"
              disabled={!cancel.enabled}
              title={cancel.title}
              aria-label={cancel.enabled ? 'Cancel deploy' : `Cancel deploy (unavailable: ${cancel.title})`}
              onClick={cancel.onCancel}
              className="inline-flex items-center gap-1 rounded-md border border-red-500/40 px-2 py-0.5 text-xs font-semibold text-red-600 dark:text-red-400 hover:bg-red-500/10 disabled:cursor-not-allowed disabled:border-black/10 disabled:text-[var(--pallox-muted)] disabled:hover:bg-transparent dark:disabled:border-white/10"
            >
              <Square size={10} /> {cancel.label}
            </button>
          )}
        </div>
      </div>
      <div
        className="mt-4 h-2 rounded-full bg-black/[.06] dark:bg-white/[.08] overflow-hidden"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={run.progress}
        aria-label="Deployment progress"
      >
        <div
          className={`h-full transition-all ${run.deployStatus === 'error' ? 'bg-red-500' : cancelled ? 'bg-amber-500' : 'bg-[#22c55e]'}`}
          style={{ width: `${Math.max(0, Math.min(100, run.progress))}%` }}
        />
      </div>
      <div className="mt-3 flex items-start justify-between gap-3 text-sm">
        <div className="min-w-0 space-y-1">
          {completed && userName && (
            <p className="flex items-center gap-1.5 text-xs text-[var(--pallox-muted)]">
              <User size={12} /> {userName}
            </p>
          )}
          <p data-testid="deploy-current-step" className="break-words">
            {deploying && <Loader2 size={12} className="inline mr-1.5 animate-spin" />}
            {step}
          </p>
          {deploying && <p className="text-xs text-[var(--pallox-muted)]" data-testid="deploy-run-as">{`Executing with ${runAsLabel} role`}</p>}
        </div>
        <span className="shrink-0 font-mono text-xs text-[var(--pallox-muted)]">{`${run.progress}%`}</span>
      </div>
      {words.length > 0 && (
        <p className="mt-2 text-xs text-[var(--pallox-muted)]" data-testid="submitted-scope">
          Submitted scope: <span className="text-[var(--pallox-text)]">{words.join(' · ')}</span>
        </p>
      )}
      <div className="mt-4">{options}</div>
      {completed && run.healthCheckFailed && (
        <div className="mt-4 rounded-lg border border-amber-500/30 bg-amber-500/10 p-3 text-sm" role="status">
          <p className="font-semibold flex items-center gap-1.5 text-amber-600 dark:text-amber-400">
            <AlertTriangle size={14} /> Health check failed
          </p>
          <p className="mt-1 text-xs">Deployment completed but the service may not be running correctly. Check the log below for details.</p>
        </div>
      )}
      {run.deployUrl && (
        <p className="mt-3 text-sm">
          <ExternalLink href={run.deployUrl} className="text-[#16a34a] dark:text-[#57d68d] underline break-all" />
        </p>
      )}
      {run.errorMsg && (
        <div
          role="alert"
          data-testid="deploy-error"
          className={`mt-4 rounded-lg border p-3 text-sm whitespace-pre-wrap break-words ${
            cancelled ? 'border-amber-500/30 bg-amber-500/10 text-amber-700 dark:text-amber-300' : 'border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-300'
          }`}
        >
          {run.errorMsg}
        </div>
      )}
    </Card>
  );
});

const LINE_PX = 18;
const VIEW_PX = 384;
const OVERSCAN = 30;

/**
 * The log lines in a scrolling box that shows only the lines in view (a deploy log may hold
 * thousands), kept scrolled to its end whenever a line arrives or the last one changes.
 */
function LogLines({ lines }: { lines: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const change = `${lines.length}|${lines[lines.length - 1] ?? ''}`;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    setTop(el.scrollTop);
  }, [change]);
  const first = Math.max(0, Math.floor(top / LINE_PX) - OVERSCAN);
  const last = Math.min(lines.length, Math.ceil((top + VIEW_PX) / LINE_PX) + OVERSCAN);
  return (
    <div
      ref={box}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      style={{ maxHeight: VIEW_PX }}
      className="mt-3 overflow-auto pallox-scrollbar rounded-lg bg-black/[.04] dark:bg-black/40"
    >
      <div style={{ height: lines.length * LINE_PX + 24, position: 'relative' }}>
        <pre
          data-testid="deploy-log-text"
          style={{ position: 'absolute', top: 12 + first * LINE_PX, left: 0, lineHeight: `${LINE_PX}px` }}
          className="m-0 px-3 font-mono text-xs whitespace-pre"
        >
          {lines.slice(first, last).join('\n')}
        </pre>
      </div>
    </div>
  );
}

/** The log card, with its line count and a copy of the whole log. */
export const DeployLog = memo(function DeployLog({ lines }: { lines: string[] }) {
  const [copied, setCopied] = useBriefMark(false);
  return (
    <Card className="p-5" data-testid="deploy-log">
      <div className="flex items-center justify-between gap-3">
        <h2 className="font-semibold">
          Deploy Log <span className="ml-1 text-xs font-normal text-[var(--pallox-muted)]">{`${lines.length} entries`}</span>
        </h2>
        {lines.length > 0 && (
          <button
            type="button"
            title="Copy full log"
            onClick={() => {
              void copyToClipboard(lines.join('\n')).then(() => setCopied(true));
            }}
            className="inline-flex items-center gap-1 rounded px-2 py-1 text-xs text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.05]"
          >
            {copied ? <Check size={12} /> : <Copy size={12} />}
            {copied ? 'Copied!' : 'Copy'}
          </button>
        )}
      </div>
      {lines.length === 0 ? (
        <p className="mt-3 text-sm text-[var(--pallox-muted)]">No log output yet. Start a deployment to see real-time progress.</p>
      ) : (
        <LogLines lines={lines} />
      )}
    </Card>
  );
});

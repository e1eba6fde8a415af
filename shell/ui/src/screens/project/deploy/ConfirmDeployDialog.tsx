// "Confirm Deployment": what will be deployed, the version bump, the role it runs as, and the
// deploy note every deploy needs.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { Check, GitBranch } from 'lucide-react';
import type { DeployScope } from '../../../deploy/form';
import { bumpVersion, type SourceMode, type VersionBump, type VersionState } from '../../../deploy/versions';
import { RunAsPicker } from '../../../roles/RunAsPicker';
import { RUN_AS } from '../../../roles/runAs';
import type { Project } from '../../../state/projects';
import { Button } from '../../../widgets/Button';
import { DialogActions } from '../../../widgets/DialogActions';
import { Modal } from '../../../widgets/Modal';
import { safeImageSrc } from '../../../widgets/pictures';
import { inputClass } from '../../../widgets/TextField';

export interface ConfirmDeployDialogProps {
  open: boolean;
  onClose: () => void;
  onConfirm: () => void;
  project: Project;
  /** The signed-in user, shown when sign-in is required. */
  user?: { name?: string; username?: string; avatar_url?: string } | null;
  mode: SourceMode;
  localInstance: boolean;
  version: VersionState;
  versionSshError: boolean;
  onRetryVersion: () => void;
  bump: VersionBump;
  onBump: (bump: VersionBump) => void;
  options: DeployScope & { autoRollback: boolean };
  branch: string;
  gitCommit?: { branch?: string; lastCommit?: string; message?: string };
  onRunAs: (id: string, label: string) => void;
  note: string;
  onNote: (note: string) => void;
  sameIssueNote?: string;
  fromLastCommit?: string;
  error: string;
}

const BUMPS: { bump: VersionBump; label: string }[] = [
  { bump: 'patch', label: 'Patch' },
  { bump: 'minor', label: 'Minor' },
  { bump: 'major', label: 'Major' },
  { bump: 'none', label: 'No change' },
];

const MAX_NOTE_HEIGHT = 256;

function versionHeader(p: ConfirmDeployDialogProps): { text: string; retry?: boolean } {
  if (p.version.loadingWithoutBase) return { text: 'Loading…' };
  if (p.mode === 'direct_deploy') return { text: 'From deploy history' };
  if (p.localInstance) return { text: 'Server version checked after Git sync' };
  if (p.versionSshError) return { text: 'Could not read Git source version', retry: true };
  if (p.version.base) return { text: `current: ${p.version.base}` };
  return { text: 'No VERSION file yet — will initialize' };
}

export function ConfirmDeployDialog(p: ConfirmDeployDialogProps) {
  const noteRef = useRef<HTMLTextAreaElement>(null);
  const header = versionHeader(p);
  const waiting = p.version.loadingWithoutBase;
  const blank = p.note.trim() === '';
  const name = typeof p.project.name === 'string' ? p.project.name : '';
  const thumbnail = safeImageSrc(p.project.thumbnail);
  const userName = p.user ? p.user.name || p.user.username || '' : '';
  const avatar = p.user ? safeImageSrc(p.user.avatar_url) : undefined;
  const parts = [
    p.options.deployFrontend && 'Frontend',
    p.options.deployBackend && 'Backend',
    p.options.rebuildFrontend && 'Rebuild Frontend',
    p.options.runMigrations && 'Run Migrations',
    p.options.autoRollback && 'Auto-Rollback on Health Failure',
  ].filter((x): x is string => typeof x === 'string');

  // The note grows with its content up to 256 px (measured once the dialog shows).
  const fitNote = () => {
    const el = noteRef.current;
    if (!el) return;
    el.style.height = 'auto';
    if (el.scrollHeight > 0) el.style.height = `${Math.min(el.scrollHeight + 2, MAX_NOTE_HEIGHT)}px`;
  };
  useLayoutEffect(fitNote, [p.note]);

  // The note takes the focus once the dialog shows (after the dialog's own focus step).
  useEffect(() => {
    if (!p.open) return;
    const timer = setTimeout(() => {
      fitNote();
      noteRef.current?.focus();
    }, 0);
    return () => clearTimeout(timer);
  }, [p.open]);

  const confirm = () => {
    if (blank || waiting) return;
    p.onConfirm();
  };

  return (
    <Modal open={p.open} onClose={p.onClose} title="Confirm Deployment">
      <div className="space-y-5 text-sm" data-testid="confirm-deploy">
        <div className="flex items-center gap-3">
          {thumbnail ? (
            <img src={thumbnail} alt="" className="w-10 h-10 rounded-lg object-cover" />
          ) : (
            <span className="w-10 h-10 rounded-lg bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] flex items-center justify-center font-bold">
              {(name || '?').charAt(0).toUpperCase()}
            </span>
          )}
          <div className="min-w-0">
            <p className="font-semibold truncate">{name}</p>
            <p className="text-xs text-[var(--pallox-muted)] truncate">{typeof p.project.domain === 'string' ? p.project.domain : ''}</p>
          </div>
        </div>

        {p.user && (
          <div className="flex items-center gap-2 rounded-lg border border-[var(--pallox-border)] px-3 py-2">
            {avatar ? (
              <img src={avatar} alt="" className="w-7 h-7 rounded-full object-cover" />
            ) : (
              <span className="w-7 h-7 rounded-full bg-zinc-500/20 flex items-center justify-center text-xs font-bold">{(userName || '?').charAt(0).toUpperCase()}</span>
            )}
            <div>
              <p className="font-medium">{userName}</p>
              <p className="text-xs text-[var(--pallox-muted)]">Deploying as this user</p>
            </div>
          </div>
        )}

        <div>
          <div className="flex items-center justify-between gap-2">
            <span className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Version</span>
            <span className="text-xs text-[var(--pallox-muted)]" data-testid="version-header">
              {header.text}
              {header.retry && (
                <button type="button" onClick={p.onRetryVersion} className="ml-2 underline text-[var(--pallox-text)]">
                  Retry
                </button>
              )}
            </span>
          </div>
          <div className="mt-2 grid grid-cols-4 gap-2" role="radiogroup" aria-label="Version bump">
            {BUMPS.map(({ bump, label }) => {
              const shows = waiting ? '—' : bump === 'none' ? (p.version.base ?? '—') : bumpVersion(p.version.base, bump);
              const chosen = p.bump === bump;
              return (
                <button
                  key={bump}
                  type="button"
                  role="radio"
                  aria-checked={chosen}
                  disabled={waiting}
                  onClick={() => p.onBump(bump)}
                  className={`rounded-lg border px-2 py-2 text-center disabled:opacity-50 ${
                    chosen ? 'border-[#22c55e]/60 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#57d68d]' : 'border-[var(--pallox-border)] hover:bg-[var(--pallox-panel-hover)]'
                  }`}
                >
                  <span className="block font-semibold text-xs">{label}</span>
                  <span className="block font-mono text-[11px] mt-0.5" data-testid={`bump-${bump}`}>
                    {shows}
                  </span>
                </button>
              );
            })}
          </div>
          {p.version.next && <p className="mt-2 text-xs text-[var(--pallox-muted)]">{`Will write ${p.version.next} to VERSION file after deploy`}</p>}
          {waiting && <p className="mt-2 text-xs text-[var(--pallox-muted)]">Checking version history before deploy…</p>}
        </div>

        <div>
          <p className="text-xs text-[var(--pallox-muted)]">The following will be deployed:</p>
          <ul className="mt-1.5 space-y-1">
            {parts.map((part) => (
              <li key={part} className="flex items-center gap-2">
                <Check size={14} className="text-[#22c55e]" /> {part}
              </li>
            ))}
          </ul>
          {p.branch && (
            <p className="mt-2 text-xs">
              <span className="text-[var(--pallox-muted)]">Branch:</span> <span className="font-mono">{p.branch}</span>
            </p>
          )}
        </div>

        <RunAsPicker {...RUN_AS.deploy} onPairChange={p.onRunAs} />

        {p.gitCommit && (p.gitCommit.lastCommit || p.gitCommit.branch) && (
          <div className="rounded-lg border border-[var(--pallox-border)] px-3 py-2 font-mono text-xs flex flex-wrap items-center gap-2">
            <GitBranch size={12} />
            {p.gitCommit.branch && <span>{p.gitCommit.branch}</span>}
            {p.gitCommit.lastCommit && <span>{p.gitCommit.lastCommit.slice(0, 7)}</span>}
            {p.gitCommit.message && <span className="text-[var(--pallox-muted)] truncate">{`"${p.gitCommit.message}"`}</span>}
          </div>
        )}

        <div>
          <div className="flex flex-wrap items-center justify-between gap-2">
            <label htmlFor="deploy-note" className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">
              Deploy note <span className="text-red-500">*</span>{' '}
              <span className="normal-case font-normal tracking-normal">— required, appears on history card</span>
            </label>
            <span className="flex gap-3 text-xs">
              {p.sameIssueNote && (
                <button type="button" title={`Fill in: "${p.sameIssueNote}"`} onClick={() => p.onNote(p.sameIssueNote ?? '')} className="underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
                  same issue
                </button>
              )}
              {p.fromLastCommit && (
                <button type="button" title="Copy last commit message to deploy note" onClick={() => p.onNote(p.fromLastCommit ?? '')} className="underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
                  from last commit
                </button>
              )}
            </span>
          </div>
          <textarea
            id="deploy-note"
            ref={noteRef}
            rows={2}
            value={p.note}
            onChange={(e) => p.onNote(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                confirm();
              }
            }}
            placeholder="Describe what changed in this deploy… (paste a full paragraph if that's easier — the field expands as you type)"
            aria-invalid={blank || undefined}
            className={`mt-1.5 ${inputClass} resize-none`}
            style={{ maxHeight: MAX_NOTE_HEIGHT }}
          />
          <p className="mt-1 text-xs text-[var(--pallox-muted)]">Ctrl + Enter to confirm deploy</p>
        </div>

        {p.error && (
          <div role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
            {p.error}
          </div>
        )}

        <DialogActions onCancel={p.onClose}>
          <Button onClick={confirm} disabled={blank || waiting}>
            {waiting ? 'Checking Version…' : 'Confirm Deploy'}
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}

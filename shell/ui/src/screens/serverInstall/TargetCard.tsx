// The Install tab's target card (saved server, SSH fields, versions, install and update) and the
// update confirmation dialog.
import { ExternalLink as ExternalIcon, KeyRound, Loader2, Lock, Server } from 'lucide-react';
import { isSelfHostMode } from '../../api/request';
import { RunAsPicker } from '../../roles/RunAsPicker';
import { RUN_AS } from '../../roles/runAs';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { ExternalLink } from '../../widgets/ExternalLink';
import { Modal } from '../../widgets/Modal';
import { SelectMenu } from '../../widgets/SelectMenu';
import { TextArea, TextField } from '../../widgets/TextField';
import type { SavedConnection } from '../../widgets/util';
import { InstallPortField } from './InstallPortField';
import { ReconcileSection } from './ReconcileSection';
import { hostOpenUrl, reconcileAugmentLabel, updateBlockedTitle, updateWarning, versionComparisonLabel } from './rules';
import type { Ops } from './ServerInstallScreen';
import type { InstallState } from './state';

const SAVED_PLACEHOLDER = '(Saved securely in vault. Type to override)';

function targetServerText(s: InstallState): string {
  const p = s.targetProbe;
  if (s.targetProbeLoading) return 'Probing…';
  if (p?.ok && p.version && p.version.trim()) return `v${p.version.trim()}${p.build_id ? ` · ${p.build_id.slice(0, 12)}…` : ''}`;
  if (s.cachedTargetVersion) {
    return `v${s.cachedTargetVersion}${s.cachedTargetBuildId ? ` · ${s.cachedTargetBuildId.slice(0, 12)}…` : ''} (last verified${p && !p.ok ? '; live probe failed' : ''})`;
  }
  if (p && !p.ok) return `Unavailable${p.error ? `: ${p.error}` : ''}`;
  return 'Enter host + app port or complete install for Open URL';
}

function mainButtonLabel(s: InstallState): string {
  if (s.jobStatus === 'verifying') return 'Verifying…';
  if (s.jobStatus === 'installing') return 'Installing…';
  if (s.jobStatus === 'running') return s.sessionKind === 'repair' ? 'Repairing…' : s.sessionKind === 'reverify' ? 'Re-verifying…' : 'Working…';
  return 'Install Tessaryn on this server';
}

export function TargetCard({ s, ops, connections }: { s: InstallState; ops: Ops; connections: Array<SavedConnection & { id: string }> }) {
  const { d, patch } = ops;
  const saved = s.savedConnId !== '';
  const selfHost = isSelfHostMode();
  const comparison = versionComparisonLabel(d.facts);
  const augment = reconcileAugmentLabel(s.reconcileResult, s.host, s.localControlVersion, d.serverVersion);
  const warning = updateWarning(d.facts, d.secretTyped);
  // The ports typed on the Advanced tab hold the install back too: say so here, where the button is.
  const advancedPortProblem = [d.portProblems.frontendPort, d.portProblems.dbPort].filter(Boolean).join(' ');
  const mainBusy = s.jobStatus === 'installing' || s.jobStatus === 'verifying' || (s.jobStatus === 'running' && s.sessionKind !== 'update');
  return (
    <Card className="p-5 space-y-4" data-testid="target-card">
      <h2 className="flex items-center gap-2 font-semibold">
        <Server size={16} /> Target server
      </h2>
      {connections.length > 0 && (
        <div>
          <span className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]" id="saved-server-label">
            Load from saved server
          </span>
          <div className="flex items-center gap-3" aria-labelledby="saved-server-label" data-testid="saved-server">
            <div className="flex-1">
              <SelectMenu
                value={s.savedConnId}
                placeholder="Optional"
                onChange={(v) => patch({ savedConnId: v })}
                options={[{ value: '', label: '— Enter manually —' }, ...connections.map((c) => ({ value: c.id, label: `${c.name ?? c.id} (${c.username ?? ''}@${c.host ?? ''})` }))]}
              />
            </div>
            {/* No address is made from a frontend port that is no port (the Advanced tab says why). */}
            {s.host && !d.portProblems.frontendPort && (
              <ExternalLink href={hostOpenUrl(s.host, s.frontendPort)} title="Open Server Instance" className="inline-flex items-center gap-1 text-sm text-[#22c55e] hover:underline">
                <ExternalIcon size={14} /> Open
              </ExternalLink>
            )}
          </div>
        </div>
      )}
      <div className="grid gap-3 sm:grid-cols-[1fr_110px]">
        <TextField label="Host" placeholder="203.0.113.10 or server.example.com" value={s.host} onChange={(e) => patch({ host: e.target.value })} />
        <InstallPortField s={s} ops={ops} field="port" label="SSH port" />
      </div>
      <TextField label="Username" placeholder="ubuntu, root, deploy…" value={s.username} onChange={(e) => patch({ username: e.target.value })} />
      <TextField
        label="Password"
        type="password"
        autoComplete="new-password"
        placeholder={saved ? SAVED_PLACEHOLDER : 'SSH password, or key passphrase if the key is encrypted'}
        value={s.password}
        onChange={(e) => patch({ password: e.target.value })}
      />
      <TextArea
        label={
          <span className="inline-flex items-center gap-1">
            <KeyRound size={12} /> Private key (optional)
          </span>
        }
        mono
        rows={3}
        placeholder={saved ? SAVED_PLACEHOLDER : 'RSA, ECDSA, or Ed25519 (OpenSSH PEM)'}
        value={s.privateKey}
        onChange={(e) => patch({ privateKey: e.target.value })}
      />
      <TextField
        label={
          <span className="inline-flex items-center gap-1">
            <Lock size={12} /> Sudo password (optional)
          </span>
        }
        type="password"
        autoComplete="new-password"
        placeholder={saved ? SAVED_PLACEHOLDER : 'If SSH uses a key, enter sudo password here'}
        hint="Non-root users need sudo to install. Use passwordless sudo, or the same SSH password, or set this when using a key."
        value={s.sudoPassword}
        onChange={(e) => patch({ sudoPassword: e.target.value })}
      />
      {s.host.trim() && (
        <div className="rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] p-3 text-sm space-y-1" data-testid="versions-box">
          <div className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Versions</div>
          <div>
            <span className="text-[var(--pallox-muted)]">Local (this panel):</span> <span className="font-mono">v{s.localControlVersion}</span>
          </div>
          <div>
            <span className="text-[var(--pallox-muted)]">Target server:</span> <span className="font-mono" data-testid="target-version">{targetServerText(s)}</span>
          </div>
          {comparison && <div className="text-xs" data-testid="version-comparison">{comparison}</div>}
          {augment && <div className="text-xs text-[var(--pallox-muted)]" data-testid="reconcile-augment">{augment}</div>}
        </div>
      )}
      <div className="space-y-2">
        <RunAsPicker {...RUN_AS.installServer} onPairChange={(id, label) => patch({ installRunAs: { id, label } })} />
        <Button className="w-full" disabled={!d.canStart || selfHost} onClick={() => void ops.handleStart()}>
          {mainBusy && <Loader2 size={16} className="animate-spin [will-change:transform]" aria-hidden />}
          {mainButtonLabel(s)}
        </Button>
        {advancedPortProblem && (
          <p className="text-xs text-amber-500" data-testid="advanced-port-problem">
            {advancedPortProblem} (Advanced tab)
          </p>
        )}
        {selfHost && (
          <p className="text-xs text-[var(--pallox-muted)]" data-testid="install-local-only">
            A fresh install runs from the Tessaryn app on your computer (local mode), not from a self-hosted server.
          </p>
        )}
      </div>
      <div className="space-y-2 border-t border-[var(--pallox-border)] pt-4 text-sm" data-testid="update-block">
        <p className="text-[var(--pallox-muted)]">Already installed? Update server from local pushes this backend's app/ and install/ to the same target, rebuilds containers, and re-verifies.</p>
        <p className="text-[var(--pallox-muted)]">Updates Tessaryn code on this server. Does not affect projects or data.</p>
        {warning && <p className="rounded-md border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-amber-700 dark:text-amber-300">{warning}</p>}
        <RunAsPicker {...RUN_AS.updateServer} onPairChange={(id, label) => patch({ updateRunAs: { id, label } })} />
        <Button
          variant="secondary"
          className="w-full"
          disabled={!d.canRunUpdateJob || !d.canSafeUpdate}
          title={d.portProblem || updateBlockedTitle(d.facts) || undefined}
          onClick={() => patch({ updateConfirmOpen: true })}
        >
          {s.updateLoading && <Loader2 size={16} className="animate-spin [will-change:transform]" aria-hidden />}
          {s.updateLoading ? 'Updating server…' : 'Update server from local'}
        </Button>
      </div>
      <ReconcileSection s={s} ops={ops} />
      {!d.credentialPresent && <p className="text-xs text-amber-600 dark:text-amber-400">Enter an SSH password or private key to continue.</p>}
      {d.bootstrapPartial && d.secretTyped && (
        <p className="text-xs text-amber-600 dark:text-amber-400">Bootstrap: enter both email and password (6+ chars), or clear both for manual setup.</p>
      )}
    </Card>
  );
}

export function UpdateDialog({ s, ops }: { s: InstallState; ops: Ops }) {
  const { d, patch } = ops;
  return (
    <Modal open={s.updateConfirmOpen} onClose={() => patch({ updateConfirmOpen: false })} title="Update Tessaryn server?">
      <div className="space-y-3 text-sm" data-testid="update-dialog">
        <p>
          Current server version: <span className="font-mono">{d.serverVersion ? `v${d.serverVersion}` : 'unknown'}</span>
        </p>
        <p>
          Target (this panel): <span className="font-mono">v{s.localControlVersion}</span>
        </p>
        <p>This updates Tessaryn code on the server and preserves server data (databases and uploads stay on the server).</p>
        <p className="text-[var(--pallox-muted)]">A rollback snapshot of the current app/, install/, and .env is saved on the target under .tessaryn-rollback before any code is replaced.</p>
        <div className="flex justify-end gap-2 pt-2">
          <Button variant="secondary" onClick={() => patch({ updateConfirmOpen: false })}>
            Cancel
          </Button>
          <Button onClick={() => void ops.runUpdateFromLocalAfterConfirm()}>Update server</Button>
        </div>
      </div>
    </Modal>
  );
}

// The Deploy screen's settings: the target column, the option chips, the backend secrets, the SSH
// layout, server quick actions and the local dev launcher.
import { memo, useEffect, useState, type ReactNode } from 'react';
import { Link } from 'react-router';
import { Check, Copy, Eye, EyeOff, Plus, Trash2 } from 'lucide-react';
import { generateLocalLauncher, runCommand, shellQuote, startLocalLauncher } from '../../../api';
import { errorText } from '../../../api/request';
import type { DeployForm, FormMessages } from '../../../deploy/form';
import { newSecretRow } from '../../../deploy/form';
import type { BannerKind, PortBanner } from '../../../deploy/port';
import { previewHost } from '../../../deploy/run';
import type { SecretRow } from '../../../projects/deployDefaults';
import type { Project } from '../../../state/projects';
import { Button } from '../../../widgets/Button';
import { Card } from '../../../widgets/Card';
import { CollapsibleSection } from '../../../widgets/CollapsibleSection';
import { OptionChip } from '../../../widgets/OptionChip';
import { safeImageSrc } from '../../../widgets/pictures';
import { SelectMenu } from '../../../widgets/SelectMenu';
import { FieldLabel, PortField, TextArea, TextField } from '../../../widgets/TextField';
import { useBriefMark } from '../../../widgets/useBriefMark';
import { copyToClipboard, type SavedConnection } from '../../../widgets/util';

type Rec = Record<string, unknown>;
const text = (value: unknown) => (typeof value === 'string' ? value : '');

export interface TargetCardProps {
  project: Project;
  connections: SavedConnection[];
  form: DeployForm;
  onChange: (patch: Partial<DeployForm>) => void;
  messages: FormMessages;
  localInstance: boolean;
  branches: string[];
  branchesLoading: boolean;
  branch: string;
  onBranch: (branch: string) => void;
  banner: PortBanner | null;
  probing: boolean;
  probeAllowed: boolean;
  onProbe: () => void;
  /** The server instance's browser-folder upload (Git source mode). */
  upload?: ReactNode;
  /** The "New code pushed" banner, at the top. */
  pushBanner?: ReactNode;
}

const BANNER_CLASS: Record<BannerKind, string> = {
  ok: 'border-[#22c55e]/30 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#57d68d]',
  info: 'border-[#22c55e]/30 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#57d68d]',
  warn: 'border-amber-500/30 bg-amber-500/10 text-amber-600 dark:text-amber-400',
  err: 'border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-300',
};

// The settings panels are memoised: a progress answer every 1.5 s re-renders the screen, not them.
export const TargetCard = memo(function TargetCard(p: TargetCardProps) {
  const { form, onChange, messages } = p;
  const config = (p.project.deployConfig ?? {}) as Rec;
  const thumbnail = safeImageSrc(p.project.thumbnail);
  const name = text(p.project.name);
  const git = form.sourceMode === 'git_source';
  const folderLabel = git ? 'Working copy vs local machine folder' : 'Project folder';
  const options = p.connections.map((c) => ({ value: String(c.id), label: `${c.name ?? c.id} (${c.username ?? ''}@${c.host ?? ''})` }));
  return (
    <Card className="p-5 space-y-4" data-testid="deploy-target">
      {p.pushBanner}
      <div className="flex items-center gap-3">
        {thumbnail ? (
          <img src={thumbnail} alt="" className="w-10 h-10 rounded-lg object-cover" />
        ) : (
          <span className="w-10 h-10 rounded-lg bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] flex items-center justify-center font-bold">{(name || '?').charAt(0).toUpperCase()}</span>
        )}
        <div className="min-w-0">
          <p className="font-semibold truncate">{name}</p>
          <p className="text-xs text-[var(--pallox-muted)] truncate">{text(p.project.domain)}</p>
        </div>
      </div>
      <div className="flex items-center gap-2">
        <h2 className="text-sm font-semibold">Deploy targets</h2>
        {config.gitSourceReady === true && <span className="rounded-full bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] px-2 py-0.5 text-[10px] font-semibold uppercase">Repo ready</span>}
      </div>

      <div>
        <FieldLabel>Server</FieldLabel>
        {options.length === 0 ? (
          <p className="text-sm text-[var(--pallox-muted)]">
            No deployment targets.{' '}
            <Link to="/settings" className="underline text-[var(--pallox-text)]">
              Add one in Settings
            </Link>
          </p>
        ) : (
          <SelectMenu value={form.selectedConnId} onChange={(v) => onChange({ selectedConnId: v })} options={options} placeholder="Select server..." />
        )}
      </div>

      <div>
        <FieldLabel>Deploy mode</FieldLabel>
        <SelectMenu
          value={form.sourceMode}
          onChange={(v) => onChange({ sourceMode: v === 'git_source' ? 'git_source' : 'direct_deploy' })}
          options={[
            { value: 'direct_deploy', label: 'Direct — copy from configured folder' },
            { value: 'git_source', label: 'Git — shared repo on this Tessaryn' },
          ]}
        />
      </div>

      {/* On a server instance in Git source mode the folder comes from the browser-folder upload. */}
      {git && !p.localInstance && p.upload}
      {!(git && !p.localInstance) && (
        <div>
          <TextField
            label={folderLabel}
            value={form.projectFolder}
            onChange={(e) => onChange({ projectFolder: e.target.value })}
            placeholder={git ? '/home/me/Olvanor/Applications/MyApp — your laptop path for snapshots' : 'e.g. /home/me/Olvanor/Applications/MyApp'}
            error={form.projectFolder ? messages.folder : undefined}
            mono
          />
          {git && (
            <details className="mt-1 text-xs text-[var(--pallox-muted)]">
              <summary className="cursor-pointer">What this path means</summary>
              <p className="mt-1">This machine’s folder Tessaryn reads when you snapshot or deploy.</p>
            </details>
          )}
        </div>
      )}

      <TextField label="Domain" value={form.domain} onChange={(e) => onChange({ domain: e.target.value })} placeholder="app.example.com" error={form.domain ? messages.domain : undefined} />
      <TextArea
        label="Domain Aliases (optional)"
        rows={2}
        value={form.domainAliasesText}
        onChange={(e) => onChange({ domainAliasesText: e.target.value })}
        placeholder={'www.example.com, app.example.org'}
        hint="Comma or newline separated hostnames."
        error={messages.aliases || undefined}
      />

      {p.branches.length > 0 && (
        <div>
          <FieldLabel>Deploy from branch</FieldLabel>
          <SelectMenu value={p.branch} onChange={p.onBranch} options={p.branches.map((b) => ({ value: b, label: b }))} placeholder={p.branchesLoading ? 'Loading...' : 'Select branch'} />
        </div>
      )}

      <div className="space-y-4">
        <div>
          <div className="flex items-baseline justify-between gap-2">
            <FieldLabel htmlFor="deploy-port">ZOM Port</FieldLabel>
            <button
              type="button"
              onClick={p.onProbe}
              disabled={!form.selectedConnId || p.probing || !p.probeAllowed}
              className="mb-1.5 whitespace-nowrap rounded border border-[var(--pallox-border)] px-2 py-0.5 text-[11px] text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] disabled:opacity-50"
            >
              {p.probing ? 'Checking…' : 'Check server'}
            </button>
          </div>
          <PortField
            id="deploy-port"
            value={String(form.zomPort)}
            onChange={(e) => {
              const n = parseInt(e.target.value, 10);
              onChange({ zomPort: Number.isNaN(n) ? 8020 : n });
            }}
            error={messages.port || undefined}
          />
        </div>
        <TextField label="Namespace" value={form.namespace} onChange={(e) => onChange({ namespace: e.target.value })} />
      </div>
      {p.banner &&
        (p.banner.kind === 'info' ? (
          <p className="flex items-center gap-1.5 text-xs text-[#16a34a] dark:text-[#57d68d]" data-testid="port-banner">
            <Check size={12} /> Port synced with deployed service
          </p>
        ) : (
          <p data-testid="port-banner" className={`rounded-lg border px-3 py-2 text-xs ${BANNER_CLASS[p.banner.kind]}`}>
            {p.banner.text}
          </p>
        ))}
    </Card>
  );
});

export interface OptionChipsProps {
  form: DeployForm;
  disabled: boolean;
  branch: string;
  onScope: (key: 'deployFrontend' | 'rebuildFrontend' | 'deployBackend' | 'runMigrations', value: boolean) => void;
  onChange: (patch: Partial<DeployForm>) => void;
}

export function OptionChips({ form, disabled, branch, onScope, onChange }: OptionChipsProps) {
  return (
    <div data-testid="deploy-options">
      <p className="text-xs font-semibold uppercase tracking-wide text-[var(--pallox-muted)]">Deploy options</p>
      <div className="mt-2 flex flex-wrap gap-2">
        <OptionChip label="Frontend" checked={form.deployFrontend} disabled={disabled} onChange={(v) => onScope('deployFrontend', v)} />
        <OptionChip label="Rebuild" title="Clear dist/ and run a fresh frontend build before deploy" checked={form.rebuildFrontend} disabled={disabled} onChange={(v) => onScope('rebuildFrontend', v)} />
        <OptionChip label="Backend" checked={form.deployBackend} disabled={disabled} onChange={(v) => onScope('deployBackend', v)} />
        <OptionChip label="Migrations" title="Run database migrations during deploy" checked={form.runMigrations} disabled={disabled} onChange={(v) => onScope('runMigrations', v)} />
      </div>
      <div className="mt-2 flex flex-wrap gap-2">
        <OptionChip label="Auto rollback" title="Automatically restore previous backup if health check fails" checked={form.autoRollback} disabled={disabled} onChange={(v) => onChange({ autoRollback: v })} />
        {branch && (
          <OptionChip label="Deploy as preview" title="Deploys to a preview subdomain such as preview-feature-x.example.com" checked={form.deployPreview} disabled={disabled} onChange={(v) => onChange({ deployPreview: v })} />
        )}
        {form.sourceMode === 'git_source' && (
          <OptionChip label="Require clean tree" title="Block deploy if working tree has uncommitted changes" checked={form.requireCleanTree} disabled={disabled} onChange={(v) => onChange({ requireCleanTree: v })} />
        )}
      </div>
      {form.deployPreview && branch && form.domain.trim() && <p className="mt-2 font-mono text-xs text-[var(--pallox-muted)]">{previewHost(branch, form.domain)}</p>}
    </div>
  );
}

// ---- Advanced tab ----------------------------------------------------------------------------------

export function SecretsSection({ rows, onRows }: { rows: SecretRow[]; onRows: (rows: SecretRow[]) => void }) {
  const [shown, setShown] = useState(false);
  const update = (id: string, patch: Partial<SecretRow>) => onRows(rows.map((r) => (r.id === id ? { ...r, ...patch } : r)));
  return (
    <CollapsibleSection title="Backend secrets" subtitle="Encrypted at rest • applied whenever Backend deploy runs—Save writes them remotely">
      <div className="space-y-3" data-testid="backend-secrets">
        <div className="flex items-start justify-between gap-3">
          <p className="text-xs text-[var(--pallox-muted)]">Mirrors the systemd env file template for this slug. Showing values briefly is fine on trusted machines only.</p>
          <div className="flex shrink-0 gap-2">
            <button
              type="button"
              title={shown ? 'Hide values' : 'Show values'}
              aria-label={shown ? 'Hide values' : 'Show values'}
              onClick={() => setShown((s) => !s)}
              className="rounded p-1.5 text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.05]"
            >
              {shown ? <EyeOff size={14} /> : <Eye size={14} />}
            </button>
            <Button variant="secondary" className="!px-2 !py-1 text-xs" onClick={() => onRows([...rows, newSecretRow()])}>
              <Plus size={12} /> Secret
            </Button>
          </div>
        </div>
        {rows.length === 0 ? (
          <p className="text-xs text-[var(--pallox-muted)]">No keys yet — add GEMINI_API_KEY-style entries when APIs need secrets at runtime.</p>
        ) : (
          rows.map((row) => {
            const sealed = !!row.encryptedValue;
            return (
              <div key={row.id} className="space-y-1" data-testid="secret-row">
                <div className="grid grid-cols-[1fr_1fr_auto] gap-2">
                  <input
                    aria-label="Secret name"
                    value={row.key}
                    onChange={(e) => update(row.id, { key: e.target.value })}
                    placeholder="GEMINI_API_KEY"
                    autoComplete="off"
                    className="rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 py-2 text-sm font-mono outline-none focus:border-[#22c55e]/60"
                  />
                  <input
                    aria-label="Secret value"
                    type={shown ? 'text' : 'password'}
                    value={row.value}
                    onChange={(e) => update(row.id, { value: e.target.value })}
                    placeholder={sealed ? 'Saved encrypted secret' : 'Secret value'}
                    autoComplete="new-password"
                    className="rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 py-2 text-sm font-mono outline-none focus:border-[#22c55e]/60"
                  />
                  <button
                    type="button"
                    title="Remove secret"
                    aria-label="Remove secret"
                    onClick={() => onRows(rows.filter((r) => r.id !== row.id))}
                    className="rounded p-2 text-[var(--pallox-muted)] hover:text-red-500 hover:bg-red-500/10"
                  >
                    <Trash2 size={14} />
                  </button>
                </div>
                {sealed && row.value === '' && <p className="text-[11px] text-[var(--pallox-muted)]">Encrypted on disk — type a replacement to rotate.</p>}
              </div>
            );
          })
        )}
      </div>
    </CollapsibleSection>
  );
}

export function SshLayoutSection({ form, onChange, messages }: { form: DeployForm; onChange: (patch: Partial<DeployForm>) => void; messages: FormMessages }) {
  return (
    <CollapsibleSection title="Advanced Settings" subtitle="SSH layout, Firebase deployments">
      <div className="space-y-3" data-testid="ssh-layout">
        <div>
          <h3 className="text-sm font-semibold">SSH layout &amp; routing</h3>
          <p className="text-xs text-[var(--pallox-muted)]">Overrides for remoteAppRoot, webRoots, systemd name, nginx prefix</p>
        </div>
        <TextField label="Remote app root" value={form.remoteAppRoot} onChange={(e) => onChange({ remoteAppRoot: e.target.value })} error={messages.remoteAppRoot || undefined} mono />
        <TextField label="Web root" value={form.webRoot} onChange={(e) => onChange({ webRoot: e.target.value })} error={messages.webRoot || undefined} mono />
        <TextField label="Service name" value={form.serviceName} onChange={(e) => onChange({ serviceName: e.target.value })} error={messages.serviceName || undefined} mono />
        <TextField
          label="Route prefix"
          value={form.routePrefix}
          onChange={(e) => onChange({ routePrefix: e.target.value })}
          hint="Use / when this app owns the hostname or /app when multiplexing domains."
          error={messages.routePrefix || undefined}
          mono
        />
      </div>
    </CollapsibleSection>
  );
}

// ---- Side panels of the Deploy tab ----------------------------------------------------------------

interface QuickResult {
  action: string;
  exitCode: number;
  output: string;
}

export const QuickActions = memo(function QuickActions({ connection, service, serviceValid }: { connection: SavedConnection; service: string; serviceValid: boolean }) {
  const [busy, setBusy] = useState('');
  const [result, setResult] = useState<QuickResult | null>(null);
  const [copied, setCopied] = useBriefMark(false);

  const unit = shellQuote(service);
  const actions = [
    { id: 'restart', label: 'Restart Backend', command: `systemctl restart ${unit}`, title: `systemctl restart ${service}` },
    { id: 'status', label: 'Service Status', command: `systemctl status ${unit} --no-pager -l`, title: `systemctl status ${service}` },
    { id: 'logs', label: 'Tail Logs', command: `journalctl -u ${unit} -n 50 --no-pager --no-hostname`, title: `journalctl -u ${service} -n 50` },
  ];

  const run = async (action: (typeof actions)[number]) => {
    if (action.id === 'restart' && !window.confirm(`Restart ${service} on ${connection.name ?? connection.host}?`)) return;
    setBusy(action.id);
    let outcome: QuickResult;
    try {
      const answer = await runCommand({
        context: 'remote-root',
        command: action.command,
        host: String(connection.host ?? ''),
        port: Number(connection.port) || 22,
        username: String(connection.username ?? ''),
        connection_id: String(connection.id ?? ''),
      });
      const code = typeof answer.exit_code === 'number' ? answer.exit_code : 1;
      outcome = { action: action.id, exitCode: code, output: (text(answer.stdout) || text(answer.stderr)).trim() };
    } catch (error) {
      outcome = { action: action.id, exitCode: 1, output: errorText(error, 'Unknown error').trim() };
    }
    setResult(outcome);
    setBusy('');
  };

  return (
    <Card className="p-5" data-testid="quick-actions">
      <h2 className="font-semibold">
        Quick Actions <span className="ml-1 font-mono text-xs font-normal text-[var(--pallox-muted)]">{service}</span>
      </h2>
      {!serviceValid && <p className="mt-2 text-xs text-amber-500">The service name holds characters a command cannot take; fix it in Advanced Settings.</p>}
      <div className="mt-3 flex flex-wrap gap-2">
        {actions.map((action) => (
          <Button key={action.id} variant="secondary" className="text-xs !px-3 !py-1.5" title={action.title} disabled={!!busy || !serviceValid} loading={busy === action.id} onClick={() => void run(action)}>
            {action.label}
          </Button>
        ))}
      </div>
      {result && (
        <div className="mt-3 space-y-2" data-testid="quick-result">
          <div className="flex items-center justify-between text-xs">
            <span className={result.exitCode === 0 ? 'text-[#16a34a] dark:text-[#57d68d] flex items-center gap-1' : 'text-red-500'}>
              {result.exitCode === 0 ? (
                <>
                  <Check size={12} /> {result.action === 'restart' ? 'Restarted' : 'Done'}
                </>
              ) : (
                `Exit ${result.exitCode}`
              )}
            </span>
            <span className="flex items-center gap-3">
              <button type="button" title="Copy to clipboard" onClick={() => void copyToClipboard(result.output).then(() => setCopied(true))} className="flex items-center gap-1 text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
                <Copy size={12} /> {copied ? 'Copied' : 'Copy'}
              </button>
              <button type="button" onClick={() => setResult(null)} className="underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
                Clear
              </button>
            </span>
          </div>
          <pre className="max-h-64 overflow-auto pallox-scrollbar rounded-lg bg-black/[.04] dark:bg-black/40 p-3 font-mono text-xs whitespace-pre-wrap break-words">{result.output}</pre>
        </div>
      )}
    </Card>
  );
});

export const LocalDev = memo(function LocalDev({ project, folder, onSave }: { project: Project; folder: string; onSave: (config: Rec) => Promise<boolean> }) {
  const config = (project.deployConfig ?? {}) as Rec;
  const storedCommand = text(config.localLauncherCommand) || 'npm run dev';
  const storedPort = config.localLauncherBrowserPort !== undefined && config.localLauncherBrowserPort !== null ? String(config.localLauncherBrowserPort) : '';
  const [reconfiguring, setReconfiguring] = useState(false);
  const [command, setCommand] = useState(storedCommand);
  const [browserPort, setBrowserPort] = useState(storedPort);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    setCommand(storedCommand);
    setBrowserPort(storedPort);
  }, [storedCommand, storedPort]);

  useEffect(() => {
    if (message !== 'Launching…') return;
    const timer = setTimeout(() => setMessage(''), 3000);
    return () => clearTimeout(timer);
  }, [message]);

  const generate = async () => {
    const dir = folder.trim();
    const cmd = command.trim();
    if (!dir || !cmd) return;
    const port = browserPort.trim();
    if (port && !(/^\d+$/.test(port) && Number(port) >= 1 && Number(port) <= 65535)) {
      setError('Browser port must be a valid port number (e.g. 3001)');
      return;
    }
    setBusy(true);
    setError('');
    setMessage('');
    try {
      const request: Rec = { project_folder: dir, start_command: cmd, script_name: text(project.name) };
      if (port) request.browser_port = Number(port);
      const answer = await generateLocalLauncher(request);
      const script = text(answer.script_path);
      if (!(await onSave({ ...config, localLauncherScript: script, localLauncherCommand: cmd, localLauncherBrowserPort: port ? Number(port) : undefined }))) return;
      setMessage(`Saved to ${script}`);
      setReconfiguring(false);
    } catch (failure) {
      setError(errorText(failure, 'Failed to generate launcher'));
    } finally {
      setBusy(false);
    }
  };

  const start = async () => {
    setBusy(true);
    setError('');
    try {
      const request: Rec = { project_folder: folder.trim(), start_command: storedCommand };
      const port = parseInt(storedPort, 10);
      if (/^\d+$/.test(storedPort) && Number.isFinite(port)) request.browser_port = port;
      await startLocalLauncher(request);
      setMessage('Launching…');
    } catch (failure) {
      setError(errorText(failure, 'Failed to launch'));
    } finally {
      setBusy(false);
    }
  };

  const showForm = reconfiguring || !text(config.localLauncherCommand).trim();
  return (
    <Card className="p-5" data-testid="local-dev">
      <div className="flex items-center justify-between">
        <h2 className="font-semibold">Local Dev</h2>
        {text(config.localLauncherCommand).trim() && (
          <button
            type="button"
            onClick={() => {
              setReconfiguring((r) => !r);
              setMessage('');
              setError('');
            }}
            className="text-xs underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]"
          >
            {reconfiguring ? 'Cancel' : 'Reconfigure'}
          </button>
        )}
      </div>
      {showForm ? (
        <div className="mt-3 grid grid-cols-[1fr_8rem] gap-2 items-end">
          <TextField
            label="Start command"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
            placeholder="npm run dev"
            mono
            onKeyDown={(e) => {
              if (e.key === 'Enter') void generate();
            }}
          />
          <TextField label="Browser port" value={browserPort} onChange={(e) => setBrowserPort(e.target.value)} placeholder="3001" />
          <Button className="col-span-2 text-xs" variant="secondary" disabled={busy || !command.trim() || !folder.trim()} onClick={() => void generate()}>
            Generate Launcher
          </Button>
        </div>
      ) : (
        <div className="mt-3 flex items-center gap-3">
          <Button className="text-xs !px-3 !py-1.5" disabled={busy} onClick={() => void start()}>
            Start App
          </Button>
          <code className="text-xs text-[var(--pallox-muted)] truncate">{storedCommand}</code>
        </div>
      )}
      {message && <p className="mt-2 text-xs text-[#16a34a] dark:text-[#57d68d] break-all">{message}</p>}
      {error && <p className="mt-2 text-xs text-red-500">{error}</p>}
    </Card>
  );
});

// The System tab: the main database's state, integrity check and backup; the self-update from a
// Master Server with its rollbacks; the pairing tokens; the my-data export and import; the versions.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Database, Download, KeyRound, RefreshCw, Trash2, Upload, UploadCloud } from 'lucide-react';
import { errorText } from '../../api/request';
import { generateTeamToken, listTeamTokens, revokeTeamToken, type GeneratedToken, type PairingToken } from '../../api/team';
import { useAuth } from '../../auth/AuthProvider';
import {
  backupDatabase, fetchBackendVersion, getDatabaseStatus, listUpdateRollbacks, rollbackUpdate, runDatabaseIntegrityCheck, selfUpdateFromMaster,
  type BackupAnswer, type DatabaseStatus, type IntegrityAnswer, type RollbackEntry,
} from '../../api/system';
import { exportMyData, importMyData } from '../../api/vekData';
import { PRODUCT_VERSION } from '../../config';
import { Button } from '../../widgets/Button';
import { CopyIconButton } from '../../widgets/CopyIconButton';
import { ErrorLine } from '../../widgets/ErrorLine';
import { SubmitForm } from '../../widgets/SubmitForm';
import { TextField } from '../../widgets/TextField';
import { useLoadedList } from '../../state/useLoadedList';
import { SettingsCard } from './SettingsCard';
import {
  UPDATE_FROM_KEY, UPDATE_IN_PROGRESS_KEY, UPDATE_SERVER_KEY, backupText, countText, exportFileName, importMessage, integrityText, isRestartFailure,
  localDateText, megabytesText, migrationTone, sizeText, transferFailureText, type Tone,
} from './rules';


const TONES: Record<Tone, string> = {
  green: 'text-[#16a34a] dark:text-[#22c55e]',
  amber: 'text-amber-600 dark:text-amber-400',
  red: 'text-red-600 dark:text-red-300',
  plain: '',
};

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export type UpdateState = { state: 'idle' | 'updating' | 'success' | 'warning' | 'error'; message: string };

export function SystemTab({ online, adminView, update, setUpdate }: { online: boolean; adminView: boolean; update: UpdateState; setUpdate: (u: UpdateState) => void }) {
  return (
    <>
      <DatabaseCard online={online} />
      {adminView && <SystemUpdateCard update={update} setUpdate={setUpdate} />}
      {adminView && <TeamTokens />}
      <DataTransferCard />
      <footer className="pb-4 text-center text-xs text-[var(--pallox-muted)]" data-testid="settings-footer">
        <p>Tessaryn {PRODUCT_VERSION}</p>
        <p>ZOM Zavaza Vove v2.0.0</p>
      </footer>
    </>
  );
}

function Tile({ label, value, tone = 'plain', sub, subTone = 'plain' }: { label: string; value: string; tone?: Tone; sub?: string; subTone?: Tone }) {
  return (
    <div className="rounded-lg border border-[var(--pallox-border)] p-3" data-testid="db-tile">
      <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{label}</p>
      <p className={`mt-1 font-semibold ${TONES[tone]}`}>{value}</p>
      {sub !== undefined && <p className={`text-xs ${TONES[subTone]}`}>{sub}</p>}
    </div>
  );
}

/** A small box of names and their values, one a line. */
function NamedValues({ title, testId, rows }: { title: string; testId: string; rows: Array<[string, string]> }) {
  return (
    <div className="rounded-lg border border-[var(--pallox-border)] p-3 text-sm" data-testid={testId}>
      <p className="mb-2 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{title}</p>
      {rows.map(([name, value]) => (
        <p key={name} className="flex justify-between gap-2 font-mono text-xs">
          <span>{name}</span>
          <span>{value}</span>
        </p>
      ))}
    </div>
  );
}

function DatabaseCard({ online }: { online: boolean }) {
  const [status, setStatus] = useState<DatabaseStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [integrity, setIntegrity] = useState<IntegrityAnswer | null>(null);
  const [checking, setChecking] = useState(false);
  const [backup, setBackup] = useState<BackupAnswer | null>(null);
  const [backingUp, setBackingUp] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setStatus(await getDatabaseStatus());
      setLoadError('');
    } catch (error) {
      setLoadError(errorText(error, 'Unable to load database status'));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (online) void load();
  }, [online, load]);

  // A database action: its answer, or its failure as an error answer, then the status read again.
  const runAction = async <T,>(work: () => Promise<T>, setBusy: (busy: boolean) => void, setAnswer: (answer: T | { status: 'error'; message: string }) => void, failure: string) => {
    setBusy(true);
    try {
      setAnswer(await work());
    } catch (error) {
      setAnswer({ status: 'error', message: errorText(error, failure) });
    } finally {
      setBusy(false);
    }
    void load();
  };
  const runIntegrity = () => runAction(runDatabaseIntegrityCheck, setChecking, setIntegrity, 'Integrity check failed');
  const runBackup = () => runAction(backupDatabase, setBackingUp, setBackup, 'Backup failed');

  const sqlite = status?.sqlite;
  const pragmas = sqlite?.pragmas && Object.keys(sqlite.pragmas).length > 0 ? sqlite.pragmas : null;
  const counts = sqlite?.table_counts && Object.keys(sqlite.table_counts).length > 0 ? sqlite.table_counts : null;
  const statusValue = status ? (status.status ?? 'Unknown') : loading ? 'Checking…' : 'Unknown';
  const dash = (v: unknown) => (v === undefined || v === null || v === '' ? '—' : String(v));

  return (
    <SettingsCard
      title="ZOM Database"
      icon={<Database size={18} />}
      testId="database-card"
      actions={
        <Button variant="secondary" loading={loading} disabled={!online} onClick={() => void load()}>
          <RefreshCw size={14} /> Refresh
        </Button>
      }
    >
      <p className="mb-4 text-sm text-[var(--pallox-muted)]">Runtime health, SQLite safety checks, and on-demand backups for this Tessaryn instance.</p>
      {loadError && (
        <p role="alert" className="mb-3 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
          {loadError}
        </p>
      )}
      <div className="grid grid-cols-2 gap-3 md:grid-cols-3">
        <Tile label="Status" value={statusValue} tone={status?.status === 'healthy' ? 'green' : status ? 'amber' : 'plain'} />
        <Tile label="Engine" value={dash(status?.type)} />
        <Tile
          label="Migration"
          value={dash(status?.migration_mode)}
          sub={status?.migration_status?.status ?? 'not reported'}
          subTone={migrationTone(status?.migration_status?.status)}
        />
        <Tile label="Size" value={sizeText(sqlite?.size_bytes)} />
        <Tile label="SQLite Pool" value={dash(sqlite?.pool?.mode)} />
        <Tile label="Pool Class" value={dash(sqlite?.pool?.class)} />
      </div>
      {(pragmas || counts) && (
        <div className="mt-4 grid items-start gap-3 md:grid-cols-2">
          {pragmas && <NamedValues title="SQLite pragmas" testId="db-pragmas" rows={Object.entries(pragmas).map(([name, value]) => [name, String(value)])} />}
          {counts && <NamedValues title="Table counts" testId="db-counts" rows={Object.entries(counts).map(([table, n]) => [table, countText(n)])} />}
        </div>
      )}
      <div className="mt-4 flex flex-wrap gap-2">
        <Button variant="secondary" loading={checking} disabled={!online} onClick={() => void runIntegrity()}>
          Run integrity check
        </Button>
        <Button variant="secondary" loading={backingUp} disabled={!online} onClick={() => void runBackup()}>
          Create backup
        </Button>
      </div>
      {integrity && (
        <p className={`mt-3 text-sm ${TONES[integrity.status === 'ok' ? 'green' : 'amber']}`} data-testid="integrity-result">
          Integrity: {integrityText(integrity)}
        </p>
      )}
      {backup && (
        <p className={`mt-2 break-all text-sm ${TONES[backup.status === 'ok' ? 'green' : 'amber']}`} data-testid="backup-result">
          Backup: {backupText(backup)}
        </p>
      )}
    </SettingsCard>
  );
}

function SystemUpdateCard({ update, setUpdate }: { update: UpdateState; setUpdate: (u: UpdateState) => void }) {
  const [serverUrl, setServerUrl] = useState(() => storage()?.getItem(UPDATE_SERVER_KEY) ?? '');
  const [token, setToken] = useState('');
  const [rollbacks, setRollbacks] = useState<RollbackEntry[]>([]);
  const updating = update.state === 'updating';

  useEffect(() => {
    let live = true;
    listUpdateRollbacks()
      .then((answer) => {
        if (live) setRollbacks(Array.isArray(answer.rollbacks) ? answer.rollbacks : []);
      })
      .catch(() => {
        if (live) setRollbacks([]);
      });
    return () => {
      live = false;
    };
  }, [update.state]);

  const updateNow = async () => {
    setUpdate({ state: 'updating', message: 'Downloading and installing update... This may take a minute.' });
    const store = storage();
    const url = serverUrl.trim();
    // Read before the request, so that a lost answer can be told apart from an update that happened.
    const before = await fetchBackendVersion();
    store?.setItem(UPDATE_SERVER_KEY, url);
    store?.setItem(UPDATE_IN_PROGRESS_KEY, '1');
    if (before) store?.setItem(UPDATE_FROM_KEY, JSON.stringify({ version: before.version, build_id: before.build_id ?? null }));
    else store?.removeItem(UPDATE_FROM_KEY);
    const clear = () => {
      store?.removeItem(UPDATE_IN_PROGRESS_KEY);
      store?.removeItem(UPDATE_FROM_KEY);
    };
    try {
      const answer = await selfUpdateFromMaster(url, token.trim());
      clear();
      setUpdate({ state: answer.status === 'warning' ? 'warning' : 'success', message: answer.message || 'Update completed successfully.' });
    } catch (error) {
      if (isRestartFailure(error)) {
        setUpdate({ state: 'updating', message: 'Tessaryn is restarting with the new update. The page will refresh automatically...' });
        return;
      }
      clear();
      setUpdate({ state: 'error', message: errorText(error, 'Failed to update system.') });
    }
  };

  const rollback = async (filename: string) => {
    if (!window.confirm(`Are you sure you want to rollback to ${filename}? This will overwrite your current code and Tessaryn will restart.`)) return;
    setUpdate({ state: 'updating', message: `Triggering rollback to ${filename}...` });
    try {
      const answer = await rollbackUpdate(filename);
      setUpdate({ state: 'success', message: answer.message || 'Rollback complete' });
    } catch (error) {
      setUpdate({ state: 'error', message: errorText(error, 'Failed to rollback') });
    }
  };

  const tone: Tone = update.state === 'success' ? 'green' : update.state === 'error' ? 'red' : update.state === 'warning' ? 'amber' : 'plain';

  return (
    <SettingsCard title="Tessaryn System Update" icon={<UploadCloud size={18} />} testId="system-update-card">
      <div className="flex flex-col gap-3 text-sm">
        <p>
          Pull the latest code from a <b>Master Server</b>. The Master Server is another Tessaryn instance that acts as the source of truth for this one.
        </p>
        <ol className="list-decimal pl-5 text-[var(--pallox-muted)]">
          <li>
            On the <b>Master Server</b>, go to Settings → System → Team Tokens and generate a token.
          </li>
          <li>
            Paste the Master Server URL and that token below, then click <b>Update Now</b>.
          </li>
          <li>This instance will download and apply the update. The page will refresh automatically when ready.</li>
        </ol>
        <p className="text-amber-600 dark:text-amber-400">The token must be generated on the Master Server — tokens from this device will not work here.</p>
        <div className="grid gap-3 md:grid-cols-2">
          <TextField label="Master Server URL" placeholder="https://tessaryn.example.com" value={serverUrl} onChange={(e) => setServerUrl(e.target.value)} />
          <TextField label="Master Pairing Token" type="password" autoComplete="off" placeholder="Paste token..." value={token} onChange={(e) => setToken(e.target.value)} />
        </div>
        <div className="flex flex-wrap items-center gap-3">
          <Button loading={updating} disabled={!serverUrl.trim() || !token.trim()} onClick={() => void updateNow()}>
            <Download size={14} /> Update Now
          </Button>
          {update.message && (
            <span className={TONES[tone]} role="status" data-testid="update-message">
              {update.message}
            </span>
          )}
        </div>
        {rollbacks.length > 0 && (
          <div data-testid="update-history">
            <p className="mb-2 mt-2 font-semibold">Update History</p>
            <ul className="flex flex-col gap-2">
              {rollbacks.map((r) => (
                <li key={r.filename} className="flex items-center justify-between gap-3 rounded-lg border border-[var(--pallox-border)] px-3 py-2" data-testid="rollback-entry">
                  <span>
                    <span className="block">Updated {localDateTime(r.date)}</span>
                    <span className="block font-mono text-xs text-[var(--pallox-muted)]">
                      {r.filename} • {megabytesText(r.size)}
                    </span>
                  </span>
                  <Button variant="secondary" disabled={updating} onClick={() => void rollback(r.filename)}>
                    Rollback
                  </Button>
                </li>
              ))}
            </ul>
          </div>
        )}
      </div>
    </SettingsCard>
  );
}

function localDateTime(value: string): string {
  const time = Date.parse(value);
  return Number.isFinite(time) ? new Date(time).toLocaleString() : value;
}

// Pairing tokens are made by a self-hosted server for the local instances that join it: a local
// instance (no sign-in) has none to list and says so instead of answering the list's refusal.
function TeamTokens() {
  const auth = useAuth();
  if (auth.appMode !== 'local') return <TeamTokensCard />;
  return (
    <SettingsCard title="Team Tokens" icon={<KeyRound size={18} />} testId="team-tokens-card">
      <p className="text-sm text-[var(--pallox-muted)]" data-testid="team-tokens-local">
        Pairing tokens are generated on the Master Server (a self-hosted Tessaryn) for the local instances that connect to it. This local instance issues none: paste a token
        from the Master Server into the System Update card above.
      </p>
    </SettingsCard>
  );
}

const readTokens = async () => {
  const list = await listTeamTokens();
  return Array.isArray(list) ? list : [];
};

function TeamTokensCard() {
  const { items: tokens, setItems: setTokens, loading, error: loadError, load } = useLoadedList(readTokens, 'Could not load tokens');
  const [name, setName] = useState('My local Tessaryn');
  const [generating, setGenerating] = useState(false);
  const [generated, setGenerated] = useState<GeneratedToken | null>(null);
  const [actionError, setActionError] = useState('');

  const generate = async () => {
    setGenerating(true);
    setActionError('');
    try {
      setGenerated(await generateTeamToken(name.trim(), 365));
      void load();
    } catch (error) {
      setActionError(errorText(error, 'Failed to generate token'));
    } finally {
      setGenerating(false);
    }
  };

  const revoke = async (id: PairingToken['token_id']) => {
    setActionError('');
    try {
      await revokeTeamToken(id);
      setTokens((list) => list.filter((t) => t.token_id !== id));
    } catch (error) {
      setActionError(errorText(error, 'Could not revoke token'));
    }
  };

  return (
    <SettingsCard
      title="Team Tokens"
      icon={<KeyRound size={18} />}
      testId="team-tokens-card"
      actions={
        <Button variant="ghost" title="Refresh list" aria-label="Refresh list" loading={loading} onClick={() => void load()}>
          <RefreshCw size={14} /> Refresh
        </Button>
      }
    >
      <p className="mb-3 text-sm text-[var(--pallox-muted)]">
        Generate a pairing token so a local Tessaryn instance can connect to this server. Each token is scoped only to collaboration — it cannot manage users or change
        settings.
      </p>
      {loadError ? (
        <p role="alert" className="mb-3 text-sm text-red-600 dark:text-red-300">
          {loadError}
        </p>
      ) : tokens.length === 0 && !loading ? (
        <p className="mb-3 text-sm text-[var(--pallox-muted)]">No pairing tokens yet.</p>
      ) : (
        <ul className="mb-3 flex flex-col gap-2">
          {tokens.map((t) => (
            <li key={String(t.token_id)} data-testid="token-row" className="flex items-center justify-between gap-3 rounded-lg border border-[var(--pallox-border)] px-3 py-2 text-sm">
              <span>
                <span className="block font-medium">{t.name}</span>
                <span className="block text-xs text-[var(--pallox-muted)]">
                  {t.expires_at ? `Expires ${localDateText(t.expires_at, '')}` : 'No expiry'}
                  {t.last_used ? ` · Last used ${localDateText(t.last_used, '')}` : ' · Never used'}
                </span>
              </span>
              <button type="button" title="Revoke" aria-label={`Revoke ${t.name ?? ''}`} className="rounded p-1.5 text-red-500 hover:bg-red-500/10" onClick={() => void revoke(t.token_id)}>
                <Trash2 size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <SubmitForm
        className="flex items-end gap-2"
        onSubmit={() => {
          if (name.trim()) void generate();
        }}
      >
        <div className="flex-1">
          <TextField label="Token name" placeholder="e.g. Alex's laptop" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <Button type="submit" loading={generating} disabled={!name.trim()}>
          <KeyRound size={14} /> Generate
        </Button>
      </SubmitForm>
      <ErrorLine text={actionError} className="mt-2 text-sm text-red-600 dark:text-red-300" />
      {generated && (
        <div className="mt-3 rounded-lg border border-[#22c55e]/30 bg-[#22c55e]/10 p-3 text-sm" data-testid="generated-token">
          <p>
            Token generated for "{generated.name}" — copy it now, it won't be shown again.
          </p>
          <div className="mt-2 flex items-center gap-2">
            <code className="flex-1 break-all rounded bg-black/[.06] p-2 font-mono text-xs dark:bg-white/[.06]" data-testid="generated-token-value">
              {generated.token}
            </code>
            <CopyIconButton text={generated.token} label="Copy token" className="rounded p-1.5 hover:bg-black/10 dark:hover:bg-white/10" />
          </div>
          <p className="mt-2 text-[var(--pallox-muted)]">Paste this into Deploy → Team server → Pairing token on your local Tessaryn.</p>
          <Button className="mt-2" variant="secondary" onClick={() => setGenerated(null)}>
            Dismiss
          </Button>
        </div>
      )}
    </SettingsCard>
  );
}

function DataTransferCard() {
  const [busy, setBusy] = useState<'export' | 'import' | null>(null);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const input = useRef<HTMLInputElement>(null);

  const doExport = async () => {
    setBusy('export');
    setMessage(null);
    try {
      const bundle = await exportMyData();
      const blob = new Blob([JSON.stringify(bundle, null, 2)], { type: 'application/json' });
      const href = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = href;
      link.download = exportFileName(new Date());
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(href), 1000);
      setMessage({ text: 'Export downloaded.', error: false });
    } catch (error) {
      setMessage({ text: transferFailureText('Export', error), error: true });
    } finally {
      setBusy(null);
    }
  };

  const doImport = async (file: File) => {
    setBusy('import');
    setMessage(null);
    try {
      const bundle: unknown = JSON.parse(await file.text());
      const answer = await importMyData(bundle);
      setMessage(importMessage(answer.result));
    } catch (error) {
      setMessage({ text: transferFailureText('Import', error), error: true });
    } finally {
      setBusy(null);
    }
  };

  return (
    <SettingsCard title="Data Export & Import" icon={<Upload size={18} />} testId="data-transfer-card">
      <p className="mb-3 text-sm text-[var(--pallox-muted)]">
        Export your Knowledge Base entries, Chunks, and custom Agent Roles as a portable file — useful for backups or moving to a new device. This never touches factory
        content or other Olvanor apps' data, and import always creates fresh copies (it won't overwrite anything existing).
      </p>
      <div className="flex flex-wrap gap-2">
        <Button variant="secondary" loading={busy === 'export'} disabled={busy !== null} onClick={() => void doExport()}>
          <Download size={14} /> Export My Data
        </Button>
        <Button variant="secondary" loading={busy === 'import'} disabled={busy !== null} onClick={() => input.current?.click()}>
          <Upload size={14} /> Import Data
        </Button>
        <input
          ref={input}
          type="file"
          accept="application/json"
          className="hidden"
          data-testid="import-file"
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = '';
            if (file) void doImport(file);
          }}
        />
      </div>
      {message && (
        <p role="status" data-testid="transfer-message" className={`mt-3 text-sm ${message.error ? TONES.red : TONES.green}`}>
          {message.text}
        </p>
      )}
    </SettingsCard>
  );
}

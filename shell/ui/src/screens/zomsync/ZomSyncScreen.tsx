// ZOM Sync: the golden framework core this installation carries against the core of every project
// with a local folder — a dry-run preview, a sync after the compatibility check, and "Sync All".
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { CheckCircle2, Eye, Loader2, RefreshCw, XCircle } from 'lucide-react';
import { checkZomCompat, executeZomSync, getZomGoldenVersion, getZomProjectVersion, previewZomSync } from '../../api';
import {
  BADGE, driftOf, readCompat, RISK_LABEL, syncAllConfirmText, syncAllowed, syncAllPlan, type Compat, type Drift, type Risk,
} from '../../deploy/coreSync';
import { errorText } from '../../api/request';
import type { PaletteColor } from '../../projects/rules';
import { useProjects, type Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { safeImageSrc } from '../../widgets/pictures';
import { BusyLine } from '../../widgets/Spinner';

interface CoreState {
  version?: string;
  loading: boolean;
  drift: Drift;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const folderOf = (p: Project) => text(p.projectFolder).trim();

const BADGE_CLASS: Record<Drift, string> = {
  synced: 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]',
  behind: 'bg-amber-500/15 text-amber-600 dark:text-amber-400',
  newer: 'bg-sky-500/15 text-sky-600 dark:text-sky-400',
  unknown: 'bg-black/[.06] dark:bg-white/[.08] text-[var(--pallox-muted)]',
};
const RISK_CLASS: Record<Risk, string> = {
  safe: 'border-[#22c55e]/30 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#57d68d]',
  warn: 'border-amber-500/30 bg-amber-500/10 text-amber-700 dark:text-amber-300',
  block: 'border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-300',
};

export function ZomSyncScreen() {
  const { projects } = useProjects();
  const shown = useMemo(() => projects.filter((p) => folderOf(p) !== ''), [projects]);
  const [golden, setGolden] = useState<string | undefined>();
  const [goldenLoading, setGoldenLoading] = useState(true);
  const [cores, setCores] = useState<Record<string, CoreState>>({});
  const [preview, setPreview] = useState<{ project: Project; output: string; running: boolean } | null>(null);
  const [syncing, setSyncing] = useState<Project | null>(null);
  const [syncAllBusy, setSyncAllBusy] = useState(false);
  const [syncAllNote, setSyncAllNote] = useState('');
  const live = useRef(golden);
  live.current = golden;

  useEffect(() => {
    let gone = false;
    void getZomGoldenVersion().then((v) => {
      if (gone) return;
      setGolden(v);
      setGoldenLoading(false);
    });
    return () => {
      gone = true;
    };
  }, []);

  const folderKey = shown.map((p) => `${p.id}\u0000${folderOf(p)}`).join('\u0001');
  useEffect(() => {
    if (!golden) return;
    const list = shown;
    setCores(Object.fromEntries(list.map((p) => [p.id, { loading: true, drift: 'unknown' as Drift }])));
    for (const p of list) {
      void getZomProjectVersion(folderOf(p)).then((version) => setCores((c) => ({ ...c, [p.id]: { version, loading: false, drift: driftOf(version, golden) } })));
    }
    // The list's folders are the key: a re-render with the same projects asks nothing again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [golden, folderKey]);

  const refresh = useCallback(async (p: Project) => {
    setCores((c) => ({ ...c, [p.id]: { ...c[p.id], loading: true, drift: c[p.id]?.drift ?? 'unknown' } }));
    const version = await getZomProjectVersion(folderOf(p));
    setCores((c) => ({ ...c, [p.id]: { version, loading: false, drift: driftOf(version, live.current) } }));
  }, []);

  const openPreview = async (p: Project) => {
    setPreview({ project: p, output: '', running: true });
    let output: string;
    try {
      const answer = await previewZomSync(folderOf(p));
      output = typeof answer.output === 'string' ? answer.output : 'No output returned.';
    } catch (error) {
      output = `Error: ${errorText(error) || 'Failed to run preview'}`;
    }
    setPreview((v) => (v && v.project.id === p.id ? { ...v, output, running: false } : v));
  };

  const notLevel = shown.filter((p) => cores[p.id]?.drift === 'behind' || cores[p.id]?.drift === 'newer');
  const syncAll = async () => {
    const list = notLevel;
    setSyncAllBusy(true);
    setSyncAllNote('');
    try {
      const checked = await Promise.all(
        list.map(async (p) => {
          let compat: Compat | string;
          try {
            compat = readCompat(await checkZomCompat(folderOf(p)));
          } catch (error) {
            compat = errorText(error) || 'Compatibility check failed.';
          }
          return { id: p.id, name: text(p.name) || p.id, drift: cores[p.id]?.drift ?? 'unknown', compat };
        }),
      );
      const plan = syncAllPlan(checked);
      if (plan.take.length === 0) {
        setSyncAllNote(`Nothing synced. ${plan.skip.map((s) => `${s.name} (${s.why})`).join(', ')} left untouched.`);
        return;
      }
      if (!window.confirm(syncAllConfirmText(plan))) return;
      for (const item of plan.take) {
        const p = list.find((x) => x.id === item.id);
        if (!p) continue;
        try {
          await executeZomSync(folderOf(p));
        } catch {
          /* the next one follows */
        }
        await refresh(p);
      }
      setSyncAllNote(
        `Synced ${plan.take.map((t) => t.name).join(', ')}.${plan.skip.length ? ` Left untouched: ${plan.skip.map((s) => `${s.name} (${s.why})`).join(', ')}.` : ''}`,
      );
    } finally {
      setSyncAllBusy(false);
    }
  };

  return (
    <PageHeader
      title="ZOM Sync"
      icon={<RefreshCw size={26} />}
      actions={
        notLevel.length > 0 ? (
          <Button onClick={() => void syncAll()} loading={syncAllBusy} disabled={syncAllBusy}>
            <RefreshCw size={16} /> {`Sync All (${notLevel.length})`}
          </Button>
        ) : undefined
      }
    >
      <div className="space-y-6">
        {syncAllNote && (
          <p role="status" data-testid="sync-all-note" className="rounded-lg border border-[var(--pallox-border)] px-3 py-2 text-sm">
            {syncAllNote}
          </p>
        )}
        <Card className="p-5 flex flex-wrap items-center justify-between gap-4" data-testid="golden-core">
          <div>
            <h2 className="font-semibold">Golden ZOM Core</h2>
            <p className="mt-1 font-mono text-lg" data-testid="golden-version">
              {goldenLoading ? (
                <span className="flex items-center gap-2 text-sm text-[var(--pallox-muted)]">
                  <Loader2 size={14} className="animate-spin" /> Loading...
                </span>
              ) : golden ? (
                `v${golden}`
              ) : (
                'Not found'
              )}
            </p>
          </div>
          <div className="text-right text-xs text-[var(--pallox-muted)]">
            <p>Source of truth for all app ZOM instances.</p>
            <p className="font-mono">Tessaryn/server/zom/</p>
          </div>
        </Card>
        {shown.length === 0 ? (
          <Card className="p-8 text-center">
            <p className="font-semibold">No projects with folder paths</p>
            <p className="mt-1 text-sm text-[var(--pallox-muted)]">Add a project folder in the Projects page to enable ZOM sync.</p>
          </Card>
        ) : (
          <div className="grid grid-cols-1 md:grid-cols-2 xl:grid-cols-3 gap-4">
            {shown.map((p) => (
              <ProjectCoreCard key={p.id} project={p} core={cores[p.id]} onPreview={() => void openPreview(p)} onSync={() => setSyncing(p)} />
            ))}
          </div>
        )}
      </div>

      <Modal open={!!preview} onClose={() => setPreview(null)} title={preview ? `Preview: ${text(preview.project.name)}` : ''} wide>
        {preview && (
          <div className="space-y-3" data-testid="zom-preview">
            {preview.running ? (
              <BusyLine text="Running dry-run sync..." />
            ) : (
              <>
                <p className="text-sm">{`Files that would be changed by syncing the golden core to ${folderOf(preview.project)}/server/zom:`}</p>
                {preview.output.trim() ? (
                  <pre className="max-h-96 overflow-auto pallox-scrollbar rounded-lg bg-black/[.04] dark:bg-black/40 p-3 font-mono text-xs whitespace-pre-wrap">{preview.output}</pre>
                ) : (
                  <p className="text-sm text-[var(--pallox-muted)]">No changes detected.</p>
                )}
              </>
            )}
            <div className="flex justify-end">
              <Button variant="secondary" onClick={() => setPreview(null)}>
                Close
              </Button>
            </div>
          </div>
        )}
      </Modal>

      {syncing && <SyncDialog project={syncing} newer={cores[syncing.id]?.drift === 'newer'} onClose={() => setSyncing(null)} onSynced={() => refresh(syncing)} />}
    </PageHeader>
  );
}

function ProjectCoreCard({ project, core, onPreview, onSync }: { project: Project; core?: CoreState; onPreview: () => void; onSync: () => void }) {
  const icon = safeImageSrc(project.icon);
  const name = text(project.name) || project.id;
  const palette = Array.isArray(project.colorPalette) ? (project.colorPalette as PaletteColor[]) : [];
  const colour = /^#[0-9a-fA-F]{3,8}$/.test(palette[0]?.hex ?? '') ? palette[0].hex : '#6366f1';
  const loading = !core || core.loading;
  const drift = core?.drift ?? 'unknown';
  return (
    <Card className="p-5 space-y-3" data-testid="zom-project">
      <div className="flex items-start gap-3">
        {icon ? (
          <img src={icon} alt="" className="w-10 h-10 rounded-lg object-cover" />
        ) : (
          <span className="w-10 h-10 rounded-lg flex items-center justify-center font-bold text-white" style={{ background: colour }}>
            {name.charAt(0).toUpperCase()}
          </span>
        )}
        <div className="min-w-0 flex-1">
          <p className="font-semibold truncate">{name}</p>
          <p className="font-mono text-xs text-[var(--pallox-muted)] truncate">{folderOf(project)}</p>
        </div>
        <span data-testid="zom-badge" className={`shrink-0 rounded-full px-2 py-0.5 text-[11px] font-semibold ${loading ? BADGE_CLASS.unknown : BADGE_CLASS[drift]}`}>
          {loading ? 'Checking' : BADGE[drift]}
        </span>
      </div>
      <p className="font-mono text-xs" data-testid="zom-version">
        {loading ? 'Loading version...' : core?.version ? `ZOM v${core.version}` : 'No ZOM version file'}
      </p>
      <div className="flex gap-2">
        <Button variant="secondary" className="!px-3 !py-1.5 text-xs" onClick={onPreview}>
          <Eye size={12} /> Preview
        </Button>
        <Button className="!px-3 !py-1.5 text-xs" onClick={onSync} disabled={drift === 'synced'}>
          <RefreshCw size={12} /> Sync
        </Button>
      </div>
    </Card>
  );
}

function SyncDialog({ project, newer, onClose, onSynced }: { project: Project; newer: boolean; onClose: () => void; onSynced: () => Promise<void> }) {
  const [compat, setCompat] = useState<Compat | null>(null);
  const [checking, setChecking] = useState(true);
  const [checkError, setCheckError] = useState('');
  const [reviewed, setReviewed] = useState(false);
  const [forced, setForced] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; output: string } | null>(null);
  const folder = folderOf(project);

  useEffect(() => {
    let gone = false;
    void (async () => {
      try {
        const answer = readCompat(await checkZomCompat(folder));
        if (!gone) setCompat(answer);
      } catch (error) {
        if (!gone) setCheckError(errorText(error) || 'Compatibility check failed.');
      } finally {
        if (!gone) setChecking(false);
      }
    })();
    return () => {
      gone = true;
    };
  }, [folder]);

  const run = async () => {
    setRunning(true);
    try {
      const answer = await executeZomSync(folder);
      setResult({ ok: answer.status === 'ok', output: text(answer.output) });
    } catch (error) {
      setResult({ ok: false, output: errorText(error) || 'Sync failed' });
    }
    await onSynced();
    setRunning(false);
  };

  const close = () => {
    if (!running) onClose();
  };
  const strict = compat?.risk === 'block' || newer;
  const changes = compat ? compat.replace.length + compat.add.length + compat.remove.length : 0;
  return (
    <Modal open onClose={close} title={result ? 'Sync Complete' : `Sync: ${text(project.name)}`} wide>
      <div className="space-y-3 text-sm" data-testid="zom-sync-dialog">
        {checking && (
          <BusyLine text="Running compatibility check..." />
        )}
        {checkError && (
          <div role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-red-600 dark:text-red-300">
            {checkError}
          </div>
        )}
        {result ? (
          <div className="space-y-2" data-testid="zom-sync-result">
            <p className={`flex items-center gap-2 font-semibold ${result.ok ? 'text-[#16a34a] dark:text-[#57d68d]' : 'text-red-500'}`}>
              {result.ok ? <CheckCircle2 size={16} /> : <XCircle size={16} />} {result.ok ? 'Sync completed successfully' : 'Sync failed'}
            </p>
            {result.ok && <p className="text-xs text-[var(--pallox-muted)]">Restart the target app backend to apply schema migrations.</p>}
            <pre className="max-h-80 overflow-auto pallox-scrollbar rounded-lg bg-black/[.04] dark:bg-black/40 p-3 font-mono text-xs whitespace-pre-wrap">{result.output}</pre>
          </div>
        ) : (
          compat && (
            <div className="space-y-3">
              <div className={`rounded-lg border p-3 ${RISK_CLASS[compat.risk]}`} data-testid="zom-risk">
                <p className="font-semibold">{RISK_LABEL[compat.risk]}</p>
                <p className="mt-0.5 font-mono text-xs">{compat.versionLine}</p>
              </div>
              {newer && <p className="text-xs text-sky-600 dark:text-sky-400">This project's core is newer than the golden core: a sync would take it back to the golden version.</p>}
              {compat.reasons.length > 0 && (
                <ul className="list-disc pl-5 text-xs space-y-0.5">
                  {compat.reasons.map((r) => (
                    <li key={r}>{r}</li>
                  ))}
                </ul>
              )}
              {changes > 0 && (
                <div>
                  <button type="button" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)} className="text-xs underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
                    {`File changes (${compat.replace.length} replace · ${compat.add.length} add · ${compat.remove.length} delete)`}
                  </button>
                  {expanded && (
                    <pre className="mt-1 max-h-60 overflow-auto pallox-scrollbar rounded-lg bg-black/[.04] dark:bg-black/40 p-2 font-mono text-xs">
                      {[...compat.replace.map((f) => `~ ${f}`), ...compat.add.map((f) => `+ ${f}`), ...compat.remove.map((f) => `- ${f}`)].join('\n')}
                    </pre>
                  )}
                </div>
              )}
              {(compat.reqAdded.length > 0 || compat.reqRemoved.length > 0) && (
                <p className="font-mono text-xs">{[...compat.reqAdded.map((r) => `+ ${r}`), ...compat.reqRemoved.map((r) => `- ${r}`)].join('  ')}</p>
              )}
              {(compat.risk !== 'safe' || newer) && (
                <label className="flex items-start gap-2 text-xs">
                  <input type="checkbox" className="mt-0.5 accent-[#22c55e]" checked={reviewed} onChange={(e) => setReviewed(e.target.checked)} />
                  I have reviewed the compatibility warnings and understand the risks.
                </label>
              )}
              {strict && (
                <label className="flex items-start gap-2 text-xs text-red-600 dark:text-red-300">
                  <input type="checkbox" className="mt-0.5 accent-red-500" checked={forced} onChange={(e) => setForced(e.target.checked)} />
                  Force Sync (Advanced) — I understand this may break the target application.
                </label>
              )}
            </div>
          )
        )}
        <div className="flex justify-end gap-2 pt-2">
          <Button variant="secondary" onClick={close} disabled={running}>
            {result || checkError ? 'Close' : 'Cancel'}
          </Button>
          {!result && !checkError && (
            <Button
              variant={strict ? 'danger' : 'primary'}
              loading={running}
              disabled={!compat || running || !syncAllowed(compat.risk, reviewed, forced, newer)}
              onClick={() => void run()}
            >
              <RefreshCw size={14} /> {strict ? 'Force Sync' : 'Sync Now'}
            </Button>
          )}
        </div>
      </div>
    </Modal>
  );
}

// The project overview: identity, hosting and health, Git, the framework core, environment drift,
// notes, assets and the infrastructure cost; export, editing and deletion of the project.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Cloud, Download, GitBranch, Layers, LayoutDashboard, Loader2, Pencil, RefreshCw, Server } from 'lucide-react';
import {
  getHealthHistory, getProjectEnvDrift, getServiceStatus, getZomGoldenVersion, getZomProjectVersion, gitInfo, gitSetupRemote, recordHealth,
  scaffoldZom, type Answer,
} from '../../api';
import { downloadProjectExport } from '../../projects/exportFile';
import { formFromProject, projectKey, slugFromName, type ProjectForm } from '../../projects/rules';
import { useProjectSave } from '../../projects/save';
import { useConnections } from '../../state/connections';
import { useProjects, type Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { CollapsibleSection } from '../../widgets/CollapsibleSection';
import { ExternalLink } from '../../widgets/ExternalLink';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { safeImageSrc } from '../../widgets/pictures';
import { TextField } from '../../widgets/TextField';
import { localDateTime } from '../../widgets/time';
import { copyToClipboard, type SavedConnection } from '../../widgets/util';
import { ProjectEditorDialog } from '../projects/ProjectEditorDialog';
import { InfrastructureCostCard, type ProjectCost } from './InfrastructureCostCard';
import { NoProject } from './NoProject';
import { checkOutcome, healthSummary, repoDisplay, type HealthSample, type ServiceRecord, type ServiceState } from './overview';
import { useTabProject } from './useProject';

export const NOTES_DELAY_MS = 800;
const SAVED_MS = 2000;
const HISTORY_LIMIT = 200;
const DOTS = 48;

type Rec = Record<string, unknown>;
const text = (value: unknown) => (typeof value === 'string' ? value : '');

function Box({ title, children, onClick }: { title: string; children: React.ReactNode; onClick?: () => void }) {
  const inner = (
    <>
      <div className="text-[10px] font-semibold uppercase tracking-wider text-[var(--pallox-muted)]">{title}</div>
      <div className="mt-2 text-sm">{children}</div>
    </>
  );
  return onClick ? (
    <button type="button" onClick={onClick} className="text-left rounded-lg border border-[var(--pallox-border)] p-3 hover:bg-[var(--pallox-panel-hover)]">
      {inner}
    </button>
  ) : (
    <div className="rounded-lg border border-[var(--pallox-border)] p-3">{inner}</div>
  );
}

const SERVICE_TEXT: Record<ServiceState, string> = {
  loading: 'Checking...',
  healthy: 'Healthy',
  unhealthy: 'Unhealthy',
  not_found: 'No matching service',
  unknown: 'Not checked',
};

const DOT = (status?: string) => (status === 'healthy' ? 'bg-[#22c55e]' : status === 'unhealthy' ? 'bg-amber-500' : 'bg-zinc-400');

function HealthHistory({ samples }: { samples: HealthSample[] }) {
  if (samples.length === 0) return <p className="text-xs text-[var(--pallox-muted)]">No health checks yet. Visit this page or refresh to record.</p>;
  const summary = healthSummary(samples);
  const latest = samples[samples.length - 1];
  return (
    <div className="space-y-2" data-testid="health-history">
      <div className="flex flex-wrap gap-1">
        {samples
          .slice(-DOTS)
          .reverse()
          .map((s, i) => (
            <span key={i} className={`w-2.5 h-2.5 rounded-full ${DOT(s.status)}`} title={`${s.status} at ${localDateTime(s.timestamp)}`} />
          ))}
      </div>
      <p className="text-xs">
        <span className="font-semibold">{`Uptime: ${summary.uptime}%`}</span> <span className="text-[var(--pallox-muted)]">{`(${summary.healthy}/${summary.total} checks)`}</span>
      </p>
      <p className="text-xs text-[var(--pallox-muted)]">{`${summary.healthy} healthy · ${summary.unhealthy} unhealthy · ${summary.unknown} unknown`}</p>
      <p className="text-xs text-[var(--pallox-muted)]">{`Latest: ${latest.status} at ${localDateTime(latest.timestamp)}`}</p>
    </div>
  );
}

function Hosting({ project, connection, onAssign }: { project: Project; connection?: SavedConnection; onAssign: () => void }) {
  const navigate = useNavigate();
  const [state, setState] = useState<ServiceState>('unknown');
  const [service, setService] = useState<ServiceRecord | undefined>();
  const [samples, setSamples] = useState<HealthSample[]>([]);
  const [hours, setHours] = useState(24);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const readHistory = useCallback(async () => {
    try {
      const answer = await getHealthHistory(project.id, HISTORY_LIMIT, hours);
      if (alive.current) setSamples(answer.status === 'ok' && Array.isArray(answer.history) ? (answer.history as HealthSample[]) : []);
    } catch {
      if (alive.current) setSamples([]);
    }
  }, [project.id, hours]);

  useEffect(() => {
    void readHistory();
  }, [readHistory]);

  useEffect(() => {
    if (!connection) return;
    let current = true;
    (async () => {
      setState('loading');
      let outcome: { state: ServiceState; sample: string; service?: ServiceRecord };
      try {
        const answer = await getServiceStatus({ host: connection.host, port: connection.port, username: connection.username, connection_id: connection.id });
        outcome = checkOutcome(answer, project);
      } catch {
        outcome = { state: 'unknown', sample: 'unknown' };
      }
      if (!current) return;
      setState(outcome.state);
      setService(outcome.service);
      try {
        await recordHealth(project.id, outcome.sample);
        if (outcome.service && current) await readHistory();
      } catch {
        /* a failed record is ignored */
      }
    })();
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connection, project, hours]);

  return (
    <Card className="p-5">
      <h2 className="font-semibold flex items-center gap-2">
        <Cloud size={16} /> Hosting
      </h2>
      <div className="mt-3 grid grid-cols-1 sm:grid-cols-2 gap-3">
        {connection ? (
          <>
            <Box title="Server" onClick={() => navigate(`/servers/${text(project.serverId)}`)}>
              <span className="flex items-center gap-2">
                <Server size={14} /> {connection.name}
              </span>
              <span className="block text-xs font-mono text-[var(--pallox-muted)]">{connection.host}</span>
            </Box>
            <Box title="Service Health">
              <span data-testid="service-health" className={state === 'healthy' ? 'text-[#16a34a] dark:text-[#57d68d] font-semibold' : state === 'unhealthy' ? 'text-amber-500 font-semibold' : ''}>
                {SERVICE_TEXT[state]}
              </span>
              {service && (
                <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-2 text-xs text-[var(--pallox-muted)]">
                  <dt>Service:</dt>
                  <dd className="font-mono truncate">{service.name}</dd>
                  <dt>Status:</dt>
                  <dd>{service.active}</dd>
                  {service.zom_port !== undefined && service.zom_port !== null && (
                    <>
                      <dt>Port:</dt>
                      <dd>:{service.zom_port}</dd>
                    </>
                  )}
                  {service.memory_mb !== undefined && service.memory_mb !== null && (
                    <>
                      <dt>Memory:</dt>
                      <dd>{service.memory_mb} MB</dd>
                    </>
                  )}
                </dl>
              )}
            </Box>
            <div className="sm:col-span-2 rounded-lg border border-[var(--pallox-border)] p-3">
              <div className="flex items-center justify-between">
                <div className="text-[10px] font-semibold uppercase tracking-wider text-[var(--pallox-muted)]">Health History</div>
                <div className="flex gap-1">
                  {(
                    [
                      [24, '24h'],
                      [168, '7d'],
                    ] as const
                  ).map(([h, label]) => (
                    <button key={h} type="button" aria-pressed={hours === h} onClick={() => setHours(h)} className={`rounded px-2 py-0.5 text-xs ${hours === h ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'text-[var(--pallox-muted)]'}`}>
                      {label}
                    </button>
                  ))}
                </div>
              </div>
              <div className="mt-2">
                <HealthHistory samples={samples} />
              </div>
            </div>
          </>
        ) : (
          <>
            <Box title="Server Location">{text(project.serverLocation) || '--'}</Box>
            <Box title="Server">
              <p className="text-xs text-[var(--pallox-muted)]">No server linked to this project.</p>
              <Button variant="secondary" className="mt-2 text-xs !px-2 !py-1" onClick={onAssign}>
                Assign a server
              </Button>
            </Box>
          </>
        )}
        <Box title="Status">
          <span className={`rounded-full px-2 py-0.5 text-xs font-semibold ${project.status === 'active' ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'bg-zinc-500/15'}`}>
            {text(project.status) || '—'}
          </span>
        </Box>
      </div>
    </Card>
  );
}

export function OverviewScreen() {
  const project = useTabProject();
  if (!project) return <NoProject />;
  return <Overview key={project.id} project={project} />;
}

function Overview({ project }: { project: Project }) {
  const { projects, deleteProject } = useProjects();
  const { connections } = useConnections();
  const { save, error: saveError } = useProjectSave();
  const navigate = useNavigate();
  const connection = typeof project.serverId === 'string' ? connections[project.serverId] : undefined;
  const palette = Array.isArray(project.colorPalette) ? (project.colorPalette as { label?: string; hex?: string }[]) : [];
  const accent = palette[0]?.hex || '#6366f1';
  const folder = text(project.projectFolder);
  const key = projectKey(project);
  const latest = useRef(project);
  latest.current = project;

  // Git facts.
  const [gitBusy, setGitBusy] = useState(false);
  const readGit = useCallback(async () => {
    const current = latest.current;
    const dir = text(current.projectFolder);
    if (!dir) return;
    setGitBusy(true);
    let facts: Rec;
    try {
      const answer = await gitInfo(dir);
      if (answer.gitEnabled === true) {
        facts = { gitEnabled: true, defaultBranch: answer.branch, lastCommit: answer.lastCommit, workingTreeClean: answer.workingTreeClean };
        const repo = text(current.repoUrl) || text(answer.repoUrl);
        if (repo) facts.repoUrl = repo;
      } else facts = { gitEnabled: false };
    } catch {
      facts = { gitEnabled: false };
    }
    const next: Rec = { ...latest.current, ...facts };
    if (facts.gitEnabled !== true) for (const k of ['defaultBranch', 'lastCommit', 'workingTreeClean']) delete next[k];
    await save(next as Project);
    setGitBusy(false);
  }, [save]);
  useEffect(() => {
    if (folder && project.gitEnabled === undefined) void readGit();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder, project.gitEnabled]);

  // Framework core.
  const [versions, setVersions] = useState<{ project?: string; golden?: string }>({});
  const [versionChecking, setVersionChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const checkVersions = useCallback(async () => {
    if (!folder) return;
    setVersionChecking(true);
    const [own, golden] = await Promise.all([getZomProjectVersion(folder), getZomGoldenVersion()]);
    setVersions({ project: own, golden });
    setVersionChecking(false);
  }, [folder]);
  useEffect(() => {
    void checkVersions();
  }, [checkVersions]);

  const installCore = async () => {
    if (versions.project && !window.confirm(`This project already has ZOM Core (v${versions.project}). Re-installing replaces files under server/zom (config may be regenerated if missing). Continue?`)) return;
    setInstalling(true);
    const dir = folder.trim();
    try {
      const answer = await scaffoldZom({ project_folder: dir, project_name: text(project.name).trim(), zom_port: Number(project.port) || 8000 });
      if (answer.status === 'ok') {
        await checkVersions();
        if (answer.database_initialized === true) window.alert(`ZOM Core installed with database initialized at:\n${dir}/server/zom`);
        else if (answer.database_init_error) window.alert(`ZOM Core installed, but database init failed:\n${String(answer.database_init_error)}\n\nStart the ZOM server once to initialize the database.`);
        else window.alert(`ZOM Core installed at:\n${dir}/server/zom`);
      } else {
        window.alert(`ZOM install failed: ${answer.error ? String(answer.error) : 'Unknown error'}`);
      }
    } catch (error) {
      console.error('ZOM scaffold failed:', error);
      window.alert(`ZOM install failed: ${(error instanceof Error && error.message) || 'Cannot reach backend. Is Tessaryn running?'}`);
    } finally {
      setInstalling(false);
    }
  };

  // Environment drift.
  const [drift, setDrift] = useState<{ missing_keys?: string[]; extra_keys?: string[]; matched_keys?: string[] } | null>(null);
  const [driftError, setDriftError] = useState('');
  const [driftRunning, setDriftRunning] = useState(false);
  const calculateDrift = async () => {
    setDriftRunning(true);
    setDriftError('');
    try {
      const answer = await getProjectEnvDrift(key);
      if (answer.success === true && answer.data && typeof answer.data === 'object') setDrift(answer.data as typeof drift);
      else setDriftError('Failed to calculate drift');
    } catch (error) {
      setDriftError((error instanceof Error && error.message) || 'Unknown error');
    } finally {
      setDriftRunning(false);
    }
  };

  // Notes.
  const [notes, setNotes] = useState(text(project.notes));
  const [notesState, setNotesState] = useState<'' | 'saving' | 'saved'>('');
  const notesTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    setNotes((current) => (current.trim() === text(project.notes) ? current : text(project.notes)));
  }, [project.notes]);
  useEffect(
    () => () => {
      if (notesTimer.current) clearTimeout(notesTimer.current);
      if (savedTimer.current) clearTimeout(savedTimer.current);
    },
    [],
  );
  const editNotes = (value: string) => {
    setNotes(value);
    if (notesTimer.current) clearTimeout(notesTimer.current);
    notesTimer.current = setTimeout(async () => {
      setNotesState('saving');
      const ok = await save({ ...latest.current, notes: value.trim() });
      setNotesState(ok ? 'saved' : '');
      if (savedTimer.current) clearTimeout(savedTimer.current);
      if (ok) savedTimer.current = setTimeout(() => setNotesState(''), SAVED_MS);
    }, NOTES_DELAY_MS);
  };

  // Palette chips.
  const [copied, setCopied] = useState<number | null>(null);
  const copyHex = async (index: number, hex: string) => {
    await copyToClipboard(hex);
    setCopied(index);
    setTimeout(() => setCopied((c) => (c === index ? null : c)), 1500);
  };

  // Editing.
  const [editorOpen, setEditorOpen] = useState(false);
  const [form, setForm] = useState<ProjectForm>(() => formFromProject(project));
  const openEditor = () => {
    setForm(formFromProject(project));
    setEditorOpen(true);
  };
  const saveDetails = async () => {
    const name = form.name.trim();
    const dir = form.folder.trim();
    if (!name || !dir) return;
    const slug = name !== text(project.name) ? slugFromName(name) : text(project.slug);
    const next: Rec = {
      ...latest.current, name, slug, projectFolder: dir, description: form.description.trim(), serverLocation: form.serverLocation.trim(),
      thumbnail: form.thumbnail, colorPalette: form.colorPalette, sourceMode: form.sourceMode,
    };
    const put = (k: string, v: unknown) => {
      if (v === '' || v === undefined) delete next[k];
      else next[k] = v;
    };
    put('serverId', form.serverId);
    put('domain', form.domain.trim());
    put('port', form.port.trim() ? parseInt(form.port, 10) : undefined);
    put('stack', form.stack.trim());
    put('icon', form.icon);
    put('repoUrl', form.repoUrl.trim());
    put('figmaUrl', form.figmaUrl.trim());
    if (await save(next as Project)) {
      setEditorOpen(false);
      if (slug !== text(project.slug)) navigate(`/projects/${slug}/overview`, { replace: true });
    }
  };
  const removeProject = async () => {
    try {
      await deleteProject(project.id);
      setEditorOpen(false);
      navigate('/projects');
    } catch (error) {
      window.alert(`Could not delete the project: ${(error instanceof Error && error.message) || 'Unknown error'}`);
    }
  };

  // Sync server.
  const [syncOpen, setSyncOpen] = useState(false);
  const [syncPath, setSyncPath] = useState('');
  const [syncRunning, setSyncRunning] = useState(false);
  const setupSync = async () => {
    if (!connection) return;
    setSyncRunning(true);
    try {
      const answer: Answer = await gitSetupRemote({
        host: connection.host, port: connection.port, username: connection.username, connection_id: connection.id, remote_folder: syncPath.trim(),
        local_project_folder: folder,
      });
      if (answer.status === 'warning') window.alert(String(answer.message ?? ''));
      if (answer.status === 'ok' || answer.status === 'warning') {
        setSyncOpen(false);
        void readGit();
      } else window.alert(`Failed: ${String(answer.error ?? '')}`);
    } catch (error) {
      window.alert(`Error: ${(error instanceof Error && error.message) || ''}`);
    } finally {
      setSyncRunning(false);
    }
  };

  const thumbnail = safeImageSrc(project.thumbnail);
  const icon = safeImageSrc(project.icon);
  const assets = Array.isArray(project.assets) ? (project.assets as { name?: string; url?: string; type?: string }[]) : [];
  const repoUrl = text(project.repoUrl);
  const connectionList = useMemo(() => Object.values(connections), [connections]);
  return (
    <div data-testid="overview-screen">
      <PageHeader
        title="Overview"
        icon={<LayoutDashboard size={26} />}
        actions={
          <>
            <Button variant="secondary" title="Download JSON with profile, deploy fields, palette, notes, prompts, and other project data (API keys and passwords cleared)." onClick={() => downloadProjectExport(project)}>
              <Download size={15} /> Export
            </Button>
            <Button variant="secondary" title="Edit name, description, branding, domain, server & hosting" onClick={openEditor}>
              <Pencil size={15} /> Edit Details
            </Button>
          </>
        }
      />
      {saveError && (
        <p className="mb-4 text-sm text-red-500" role="alert" data-testid="overview-save-error">
          {saveError}
        </p>
      )}
      <div className="grid grid-cols-1 lg:grid-cols-2 gap-4">
        <Card className="lg:col-span-2">
          <div className="h-32 bg-cover bg-top" style={thumbnail ? { backgroundImage: `url("${thumbnail}")` } : { background: `linear-gradient(135deg, ${accent}40, ${accent}15)` }} />
          <div className="p-5">
            <div className="text-[10px] font-semibold uppercase tracking-wider text-[var(--pallox-muted)]">Project Identity</div>
            <div className="mt-2 flex items-center gap-3">
              {icon ? (
                <img src={icon} alt="" className="w-12 h-12 rounded-xl object-cover" />
              ) : (
                <span className="w-12 h-12 rounded-xl flex items-center justify-center text-white text-lg font-bold" style={{ background: accent }}>
                  {(text(project.name)[0] ?? '?').toUpperCase()}
                </span>
              )}
              <div className="min-w-0">
                <div className="text-lg font-semibold truncate" data-testid="overview-name">{project.name}</div>
                <div className="text-sm text-[var(--pallox-muted)] truncate" data-testid="overview-domain">{text(project.domain) || 'No domain'}</div>
              </div>
            </div>
            {palette.length > 0 && (
              <div className="mt-3 flex flex-wrap gap-2">
                {palette.map((c, i) => (
                  <button key={i} type="button" title={`Copy ${c.hex ?? ''}`} onClick={() => void copyHex(i, c.hex ?? '')} className="flex items-center gap-1.5 rounded-full border border-[var(--pallox-border)] pl-1 pr-2 py-0.5 text-xs font-mono">
                    <span className="w-4 h-4 rounded-full" style={{ background: c.hex }} />
                    {copied === i ? 'Copied' : c.hex}
                  </button>
                ))}
              </div>
            )}
            <div className="mt-3 flex flex-wrap gap-4 text-sm text-[var(--pallox-muted)]">
              {project.port !== undefined && project.port !== null && project.port !== '' && <span>{`Port ${project.port}`}</span>}
              {text(project.stack) && <span>{text(project.stack)}</span>}
              {repoUrl && (
                <ExternalLink href={repoUrl} className="text-[var(--pallox-green)] hover:underline">
                  Repo
                </ExternalLink>
              )}
              {text(project.figmaUrl) && (
                <ExternalLink href={project.figmaUrl} className="text-[var(--pallox-green)] hover:underline">
                  Figma
                </ExternalLink>
              )}
            </div>
            {text(project.description) && (
              <div className="mt-3">
                <div className="text-[10px] font-semibold uppercase tracking-wider text-[var(--pallox-muted)]">About</div>
                <p className="mt-1 text-sm whitespace-pre-line">{text(project.description)}</p>
              </div>
            )}
          </div>
        </Card>

        <div className="lg:col-span-2">
          <Hosting project={project} connection={connection} onAssign={openEditor} />
        </div>

        {folder && (
          <Card className="p-5">
            <div className="flex items-center justify-between">
              <h2 className="font-semibold flex items-center gap-2">
                <GitBranch size={16} /> Git
              </h2>
              <Button variant="ghost" className="!px-2 !py-1 text-xs" onClick={() => void readGit()} disabled={gitBusy}>
                <RefreshCw size={13} className={gitBusy ? 'animate-spin' : ''} /> Refresh
              </Button>
            </div>
            {project.gitEnabled === true ? (
              <dl className="mt-3 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1.5 text-sm">
                <dt className="text-[var(--pallox-muted)]">Branch</dt>
                <dd className="font-mono">{text(project.defaultBranch) || '—'}</dd>
                <dt className="text-[var(--pallox-muted)]">Last Commit</dt>
                <dd className="font-mono truncate">{text(project.lastCommit) || '—'}</dd>
                <dt className="text-[var(--pallox-muted)]">Repo</dt>
                <dd className="truncate">
                  {repoUrl ? (
                    <ExternalLink href={repoUrl} className="text-[var(--pallox-green)] hover:underline">
                      {repoDisplay(repoUrl)}
                    </ExternalLink>
                  ) : (
                    <>
                      —
                      {connection && (
                        <Button
                          variant="secondary"
                          className="ml-2 !px-2 !py-0.5 text-xs"
                          onClick={() => {
                            setSyncPath(`/root/repos/${text(project.slug)}.git`);
                            setSyncOpen(true);
                          }}
                        >
                          Setup Sync Server
                        </Button>
                      )}
                    </>
                  )}
                </dd>
                <dt className="text-[var(--pallox-muted)]">Status</dt>
                <dd>{project.workingTreeClean === true ? 'clean' : 'uncommitted changes'}</dd>
              </dl>
            ) : (
              <p className="mt-3 text-sm text-[var(--pallox-muted)]">No Git repository detected in this folder.</p>
            )}
          </Card>
        )}

        {folder && (
          <Card className="p-5">
            <div className="flex items-center justify-between">
              <h2 className="font-semibold flex items-center gap-2">
                <Layers size={16} /> ZOM Core
              </h2>
              <div className="flex items-center gap-2 text-xs">
                {versions.golden && <span className="text-[var(--pallox-muted)]">{`Golden: v${versions.golden}`}</span>}
                {versions.golden && versions.project && (
                  <span className={`rounded-full px-2 py-0.5 font-semibold ${versions.golden === versions.project ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'bg-amber-500/15 text-amber-600'}`}>
                    {versions.golden === versions.project ? 'In Sync' : 'Update Available'}
                  </span>
                )}
              </div>
            </div>
            <p className="mt-3 text-sm">{versionChecking ? 'Checking...' : versions.project ? `v${versions.project}` : 'Not installed in this folder yet'}</p>
            <Button variant="secondary" className="mt-3 text-sm" disabled={versionChecking || installing} onClick={() => void installCore()}>
              {installing ? 'Installing…' : versions.project ? 'Re-install ZOM Core' : 'Install ZOM Core'}
            </Button>
            <p className="mt-2 text-xs text-[var(--pallox-muted)]">Copies golden ZOM into server/zom on the machine running the Tessaryn backend (same as Create Project → Initialize ZOM).</p>
          </Card>
        )}

        {folder && (
          <Card className="p-5 lg:col-span-2">
            <div className="flex items-center justify-between">
              <div>
                <h2 className="font-semibold">Environment Drift</h2>
                <p className="text-xs text-[var(--pallox-muted)]">Deployed Server vs Workspace</p>
              </div>
              <Button variant="secondary" className="text-sm" onClick={() => void calculateDrift()} disabled={driftRunning}>
                {driftRunning ? 'Checking...' : 'Calculate Drift'}
              </Button>
            </div>
            {driftError && (
              <div className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300" data-testid="drift-error">
                {driftError}
              </div>
            )}
            {drift && !driftError && (
              <div className="mt-3 space-y-2 text-sm">
                {drift.missing_keys && drift.missing_keys.length > 0 ? (
                  <div>
                    <div className="font-semibold">{`Missing on Server (${drift.missing_keys.length})`}</div>
                    <div className="mt-1 flex flex-wrap gap-1">
                      {drift.missing_keys.map((k) => (
                        <span key={k} className="rounded bg-red-500/10 px-1.5 py-0.5 font-mono text-xs">{k}</span>
                      ))}
                    </div>
                  </div>
                ) : (
                  <p className="text-[var(--pallox-muted)]">No missing variables detected on server.</p>
                )}
                {drift.extra_keys && drift.extra_keys.length > 0 && (
                  <div>
                    <div className="font-semibold">{`Extra on Server (${drift.extra_keys.length})`}</div>
                    <div className="mt-1 flex flex-wrap gap-1">
                      {drift.extra_keys.map((k) => (
                        <span key={k} className="rounded bg-amber-500/10 px-1.5 py-0.5 font-mono text-xs">{k}</span>
                      ))}
                    </div>
                  </div>
                )}
                {drift.matched_keys && drift.matched_keys.length > 0 && <p className="text-[var(--pallox-muted)]">{`${drift.matched_keys.length} keys matched perfectly`}</p>}
              </div>
            )}
          </Card>
        )}

        <Card className="p-5 lg:col-span-2">
          <div className="flex items-center justify-between">
            <h2 className="font-semibold">Notes</h2>
            <span className="text-xs text-[var(--pallox-muted)]" data-testid="notes-state">
              {notesState === 'saving' ? (
                <span className="flex items-center gap-1">
                  <Loader2 size={12} className="animate-spin" /> Saving...
                </span>
              ) : notesState === 'saved' ? (
                'Saved'
              ) : (
                ''
              )}
            </span>
          </div>
          <textarea
            value={notes}
            onChange={(e) => editNotes(e.target.value)}
            placeholder="Add project notes..."
            rows={5}
            aria-label="Project notes"
            className="mt-3 w-full rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 py-2 text-sm outline-none focus:border-[#22c55e]/60"
          />
        </Card>

        {assets.length > 0 && (
          <div className="lg:col-span-2">
            <CollapsibleSection title={`Assets (${assets.length})`} defaultOpen>
              <ul className="space-y-1" data-testid="assets">
                {assets.map((a, i) => (
                  <li key={i} className="flex items-center justify-between gap-2 text-sm">
                    <ExternalLink href={a.url} className="text-[var(--pallox-green)] hover:underline truncate">
                      {a.name || a.url}
                    </ExternalLink>
                    <span className="text-xs text-[var(--pallox-muted)]">{a.type}</span>
                  </li>
                ))}
              </ul>
            </CollapsibleSection>
          </div>
        )}

        <div className="lg:col-span-2">
          <InfrastructureCostCard cost={project.cost as ProjectCost | undefined} onSave={(cost) => void save({ ...latest.current, cost })} />
        </div>
      </div>

      <ProjectEditorDialog
        isOpen={editorOpen}
        onClose={() => setEditorOpen(false)}
        form={form}
        setForm={setForm}
        onSave={() => void saveDetails()}
        onDelete={() => void removeProject()}
        isEditing
        accentColor={accent}
        connections={connectionList}
        showControlPlaneFields
        allProjects={projects}
        excludeProjectId={project.id}
        saveError={editorOpen ? saveError : undefined}
      />

      <Modal open={syncOpen} onClose={() => setSyncOpen(false)} title="Setup Sync Server">
        <div className="space-y-4">
          <p className="text-sm leading-relaxed">
            {`This will connect to ${connection?.name ?? ''}, create a bare Git repository, and push your code there. You will then be able to sync code directly with the server without needing GitHub.`}
          </p>
          <TextField label="Remote Repo Path" autoFocus value={syncPath} placeholder="/root/repos/my_app.git" onChange={(e) => setSyncPath(e.target.value)} mono />
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setSyncOpen(false)}>
              Cancel
            </Button>
            <Button disabled={syncRunning || !syncPath.trim()} loading={syncRunning} onClick={() => void setupSync()}>
              Setup & Push
            </Button>
          </div>
        </div>
      </Modal>
    </div>
  );
}

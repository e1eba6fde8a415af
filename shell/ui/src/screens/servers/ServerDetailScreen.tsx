// One server: its services, disk, projects and deploys, the last reconcile run and a diagnostics bundle.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useNavigate, useParams } from 'react-router';
import {
  Activity, ArrowLeft, CheckCircle2, ChevronDown, ChevronRight, CircleDot, ClipboardList, FolderKanban, GitCompare, HardDrive, History, RefreshCw,
  Server, XCircle, type LucideIcon,
} from 'lucide-react';
import { fetchDeployHistory } from '../../api/deploy/history';
import { getServerInfo, getServiceStatus, runDiagnostics } from '../../api/deploy/runs';
import { errorText } from '../../api/request';
import { getLastReconcile } from '../../api/serverReconcile';
import { useConnections } from '../../state/connections';
import { useProjects, type Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { ExternalLink } from '../../widgets/ExternalLink';
import { SelectMenu } from '../../widgets/SelectMenu';
import {
  connectionRequest, diskColour, diskPercent, hostHistory, reconcileStatusLabel, serviceStatusTitle, sortServices, utcTimeText,
  type ServiceRow,
} from './rules';

type Rec = Record<string, unknown>;

const loadFailure = (error: unknown, timeoutText: string) => {
  if (error instanceof Error && (error.name === 'TimeoutError' || error.name === 'AbortError')) return timeoutText;
  return errorText(error, 'Connection failed');
};

const readServices = (answer: Rec) => (answer.status === 'ok' ? (Array.isArray(answer.services) ? (answer.services as ServiceRow[]) : []) : null);
const readDisk = (answer: Rec) => (answer.status === 'ok' && answer.total && typeof answer.total === 'object' ? (answer.total as Rec) : null);

/**
 * One question to the server over SSH (its services, its disk): the value of the last answer that
 * had one, whether it is asked now, and what it failed with (the answer's error, else `refused`;
 * `timedOut` when no answer came in time).
 */
function useServerQuery<T>(ask: () => Promise<Rec>, read: (answer: Rec) => T | null, refused: string, timedOut: string) {
  const [value, setValue] = useState<T | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const load = useCallback(async () => {
    setBusy(true);
    setError('');
    try {
      const answer = await ask();
      const got = read(answer);
      if (got !== null) setValue(got);
      else setError(String(answer.error ?? '') || refused);
    } catch (failure) {
      setError(loadFailure(failure, timedOut));
    } finally {
      setBusy(false);
    }
  }, [ask, read, refused, timedOut]);
  return { value, busy, error, load };
}

const COLOURS = { red: 'bg-red-500', amber: 'bg-amber-500', green: 'bg-[#22c55e]' } as const;
const TEXT_COLOURS = { red: 'text-red-500', amber: 'text-amber-500', green: 'text-[#22c55e]' } as const;

export function ServerDetailScreen() {
  const { serverId = '' } = useParams();
  const navigate = useNavigate();
  const { connections } = useConnections();
  const entry = Object.entries(connections).find(([key, c]) => (c.id ?? key) === serverId);
  if (!entry) {
    return (
      <div className="flex flex-col items-center justify-center gap-4 py-24 text-center" data-testid="server-not-found">
        <Server size={40} className="text-[var(--pallox-muted)]" />
        <h2 className="text-xl font-semibold">Server Not Found</h2>
        <p className="text-sm text-[var(--pallox-muted)]">This server connection was not found.</p>
        <Button variant="secondary" onClick={() => navigate('/servers')}>
          <ArrowLeft size={15} /> Back to Servers
        </Button>
      </div>
    );
  }
  return <Detail key={serverId} connection={{ ...entry[1], id: entry[1].id ?? entry[0] }} />;
}

function Detail({ connection }: { connection: Rec & { id: string; host?: string; name?: string; provider?: string } }) {
  const navigate = useNavigate();
  const { projects } = useProjects();
  const linked = useMemo(() => projects.filter((p) => p.serverId === connection.id), [projects, connection.id]);
  const [history, setHistory] = useState<Rec[]>([]);
  const [reconcile, setReconcile] = useState<Rec | null>(null);
  const [reconcileBusy, setReconcileBusy] = useState(true);
  const [chosen, setChosen] = useState('');
  const [bundle, setBundle] = useState<Rec | null>(null);
  const [diagBusy, setDiagBusy] = useState(false);
  const [diagError, setDiagError] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  // The same request while the connection's address and user stay the same.
  const requestKey = JSON.stringify(connectionRequest(connection));
  const request = useMemo(() => JSON.parse(requestKey) as Rec, [requestKey]);

  const {
    value: services,
    busy: servicesBusy,
    error: servicesError,
    load: loadServices,
  } = useServerQuery(
    useCallback(() => getServiceStatus(request), [request]),
    readServices,
    'Failed to query services',
    'Request timed out (45s). The backend may be offline or SSH is unreachable.',
  );
  const {
    value: disk,
    busy: diskBusy,
    error: diskError,
    load: loadDisk,
  } = useServerQuery(useCallback(() => getServerInfo(request), [request]), readDisk, 'Failed to load disk info', 'Request timed out (45s).');

  const loadHistory = useCallback(async () => {
    try {
      const answer = await fetchDeployHistory(50, 0, null, true);
      if (answer.status === 'ok') setHistory(hostHistory(answer.history, String(connection.host ?? '')));
    } catch {
      /* the list stays as it was */
    }
  }, [connection.host]);

  const refresh = useCallback(() => {
    void loadServices();
    void loadDisk();
    void loadHistory();
  }, [loadServices, loadDisk, loadHistory]);
  useEffect(refresh, [refresh]);

  useEffect(() => {
    let current = true;
    setReconcileBusy(true);
    getLastReconcile(connection.id).then(
      (answer) => current && setReconcile(answer.status === 'ok' && answer.has_result === true ? answer : null),
      () => current && setReconcile(null),
    ).finally(() => current && setReconcileBusy(false));
    return () => {
      current = false;
    };
  }, [connection.id]);

  useEffect(() => {
    if (!chosen && linked[0]) setChosen(linked[0].id);
  }, [linked, chosen]);

  const collect = async () => {
    const project = linked.find((p) => p.id === chosen);
    if (!project) return;
    const config = (project.deployConfig ?? {}) as Rec;
    setDiagBusy(true);
    setDiagError('');
    try {
      const answer = await runDiagnostics({
        ...request,
        project_name: project.name,
        domain: project.domain,
        service_name: config.serviceName,
        zom_port: project.port,
        remote_app_root: config.remoteAppRoot,
        web_root: config.webRoot,
        log_lines: 200,
      });
      if (answer.status === 'ok') setBundle(answer);
      else setDiagError(String(answer.error ?? '') || 'Diagnostics failed');
    } catch (error) {
      setDiagError(errorText(error, 'Diagnostics failed'));
    } finally {
      setDiagBusy(false);
    }
  };

  const rows = services ? sortServices(services) : [];
  const percent = disk ? diskPercent(disk.pcent) : 0;
  const colour = diskColour(percent);
  const label = (reconcile?.result as Rec | undefined)?.repair_guidance as Rec | undefined;
  const suggested = ((label?.summary as Rec | undefined)?.primary_action_label as string | undefined) ?? '';
  const summary = bundle?.summary as Rec | undefined;
  const warnings = Array.isArray(summary?.warnings) ? (summary!.warnings as string[]) : [];
  const sections = Array.isArray(bundle?.sections) ? (bundle!.sections as Rec[]) : [];

  return (
    <div className="p-8" data-testid="server-detail">
      <div className="mb-6 flex flex-wrap items-center justify-between gap-3">
        <h1 className="pallox-page-heading flex items-center gap-3">
          <Server size={26} /> {connection.name}
        </h1>
        <div className="flex gap-2">
          <Button variant="secondary" onClick={() => navigate('/servers')}>
            <ArrowLeft size={15} /> All Servers
          </Button>
          <Button variant="secondary" loading={servicesBusy || diskBusy} onClick={refresh}>
            <RefreshCw size={15} /> Refresh
          </Button>
        </div>
      </div>
      <div className="mb-6 grid gap-4 sm:grid-cols-2 xl:grid-cols-4">
        <Fact label="Provider" value={String(connection.provider || 'custom')} />
        <Fact label="Host" value={String(connection.host ?? '')} />
        <Fact label="Projects" value={String(linked.length)} />
        <Fact
          label="Services"
          value={servicesBusy ? '...' : `${rows.length}${rows.length > 0 ? ` (${rows.filter((r) => r.active === 'active').length} active)` : ''}`}
        />
      </div>

      <div className="grid gap-6 xl:grid-cols-2">
        <div className="flex flex-col gap-4">
          <h2 className="flex items-center gap-2 font-semibold">
            <Server size={16} /> Server Info
          </h2>
          <DetailCard icon={GitCompare} title="Reconcile with server" testId="reconcile-card">
            <p className="mt-1 text-sm text-[var(--pallox-muted)]">Compare what Tessaryn expects with what is actually running on this host (read-only).</p>
            <div className="mt-3 text-sm">
              {reconcileBusy ? (
                <p>Loading last run…</p>
              ) : reconcile ? (
                <>
                  <p>
                    Last: {reconcileStatusLabel(reconcile.summary_status)}
                    {reconcile.version_observed ? ` · v${String(reconcile.version_observed)}` : ''}
                  </p>
                  <p>
                    Drift items: {String(reconcile.drift_count ?? 0)} · {utcTimeText(reconcile.finished_at)}
                  </p>
                  {suggested && typeof reconcile.summary_status === 'string' && reconcile.summary_status && reconcile.summary_status !== 'in_sync' && <p>Suggested: {suggested}</p>}
                </>
              ) : (
                <p className="text-[var(--pallox-muted)]">No reconciliation yet for this connection.</p>
              )}
            </div>
            <Button className="mt-3" variant="secondary" onClick={() => navigate(`/server-install?connection=${encodeURIComponent(connection.id)}`)}>
              <GitCompare size={15} /> Reconcile with server
            </Button>
          </DetailCard>

          <DetailCard icon={ClipboardList} title="Diagnostics bundle" testId="diagnostics-card">
            <p className="mt-1 text-sm text-[var(--pallox-muted)]">
              Collect read-only evidence here, or let agents call server.collectDiagnostics through Tessaryn MCP with a permitted role.
            </p>
            <div className="mt-3 flex flex-wrap items-center gap-3">
              {linked.length > 0 ? (
                <div className="w-60">
                  <SelectMenu
                    value={chosen}
                    onChange={(id) => {
                      setChosen(id);
                      setBundle(null);
                      setDiagError('');
                    }}
                    options={linked.map((p) => ({ value: p.id, label: p.name ?? p.id }))}
                  />
                </div>
              ) : (
                <p className="text-sm text-[var(--pallox-muted)]">Link a project to this server before collecting app diagnostics.</p>
              )}
              <Button variant="secondary" loading={diagBusy} disabled={!chosen} onClick={() => void collect()}>
                <ClipboardList size={15} /> Collect diagnostics
              </Button>
            </div>
            {diagError && <p className="mt-2 text-sm text-red-500">{diagError}</p>}
            {bundle && (
              <div className="mt-3 flex flex-col gap-2" data-testid="diagnostics-bundle">
                <div className={`rounded-lg border p-3 text-sm ${summary?.status === 'warning' ? 'border-amber-500/30 bg-amber-500/10' : 'border-[#22c55e]/30 bg-[#22c55e]/10'}`}>
                  <p className="font-semibold">{summary?.status === 'warning' ? 'Warnings found' : 'No warnings detected'}</p>
                  {warnings.length > 0 ? (
                    <ul className="mt-1 list-disc pl-5">
                      {warnings.map((w, i) => (
                        <li key={i}>{w}</li>
                      ))}
                    </ul>
                  ) : (
                    <p>Bundle collected successfully.</p>
                  )}
                </div>
                {sections.map((section, i) => (
                  <details key={i} className="rounded-lg border border-[var(--pallox-border)] p-2 text-sm" data-testid="diagnostics-section">
                    <summary className="cursor-pointer">
                      {String(section.name)} <span className="text-xs text-[var(--pallox-muted)]">{section.ok ? 'ok' : `exit ${String(section.exit_code)}`}</span>
                    </summary>
                    <pre className="mt-2 max-h-64 overflow-auto whitespace-pre-wrap font-mono text-xs">
                      {[section.stdout, section.stderr ? `stderr:\n${String(section.stderr)}` : ''].filter(Boolean).join('\n\n') || 'No output'}
                    </pre>
                  </details>
                ))}
              </div>
            )}
          </DetailCard>

          <DetailCard icon={HardDrive} title="Disk Usage" testId="disk-card">
            <div className="mt-3 text-sm">
              {diskBusy ? (
                <p>Loading...</p>
              ) : diskError ? (
                <div className="flex items-center justify-between gap-2">
                  <p className="text-red-500">{diskError}</p>
                  <Button variant="secondary" onClick={() => void loadDisk()}>
                    Retry
                  </Button>
                </div>
              ) : disk ? (
                <>
                  <div className="flex justify-between">
                    <span className="text-[var(--pallox-muted)]">Used / Total</span>
                    <span>
                      {String(disk.used)} / {String(disk.size)} <span className={TEXT_COLOURS[colour]} data-testid="disk-percent" data-colour={colour}>{percent}%</span>
                    </span>
                  </div>
                  <div className="mt-2 h-2 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
                    <div className={`h-full ${COLOURS[colour]}`} style={{ width: `${Math.min(100, percent)}%` }} />
                  </div>
                  <p className="mt-2 text-xs text-[var(--pallox-muted)]">
                    {String(disk.avail)} available on {String(disk.mount)}
                  </p>
                </>
              ) : (
                <p className="text-[var(--pallox-muted)]">Click Refresh to load disk information.</p>
              )}
            </div>
          </DetailCard>

          <DetailCard icon={FolderKanban} title="Projects on this Server">
            {linked.length === 0 ? (
              <p className="mt-2 text-sm text-[var(--pallox-muted)]">No projects linked to this server yet.</p>
            ) : (
              <ul className="mt-2 flex flex-col gap-1">
                {linked.map((p) => (
                  <ProjectRow key={p.id} project={p} onOpen={() => navigate(`/projects/${p.slug}/overview`)} />
                ))}
              </ul>
            )}
          </DetailCard>
        </div>

        <div className="flex flex-col gap-4">
          <DetailCard icon={Activity} title="Services" testId="services-card">
            <div className="mt-3 text-sm">
              {servicesBusy ? (
                <>
                  <p>Querying services...</p>
                  <p className="text-xs text-[var(--pallox-muted)]">This can take up to 45 seconds if SSH is slow.</p>
                </>
              ) : servicesError ? (
                <div>
                  <p className="font-semibold text-red-500">Failed to load services</p>
                  <p className="text-red-500">{servicesError}</p>
                  <Button className="mt-2" variant="secondary" onClick={() => void loadServices()}>
                    Retry
                  </Button>
                </div>
              ) : rows.length === 0 ? (
                <p className="text-[var(--pallox-muted)]">No ZOM services found on this server.</p>
              ) : (
                <ul className="flex flex-col gap-1">
                  {rows.map((row) => (
                    <li key={row.name} data-testid="service-row">
                      <button
                        type="button"
                        aria-expanded={expanded === row.name}
                        onClick={() => setExpanded((e) => (e === row.name ? null : row.name))}
                        className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-black/5 dark:hover:bg-white/5"
                      >
                        {expanded === row.name ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
                        <span title={serviceStatusTitle(row)}>
                          <CircleDot size={13} className={row.active === 'active' ? (row.health === 'unhealthy' ? 'text-amber-500' : 'text-[#22c55e]') : 'text-red-500'} />
                        </span>
                        <span className="font-medium">{row.name}</span>
                        {row.namespace && <span className="text-xs text-[var(--pallox-muted)]">({row.namespace})</span>}
                        {row.zom_port && <span className="font-mono text-xs">:{String(row.zom_port)}</span>}
                        {typeof row.memory_mb === 'number' && <span className="text-xs text-[var(--pallox-muted)]">{row.memory_mb} MB</span>}
                        <span className={`ml-auto rounded px-1.5 text-xs ${row.active === 'active' ? 'bg-[#22c55e]/15 text-[#16a34a]' : 'bg-red-500/15 text-red-500'}`}>{row.active}</span>
                      </button>
                      {expanded === row.name && (
                        <div className="ml-7 mt-1 space-y-0.5 text-xs">
                          <p>Health: {row.health ?? '—'}</p>
                          <p>Enabled: {row.enabled ?? '—'}</p>
                          <p>PID: {row.pid ? String(row.pid) : '—'}</p>
                          <p>Started: {row.started_at || '—'}</p>
                          {row.route_prefix && <p>Route: {row.route_prefix}</p>}
                          {row.remote_app_root && <p>App Root: {row.remote_app_root}</p>}
                          {Array.isArray(row.recent_logs) && row.recent_logs.length > 0 && (
                            <>
                              <p className="mt-1 font-semibold">Recent Logs</p>
                              <pre className="whitespace-pre-wrap font-mono">{row.recent_logs.join('\n')}</pre>
                            </>
                          )}
                        </div>
                      )}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </DetailCard>

          <DetailCard icon={History} title="Deploy History" testId="server-history">
            {history.length === 0 ? (
              <p className="mt-2 text-sm text-[var(--pallox-muted)]">No deployments to this server yet.</p>
            ) : (
              <ul className="mt-2 flex flex-col gap-2 text-sm">
                {history.map((h, i) => (
                  <li key={String(h.job_id ?? i)} className="rounded-lg border border-[var(--pallox-border)] p-2" data-testid="server-history-entry">
                    <div className="flex items-center gap-2">
                      {h.status === 'completed' ? <CheckCircle2 size={14} className="text-[#22c55e]" /> : <XCircle size={14} className="text-red-500" />}
                      <span className="font-medium">{String(h.namespace || h.domain || '')}</span>
                      {h.service_name ? <span className="text-xs text-[var(--pallox-muted)]">({String(h.service_name)})</span> : null}
                      <span className="ml-auto rounded bg-black/5 px-1.5 text-xs dark:bg-white/10">{String(h.status ?? '')}</span>
                    </div>
                    <p className="text-xs text-[var(--pallox-muted)]">{utcTimeText(h.finished_at)}</p>
                    {h.error ? <p className="text-xs text-red-500">{String(h.error)}</p> : null}
                    {h.deployment_url ? (
                      <ExternalLink href={h.deployment_url} className="text-xs text-indigo-500 hover:underline">
                        {String(h.deployment_url)}
                      </ExternalLink>
                    ) : null}
                  </li>
                ))}
              </ul>
            )}
          </DetailCard>
        </div>
      </div>
    </div>
  );
}

/** One card of the server's page: its icon and title, then what it shows. */
function DetailCard({ icon: Icon, title, testId, children }: { icon: LucideIcon; title: string; testId?: string; children: ReactNode }) {
  return (
    <Card className="p-5" data-testid={testId}>
      <h3 className="flex items-center gap-2 font-semibold">
        <Icon size={15} /> {title}
      </h3>
      {children}
    </Card>
  );
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <Card className="p-4">
      <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{label}</p>
      <p className="mt-1 truncate font-semibold" data-testid={`fact-${label.toLowerCase()}`}>
        {value}
      </p>
    </Card>
  );
}

function ProjectRow({ project, onOpen }: { project: Project; onOpen: () => void }) {
  const palette = Array.isArray(project.colorPalette) ? (project.colorPalette as string[]) : [];
  return (
    <li>
      <button type="button" onClick={onOpen} className="flex w-full items-center gap-3 rounded-lg px-2 py-1.5 text-left hover:bg-black/5 dark:hover:bg-white/5">
        <span className="flex h-7 w-7 items-center justify-center rounded-md text-xs font-bold text-white" style={{ background: palette[0] || '#6366f1' }}>
          {project.name?.[0]?.toUpperCase() ?? '?'}
        </span>
        <span className="font-medium">{project.name}</span>
        {project.domain && <span className="text-xs text-[var(--pallox-muted)]">{String(project.domain)}</span>}
        <span className={`ml-auto rounded px-1.5 text-xs ${project.status === 'active' ? 'bg-[#22c55e]/15 text-[#16a34a]' : 'bg-black/5 dark:bg-white/10'}`}>{String(project.status ?? '')}</span>
      </button>
    </li>
  );
}

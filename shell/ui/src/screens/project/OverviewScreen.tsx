// The project overview: identity, hosting and health, Git, the framework core, environment drift,
// notes, assets and the infrastructure cost; export, editing and deletion of the project. Their
// state lives in the hooks of src/deploy/ (useOverviewState, useServiceHealth); this screen lays it out.
import { useNavigate } from 'react-router';
import { Cloud, Download, GitBranch, Layers, LayoutDashboard, Loader2, Pencil, RefreshCw, Server } from 'lucide-react';
import { useOverviewState } from '../../deploy/useOverviewState';
import { useServiceHealth } from '../../deploy/useServiceHealth';
import { downloadProjectExport } from '../../projects/exportFile';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { CollapsibleSection } from '../../widgets/CollapsibleSection';
import { DialogActions } from '../../widgets/DialogActions';
import { ErrorLine } from '../../widgets/ErrorLine';
import { ExternalLink } from '../../widgets/ExternalLink';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { safeImageSrc } from '../../widgets/pictures';
import { TextField } from '../../widgets/TextField';
import { localDateTime } from '../../widgets/time';
import type { SavedConnection } from '../../widgets/util';
import { ProjectEditorDialog } from '../projects/ProjectEditorDialog';
import { InfrastructureCostCard, type ProjectCost } from './InfrastructureCostCard';
import { ProjectTab } from './NoProject';
import { healthSummary, repoDisplay, type HealthSample, type ServiceState } from './overview';

const DOTS = 48;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** Variable names the drift check found on one side only, under a title that counts them. */
function DriftKeys({ title, keys, tone }: { title: string; keys: string[]; tone: string }) {
  return (
    <div>
      <div className="font-semibold">{`${title} (${keys.length})`}</div>
      <div className="mt-1 flex flex-wrap gap-1">
        {keys.map((k) => (
          <span key={k} className={`rounded ${tone} px-1.5 py-0.5 font-mono text-xs`}>
            {k}
          </span>
        ))}
      </div>
    </div>
  );
}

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
  const { state, service, samples, hours, setHours } = useServiceHealth(project, connection);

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
  return <ProjectTab page={Overview} />;
}

function Overview({ project }: { project: Project }) {
  const { projects, connection, connections, saveError, git, core, drift, notes, chips, editor, sync, saveCost } = useOverviewState(project);
  const palette = Array.isArray(project.colorPalette) ? (project.colorPalette as { label?: string; hex?: string }[]) : [];
  const accent = palette[0]?.hex || '#6366f1';
  const folder = text(project.projectFolder);
  const { versions } = core;
  const thumbnail = safeImageSrc(project.thumbnail);
  const icon = safeImageSrc(project.icon);
  const assets = Array.isArray(project.assets) ? (project.assets as { name?: string; url?: string; type?: string }[]) : [];
  const repoUrl = text(project.repoUrl);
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
            <Button variant="secondary" title="Edit name, description, branding, domain, server & hosting" onClick={editor.show}>
              <Pencil size={15} /> Edit Details
            </Button>
          </>
        }
      />
      <ErrorLine text={saveError} className="mb-4 text-sm text-red-500" testId="overview-save-error" />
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
                  <button key={i} type="button" title={`Copy ${c.hex ?? ''}`} onClick={() => void chips.copy(i, c.hex ?? '')} className="flex items-center gap-1.5 rounded-full border border-[var(--pallox-border)] pl-1 pr-2 py-0.5 text-xs font-mono">
                    <span className="w-4 h-4 rounded-full" style={{ background: c.hex }} />
                    {chips.copied === i ? 'Copied' : c.hex}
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
          <Hosting project={project} connection={connection} onAssign={editor.show} />
        </div>

        {folder && (
          <Card className="p-5">
            <div className="flex items-center justify-between">
              <h2 className="font-semibold flex items-center gap-2">
                <GitBranch size={16} /> Git
              </h2>
              <Button variant="ghost" className="!px-2 !py-1 text-xs" onClick={() => void git.refresh()} disabled={git.busy}>
                <RefreshCw size={13} className={git.busy ? 'animate-spin' : ''} /> Refresh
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
                          onClick={sync.show}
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
            {!core.checking && core.failure ? (
              <p className="mt-3 text-sm text-red-500" title={core.failure}>
                Version check failed
              </p>
            ) : (
              <p className="mt-3 text-sm">{core.checking ? 'Checking...' : versions.project ? `v${versions.project}` : 'Not installed in this folder yet'}</p>
            )}
            <Button variant="secondary" className="mt-3 text-sm" disabled={core.checking || core.installing} onClick={() => void core.install()}>
              {core.installing ? 'Installing…' : versions.project ? 'Re-install ZOM Core' : 'Install ZOM Core'}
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
              <Button variant="secondary" className="text-sm" onClick={() => void drift.calculate()} disabled={drift.running}>
                {drift.running ? 'Checking...' : 'Calculate Drift'}
              </Button>
            </div>
            {drift.error && (
              <div className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300" data-testid="drift-error">
                {drift.error}
              </div>
            )}
            {drift.result && !drift.error && (
              <div className="mt-3 space-y-2 text-sm">
                {drift.result.missing_keys && drift.result.missing_keys.length > 0 ? (
                  <DriftKeys title="Missing on Server" keys={drift.result.missing_keys} tone="bg-red-500/10" />
                ) : (
                  <p className="text-[var(--pallox-muted)]">No missing variables detected on server.</p>
                )}
                {drift.result.extra_keys && drift.result.extra_keys.length > 0 && <DriftKeys title="Extra on Server" keys={drift.result.extra_keys} tone="bg-amber-500/10" />}
                {drift.result.matched_keys && drift.result.matched_keys.length > 0 && <p className="text-[var(--pallox-muted)]">{`${drift.result.matched_keys.length} keys matched perfectly`}</p>}
              </div>
            )}
          </Card>
        )}

        <Card className="p-5 lg:col-span-2">
          <div className="flex items-center justify-between">
            <h2 className="font-semibold">Notes</h2>
            <span className="text-xs text-[var(--pallox-muted)]" data-testid="notes-state">
              {notes.state === 'saving' ? (
                <span className="flex items-center gap-1">
                  <Loader2 size={12} className="animate-spin" /> Saving...
                </span>
              ) : notes.state === 'saved' ? (
                'Saved'
              ) : (
                ''
              )}
            </span>
          </div>
          <textarea
            value={notes.value}
            onChange={(e) => notes.edit(e.target.value)}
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
          <InfrastructureCostCard cost={project.cost as ProjectCost | undefined} onSave={saveCost} />
        </div>
      </div>

      <ProjectEditorDialog
        isOpen={editor.open}
        onClose={editor.close}
        form={editor.form}
        setForm={editor.setForm}
        onSave={() => void editor.save()}
        onDelete={() => void editor.remove()}
        isEditing
        accentColor={accent}
        connections={connections}
        showControlPlaneFields
        allProjects={projects}
        excludeProjectId={project.id}
        saveError={editor.open ? saveError : undefined}
      />

      <Modal open={sync.open} onClose={sync.close} title="Setup Sync Server">
        <div className="space-y-4">
          <p className="text-sm leading-relaxed">
            {`This will connect to ${connection?.name ?? ''}, create a bare Git repository, and push your code there. You will then be able to sync code directly with the server without needing GitHub.`}
          </p>
          <TextField label="Remote Repo Path" autoFocus value={sync.path} placeholder="/root/repos/my_app.git" onChange={(e) => sync.setPath(e.target.value)} mono />
          <DialogActions onCancel={sync.close} variant="ghost">
            <Button disabled={sync.running || !sync.path.trim()} loading={sync.running} onClick={() => void sync.run()}>
              Setup & Push
            </Button>
          </DialogActions>
        </div>
      </Modal>
    </div>
  );
}

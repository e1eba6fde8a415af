// Dashboard: counts, costs, the picture, live activity, servers, quick links and recent deployments.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  Activity, Brain, CheckCircle2, Cloud, ExternalLink as ExternalIcon, FolderKanban, Image as ImageIcon, Link2, Monitor, Pencil, Plus, RefreshCw,
  RotateCcw, Rocket, Server, Trash2, Wallet, XCircle,
} from 'lucide-react';
import { fetchDashImage, fetchDeployHistory, getActivitySummary, loadProfiles, onDeployProfilesUpdated, saveProfileFieldsReporting } from '../api';
import { errorText } from '../api/request';
import { useConnections } from '../state/connections';
import { useProjects } from '../state/projects';
import { usePolling } from '../state/usePolling';
import { Button } from '../widgets/Button';
import { Card } from '../widgets/Card';
import { DialogActions } from '../widgets/DialogActions';
import { ErrorLine } from '../widgets/ErrorLine';
import { ExternalLink, openExternal, safeInternalPath } from '../widgets/ExternalLink';
import { Modal } from '../widgets/Modal';
import { readFileAsDataUrl, safeImageSrc, safeVideoSrc } from '../widgets/pictures';
import { TextField } from '../widgets/TextField';
import { clockTime, numericDate } from '../widgets/time';
import { DEFAULT_DASH_IMAGE, monthlyAccountCost, newUuid, shrinkImageDataUrl, validQuickLinks, type QuickLink } from '../widgets/util';
import { activityTone, barPercent, normalizeLinkUrl, projectCountText, projectInfraTotal, sortLinks } from './dashboard';

export const ACTIVITY_INTERVAL_MS = 5000;

interface ActivityItem {
  id?: string;
  type?: string;
  label?: string;
  status?: string;
  detail?: string;
  progress?: number;
  href?: string;
  external?: boolean;
  updatedAt?: string;
}

interface HistoryRecord {
  job_id?: string;
  status?: string;
  namespace?: string;
  domain?: string;
  host?: string;
  finished_at?: string;
}

const TONES = {
  green: 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]',
  amber: 'bg-amber-500/15 text-amber-600 dark:text-amber-300',
  red: 'bg-red-500/15 text-red-600 dark:text-red-300',
  grey: 'bg-zinc-500/15 text-zinc-600 dark:text-zinc-300',
};

function SummaryCard({ label, icon: Icon, onClick, children }: { label: string; icon: typeof Server; onClick?: () => void; children: React.ReactNode }) {
  const body = (
    <>
      <div className="flex items-center justify-between text-[var(--pallox-muted)]">
        <span className="text-xs font-semibold uppercase tracking-wider">{label}</span>
        <Icon size={16} />
      </div>
      <div className="mt-3">{children}</div>
    </>
  );
  return (
    <Card className="pallox-dashboard-card">
      {onClick ? (
        <button type="button" onClick={onClick} className="w-full h-full text-left p-5 hover:bg-[var(--pallox-panel-hover)] focus:bg-[var(--pallox-panel-hover)] outline-none">
          {body}
        </button>
      ) : (
        <div className="p-5">{body}</div>
      )}
    </Card>
  );
}

/** A section of the lower grid: its heading with one small button on the right, then its content. */
function DashboardSection({ title, action, onAction, children }: { title: string; action: React.ReactNode; onAction: () => void; children: React.ReactNode }) {
  return (
    <Card className="pallox-dashboard-section p-5">
      <div className="flex items-center justify-between">
        <h2 className="font-semibold">{title}</h2>
        <Button variant="ghost" className="!px-2 !py-1 text-xs" onClick={onAction}>
          {action}
        </Button>
      </div>
      {children}
    </Card>
  );
}

function ActivityIcon({ item }: { item: ActivityItem }) {
  if (item.type === 'deploy') return <Rocket size={16} className={item.status === 'running' ? 'tessaryn-pulse text-[var(--pallox-green)]' : ''} />;
  if (item.type === 'vek') return <Brain size={16} />;
  if (item.type === 'local_server') return <Monitor size={16} />;
  return <Activity size={16} />;
}

function DashPicture({ stored }: { stored: string | null }) {
  const video = safeVideoSrc(stored);
  if (video) return <video src={video} autoPlay muted loop playsInline className="absolute inset-0 w-full h-full object-cover" data-testid="dash-picture" />;
  return <img src={safeImageSrc(stored) ?? DEFAULT_DASH_IMAGE} alt="" className="absolute inset-0 w-full h-full object-cover" data-testid="dash-picture" />;
}

export function Dashboard() {
  const { projects } = useProjects();
  const { connections } = useConnections();
  const navigate = useNavigate();
  const [history, setHistory] = useState<HistoryRecord[]>([]);
  const [historyError, setHistoryError] = useState<string | null>(null);
  const [activity, setActivity] = useState<ActivityItem[] | null>(null);
  const [activityError, setActivityError] = useState('');
  const [picture, setPicture] = useState<string | null>(null);
  const [links, setLinks] = useState<QuickLink[]>([]);
  const [accountsTotal, setAccountsTotal] = useState(0);
  const [saveError, setSaveError] = useState('');
  const [linkDialog, setLinkDialog] = useState<{ open: boolean; editing: QuickLink | null }>({ open: false, editing: null });
  const [linkLabel, setLinkLabel] = useState('');
  const [linkUrl, setLinkUrl] = useState('');
  const fileRef = useRef<HTMLInputElement>(null);
  const servers = useMemo(() => Object.values(connections), [connections]);
  const infraTotal = useMemo(() => projectInfraTotal(projects), [projects]);

  useEffect(() => {
    let alive = true;
    fetchDeployHistory(10, 0, null, true)
      .then((answer) => {
        if (!alive) return;
        setHistory(Array.isArray(answer.history) ? (answer.history as HistoryRecord[]) : []);
        setHistoryError(null);
      })
      .catch((error) => {
        if (!alive) return;
        setHistory([]);
        setHistoryError(errorText(error, 'Deploy history unavailable'));
      });
    return () => {
      alive = false;
    };
  }, []);

  const readProfiles = useCallback(async () => {
    const [image, profiles] = await Promise.all([fetchDashImage(), loadProfiles()]);
    setPicture(image ?? null);
    setLinks(validQuickLinks(profiles.quick_links));
    setAccountsTotal(monthlyAccountCost(profiles.accounts));
  }, []);

  useEffect(() => {
    void readProfiles();
    return onDeployProfilesUpdated(() => void readProfiles());
  }, [readProfiles]);

  const pollActivity = useCallback(async (signal?: AbortSignal) => {
    try {
      const answer = await getActivitySummary();
      if (signal?.aborted) return;
      if (answer.status !== 'ok') {
        setActivityError(typeof answer.error === 'string' && answer.error ? answer.error : 'Activity unavailable');
        return;
      }
      setActivityError('');
      setActivity(Array.isArray(answer.items) ? (answer.items as ActivityItem[]) : []);
    } catch (error) {
      if (!signal?.aborted) setActivityError(errorText(error, 'Activity unavailable'));
    }
  }, []);
  usePolling(pollActivity, ACTIVITY_INTERVAL_MS);

  const store = async (fields: Record<string, unknown>) => {
    const failure = await saveProfileFieldsReporting(fields);
    setSaveError(failure === null ? '' : `Not saved: ${failure}`);
  };

  const pickPicture = async (file: File | undefined) => {
    if (fileRef.current) fileRef.current.value = '';
    if (!file) return;
    const data = await shrinkImageDataUrl(await readFileAsDataUrl(file), 900);
    setPicture(data);
    await store({ dash_image: data });
  };

  const resetPicture = async () => {
    setPicture(null);
    await store({ dash_image: null });
  };

  const openLinkDialog = (link: QuickLink | null) => {
    setLinkLabel(link?.label ?? '');
    setLinkUrl(link?.url ?? '');
    setLinkDialog({ open: true, editing: link });
  };

  const saveLink = async () => {
    const label = linkLabel.trim();
    const url = normalizeLinkUrl(linkUrl);
    const editing = linkDialog.editing;
    const next = editing ? links.map((l) => (l.id === editing.id ? { ...l, label, url } : l)) : [...links, { id: newUuid(), label, url }];
    setLinks(next);
    setLinkDialog({ open: false, editing: null });
    await store({ quick_links: next });
  };

  const deleteLink = async (id: string) => {
    const next = links.filter((l) => l.id !== id);
    setLinks(next);
    await store({ quick_links: next });
  };

  const openItem = (item: ActivityItem) => {
    if (!item.href) return;
    if (item.external === true) openExternal(item.href);
    else {
      const path = safeInternalPath(item.href);
      if (path) navigate(path);
    }
  };

  const activeCount = projects.filter((p) => p.status === 'active').length;
  const items = (activity ?? []).slice(0, 8);
  return (
    <div data-testid="dashboard">
      <div className="mb-8">
        <h1 className="pallox-dashboard-heading">System Overview</h1>
        <p className="mt-2 text-sm text-[var(--pallox-muted)]">Your apps, servers and deployments at a glance.</p>
      </div>
      <ErrorLine text={saveError} className="mb-4 text-sm text-red-500" testId="dashboard-save-error" />
      <div className="pallox-dashboard-summary grid grid-cols-1 sm:grid-cols-2 lg:grid-cols-3 gap-4">
        <SummaryCard label="Active Projects" icon={FolderKanban}>
          <div className="text-3xl font-light" data-testid="active-projects">{activeCount}</div>
        </SummaryCard>
        <Card className="pallox-dashboard-card hidden lg:block lg:row-span-2 relative min-h-48 group">
          <DashPicture stored={picture} />
          <div className="absolute top-2 right-2 flex gap-1 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 transition-opacity">
            {picture && (
              <button type="button" title="Reset to default image" onClick={() => void resetPicture()} className="p-2 rounded-lg bg-black/60 text-white">
                <RotateCcw size={14} />
              </button>
            )}
            <button type="button" title={picture ? 'Change image' : 'Upload your own image'} onClick={() => fileRef.current?.click()} className="p-2 rounded-lg bg-black/60 text-white">
              <ImageIcon size={14} />
            </button>
          </div>
          <input ref={fileRef} type="file" accept="image/*,video/mp4,video/webm,image/gif" className="hidden" onChange={(e) => void pickPicture(e.target.files?.[0])} data-testid="dash-picture-input" />
        </Card>
        <SummaryCard label="Servers" icon={Server} onClick={() => navigate('/servers')}>
          <div className="text-3xl font-light">{servers.length}</div>
          {servers.length === 0 && <div className="mt-1 text-xs text-[var(--pallox-muted)]">Add in Settings</div>}
        </SummaryCard>
        <SummaryCard label="Deploys" icon={Rocket}>
          {historyError !== null ? (
            <div className="text-sm text-red-500" title={historyError} data-testid="deploys-count">
              Backend unavailable
            </div>
          ) : (
            <div className="text-3xl font-light" data-testid="deploys-count">{history.length}</div>
          )}
        </SummaryCard>
        <SummaryCard label="Tooling Overhead" icon={Wallet} onClick={() => navigate('/accounts')}>
          <div className="text-3xl font-light">${accountsTotal.toFixed(2)}</div>
          <div className="mt-1 text-xs text-[var(--pallox-muted)]">/ month · from Accounts</div>
          {infraTotal > 0 && <div className="mt-1 text-xs text-[var(--pallox-muted)]">+ ${infraTotal.toFixed(2)}/mo project infra</div>}
        </SummaryCard>
      </div>

      <div className="pallox-dashboard-sections mt-6 grid grid-cols-1 lg:grid-cols-2 gap-4">
        <DashboardSection title="Activity Monitor" action={<><RefreshCw size={13} /> Refresh</>} onAction={() => void pollActivity()}>
          {activityError && <p className="mt-3 text-xs text-red-500">{activityError}</p>}
          {items.length === 0 ? (
            <p className="mt-4 text-sm text-[var(--pallox-muted)]">No live activity.</p>
          ) : (
            <ul className="mt-3 divide-y divide-[var(--pallox-border)]" data-testid="activity-list">
              {items.map((item, i) => {
                const progress = typeof item.progress === 'number' ? item.progress : null;
                return (
                  <li key={item.id ?? i}>
                    <button type="button" onClick={() => openItem(item)} className="w-full flex items-center gap-3 py-2.5 text-left">
                      <span className="text-[var(--pallox-muted)]">
                        <ActivityIcon item={item} />
                      </span>
                      <span className="flex-1 min-w-0">
                        <span className="block text-sm font-medium truncate">{item.label}</span>
                        <span className="block text-xs text-[var(--pallox-muted)] truncate">{item.detail || item.type}</span>
                        {item.type === 'deploy' && item.status === 'running' && progress !== null && (
                          <span role="progressbar" aria-label={`${item.label ?? ''} deployment progress`} aria-valuenow={barPercent(progress)} aria-valuemin={0} aria-valuemax={100} className="mt-1.5 block h-1 rounded-full bg-black/10 dark:bg-white/10 overflow-hidden">
                            <span className="block h-full bg-[#22c55e]" style={{ width: `${barPercent(progress)}%` }} />
                          </span>
                        )}
                      </span>
                      {progress !== null && <span className="text-xs font-mono text-[var(--pallox-muted)]">{progress}%</span>}
                      <span className="text-xs text-[var(--pallox-muted)] whitespace-nowrap">{clockTime(item.updatedAt)}</span>
                      <span className={`rounded-full px-2 py-0.5 text-[10px] font-semibold ${TONES[activityTone(item.status)]}`}>{String(item.status ?? '').toUpperCase()}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </DashboardSection>

        <DashboardSection title="Your Servers" action={servers.length > 0 ? 'Manage Servers' : 'Add server'} onAction={() => navigate('/servers')}>
          {servers.length === 0 ? (
            <p className="mt-4 text-sm text-[var(--pallox-muted)]">
              No servers configured. Add one in{' '}
              <button type="button" className="text-[var(--pallox-green)] hover:underline" onClick={() => navigate('/settings')}>
                Settings
              </button>
              .
            </p>
          ) : (
            <div className="mt-3 space-y-2">
              {servers.map((c) => {
                const own = projects.filter((p) => p.serverId === c.id);
                return (
                  <button key={c.id} type="button" onClick={() => navigate(`/servers/${c.id ?? ''}`)} className="w-full text-left rounded-lg border border-[var(--pallox-border)] p-3 hover:bg-[var(--pallox-panel-hover)] focus:bg-[var(--pallox-panel-hover)] outline-none">
                    <div className="flex items-center gap-3">
                      <Cloud size={16} className="text-[var(--pallox-muted)]" />
                      <span className="flex-1 min-w-0">
                        <span className="block text-sm font-medium truncate">{c.name}</span>
                        <span className="block text-xs font-mono text-[var(--pallox-muted)] truncate">{c.host}</span>
                      </span>
                      <span className="text-[10px] font-semibold text-[var(--pallox-muted)]">{String(c.provider || 'custom').toUpperCase()}</span>
                    </div>
                    <div className="mt-2 flex flex-wrap gap-x-3 text-xs text-[var(--pallox-muted)]">
                      <span>{projectCountText(own.length)}</span>
                      <span>
                        {c.username}:{c.port ?? 22}
                      </span>
                    </div>
                    {own.length > 0 && (
                      <div className="mt-1 text-xs text-[var(--pallox-muted)] truncate">
                        {own.slice(0, 4).map((p) => p.name).join(', ')}
                        {own.length > 4 && ` +${own.length - 4} more`}
                      </div>
                    )}
                  </button>
                );
              })}
            </div>
          )}
        </DashboardSection>

        <DashboardSection title="Quick Links" action={<><Plus size={13} /> Add link</>} onAction={() => openLinkDialog(null)}>
          {links.length === 0 ? (
            <div className="mt-4 text-sm text-[var(--pallox-muted)]">
              <p>No quick links yet.</p>
              <Button variant="secondary" className="mt-3 text-xs" onClick={() => openLinkDialog(null)}>
                Add your first link
              </Button>
            </div>
          ) : (
            <ul className="mt-3 space-y-1" data-testid="quick-links">
              {sortLinks(links).map((link) => (
                <li key={link.id} className="group flex items-center gap-2 rounded-lg px-2 py-1.5 hover:bg-[var(--pallox-panel-hover)]">
                  <Link2 size={14} className="text-[var(--pallox-muted)]" />
                  <ExternalLink href={link.url} className="flex-1 min-w-0 truncate text-sm hover:underline">
                    {link.label}
                  </ExternalLink>
                  <ExternalIcon size={12} className="text-[var(--pallox-muted)]" />
                  <span className="flex gap-1 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 focus-within:opacity-100">
                    <button type="button" title="Edit" onClick={() => openLinkDialog(link)} className="p-1 text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
                      <Pencil size={12} />
                    </button>
                    <button type="button" title="Delete" onClick={() => void deleteLink(link.id)} className="p-1 text-[var(--pallox-muted)] hover:text-red-500">
                      <Trash2 size={12} />
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          )}
        </DashboardSection>

        {history.length > 0 && (
          <DashboardSection title="Recent Deployments" action="View all" onAction={() => navigate('/deploy')}>
            <ul className="mt-3 divide-y divide-[var(--pallox-border)]" data-testid="recent-deployments">
              {history.slice(0, 8).map((record, i) => {
                const done = record.status === 'completed';
                return (
                  <li key={record.job_id ?? i} className="flex items-center gap-3 py-2.5">
                    {done ? <CheckCircle2 size={16} className="text-[#22c55e]" /> : <XCircle size={16} className="text-red-500" />}
                    <span className="flex-1 min-w-0">
                      <span className="block text-sm font-medium truncate">{record.namespace || record.domain}</span>
                      <span className="block text-xs font-mono text-[var(--pallox-muted)] truncate">{record.host}</span>
                    </span>
                    <span className="text-xs text-[var(--pallox-muted)]" data-testid="deploy-date">{numericDate(record.finished_at)}</span>
                    <span className={`rounded-full px-2 py-0.5 text-[10px] font-semibold ${done ? TONES.green : TONES.red}`}>{done ? 'Completed' : 'Failed'}</span>
                  </li>
                );
              })}
            </ul>
          </DashboardSection>
        )}
      </div>

      <Modal open={linkDialog.open} onClose={() => setLinkDialog({ open: false, editing: null })} title={linkDialog.editing ? 'Edit link' : 'Add quick link'}>
        <div className="space-y-4">
          <TextField label="Label" autoFocus value={linkLabel} placeholder="e.g. Production API" onChange={(e) => setLinkLabel(e.target.value)} />
          <TextField label="URL" value={linkUrl} placeholder="https://..." onChange={(e) => setLinkUrl(e.target.value)} />
          <DialogActions onCancel={() => setLinkDialog({ open: false, editing: null })} variant="ghost">
            <Button disabled={!linkLabel.trim() || !linkUrl.trim()} onClick={() => void saveLink()}>
              {linkDialog.editing ? 'Save' : 'Add'}
            </Button>
          </DialogActions>
        </div>
      </Modal>
    </div>
  );
}

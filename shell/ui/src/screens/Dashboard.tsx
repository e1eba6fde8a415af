// Dashboard: a summary of projects, servers and the two services the product depends on.
import { useNavigate } from 'react-router';
import { Activity, ArrowUpRight, FolderKanban, Rocket, Server } from 'lucide-react';
import { useConnections } from '../state/connections';
import { useConnectivity } from '../state/connectivity';
import { useProjects } from '../state/projects';
import { Card } from '../widgets/Card';

function Stat({ label, value, hint, icon: Icon, onClick }: { label: string; value: string; hint: string; icon: typeof Server; onClick?: () => void }) {
  return (
    <Card className="pallox-dashboard-card p-5" onClick={onClick}>
      <div className="flex items-center justify-between text-[var(--pallox-muted)]">
        <span className="text-xs font-semibold uppercase tracking-wider">{label}</span>
        <Icon size={16} />
      </div>
      <div className="mt-3 text-3xl font-light">{value}</div>
      <div className="mt-1 text-xs text-[var(--pallox-muted)]">{hint}</div>
    </Card>
  );
}

export function Dashboard() {
  const { projects, selectProject } = useProjects();
  const { connections } = useConnections();
  const { backendOnline } = useConnectivity();
  const navigate = useNavigate();
  const serverCount = Object.keys(connections).length;
  const greeting = (() => {
    const h = new Date().getHours();
    return h < 12 ? 'Good morning' : h < 18 ? 'Good afternoon' : 'Good evening';
  })();
  return (
    <div>
      <div className="mb-8 flex items-end justify-between gap-4">
        <div>
          <h1 className="pallox-dashboard-heading">{greeting}</h1>
          <p className="mt-2 text-sm text-[var(--pallox-muted)]">Your apps, servers and deployments at a glance.</p>
        </div>
      </div>
      <div className="pallox-dashboard-summary grid grid-cols-1 sm:grid-cols-2 lg:grid-cols-4 gap-4">
        <Stat label="Projects" value={String(projects.length)} hint="Registered app projects" icon={FolderKanban} onClick={() => navigate('/projects')} />
        <Stat label="Servers" value={String(serverCount)} hint="Saved server connections" icon={Server} onClick={() => navigate('/servers')} />
        <Stat label="Backend" value={backendOnline ? 'Online' : 'Offline'} hint="Tessaryn API health" icon={Activity} />
        <Stat label="Deploys" value="—" hint="Activity appears here soon" icon={Rocket} />
      </div>
      <div className="pallox-dashboard-sections mt-6 grid grid-cols-1 lg:grid-cols-3 gap-4">
        <Card className="pallox-dashboard-section lg:col-span-2 p-5">
          <div className="flex items-center justify-between">
            <h2 className="font-semibold">Projects</h2>
            <button type="button" className="text-xs text-[var(--pallox-green)] hover:underline" onClick={() => navigate('/projects')}>
              View all
            </button>
          </div>
          {projects.length === 0 ? (
            <p className="mt-6 mb-2 text-sm text-[var(--pallox-muted)]">No projects yet. Projects you register appear here.</p>
          ) : (
            <ul className="mt-4 divide-y divide-[var(--pallox-border)]">
              {projects.slice(0, 6).map((p) => (
                <li key={p.id}>
                  <button
                    type="button"
                    className="w-full flex items-center gap-3 py-3 text-left group"
                    onClick={() => {
                      selectProject(p);
                      navigate(`/projects/${p.slug}/overview`);
                    }}
                  >
                    <span className="w-9 h-9 rounded-lg bg-[var(--pallox-green-soft)] text-[var(--pallox-green)] flex items-center justify-center font-semibold text-sm">
                      {(p.name || '?').slice(0, 1).toUpperCase()}
                    </span>
                    <span className="flex-1 min-w-0">
                      <span className="block text-sm font-medium truncate">{p.name}</span>
                      <span className="block text-xs text-[var(--pallox-muted)] truncate">{p.domain || p.slug}</span>
                    </span>
                    <ArrowUpRight size={15} className="text-[var(--pallox-muted)] group-hover:text-[var(--pallox-green)]" />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Card>
        <Card className="pallox-dashboard-section p-0 overflow-hidden">
          <img src="/assets/animation.gif" alt="" className="w-full h-full object-cover min-h-48" />
        </Card>
      </div>
    </div>
  );
}

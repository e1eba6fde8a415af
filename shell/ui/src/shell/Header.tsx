// Header of the application shell: sidebar toggle, breadcrumb, status chips, badge and profile menu.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { ChevronRight, Loader2, PanelLeftClose, PanelLeftOpen, RotateCw, WifiOff } from 'lucide-react';
import { checkBackendReachable, getActiveDeploy, getVekStatus, hideDeployBubble, restartVek, showDeployBubble } from '../api';
import { errorText } from '../api/request';
import { InstanceBadge } from '../auth/InstanceBadge';
import { useConnectivity } from '../state/connectivity';
import { usePreferences } from '../state/preferences';
import { useProjects } from '../state/projects';
import { usePolling } from '../state/usePolling';
import { announceVekState } from '../state/vekState';
import { Button } from '../widgets/Button';
import { BubbleTracker } from './activeDeploy';
import { ProfileMenu } from './ProfileMenu';
import { runVekCheck, type VekChipState } from './vekStatus';

export const VEK_INTERVAL_MS = 5000;
export const ACTIVE_DEPLOY_INTERVAL_MS = 1500;

const VEK_LOOK: Record<VekChipState, { text: string; cls: string; spin?: boolean }> = {
  connected: { text: 'VEK Connected', cls: 'text-cyan-600 dark:text-cyan-300 border-cyan-400/30 bg-cyan-400/10' },
  checking: { text: 'VEK Checking', cls: 'text-amber-600 dark:text-amber-300 border-amber-400/30 bg-amber-400/10', spin: true },
  starting: { text: 'VEK Starting', cls: 'text-amber-600 dark:text-amber-300 border-amber-400/30 bg-amber-400/10', spin: true },
  conflict: { text: 'VEK Conflict', cls: 'text-red-600 dark:text-red-300 border-red-400/30 bg-red-400/10' },
  offline: { text: 'VEK Offline', cls: 'text-red-600 dark:text-red-300 border-red-400/30 bg-red-400/10' },
};

const chipBase = 'relative inline-flex items-center gap-1.5 rounded-full border px-2.5 py-1 text-xs font-medium';
const popoverBase =
  'absolute right-0 top-full mt-2 w-72 z-50 rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-4 text-xs shadow-2xl text-left font-normal';

function VekChip() {
  const navigate = useNavigate();
  const [state, setState] = useState<VekChipState>('checking');
  const [detail, setDetail] = useState('');
  const [restarting, setRestarting] = useState(false);
  const [hover, setHover] = useState(false);
  const running = useRef(false);
  const memory = useRef({ badChecks: 0 });
  const alive = useRef(true);

  const check = useCallback(async (force: boolean) => {
    if (running.current) return;
    running.current = true;
    try {
      if (force) {
        setState('checking');
        setDetail('Checking VEK status...');
      }
      const result = await runVekCheck(force, memory.current, {
        fetchState: async () => {
          const answer = await getVekStatus();
          return { state: answer.state as string | undefined, detail: answer.detail as string | undefined };
        },
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      });
      if (alive.current && result.show) {
        setState(result.show.state);
        setDetail(result.show.detail);
      }
    } finally {
      running.current = false;
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    check(true);
    return () => {
      alive.current = false;
    };
  }, [check]);
  usePolling(() => check(false), VEK_INTERVAL_MS, { immediate: false });
  useEffect(() => announceVekState(state), [state]);

  const restart = async () => {
    setRestarting(true);
    setState('starting');
    setDetail('Starting VEK...');
    try {
      const answer = await restartVek();
      setState(((answer.state as VekChipState) || 'offline') as VekChipState);
      setDetail(typeof answer.detail === 'string' ? answer.detail : '');
    } catch (error) {
      setState('offline');
      setDetail(errorText(error, 'VEK restart failed'));
    } finally {
      setRestarting(false);
    }
  };

  const look = VEK_LOOK[state];
  const showDetail = detail && detail !== 'VEK local node is healthy';
  return (
    <div className="flex items-center gap-1">
      <div className="relative" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)} onFocus={() => setHover(true)} onBlur={() => setHover(false)}>
        <button type="button" className={`${chipBase} ${look.cls}`} onClick={() => navigate('/instructions/vek')} data-testid="vek-chip">
          {look.spin ? <Loader2 size={12} className="animate-spin" /> : <span className="w-1.5 h-1.5 rounded-full bg-current" />}
          {look.text}
        </button>
        {hover && (
          <div className={popoverBase} role="tooltip">
            <p className="font-semibold text-[var(--pallox-text)]">VEK is Tessaryn's local intelligence layer.</p>
            <p className="mt-1.5 text-[var(--pallox-muted)]">It runs locally and powers VEK-backed knowledge, chunks, agent roles, and intelligence features.</p>
            {showDetail && <p className={`mt-2 ${detail.includes('older version') ? 'text-amber-500' : 'text-zinc-500'}`}>{detail}</p>}
            <button type="button" onClick={() => navigate('/instructions/vek')} className="mt-3 text-[var(--pallox-green)] font-semibold hover:underline">
              Open VEK Guide →
            </button>
          </div>
        )}
      </div>
      {(state === 'offline' || state === 'conflict') && (
        <button
          type="button"
          onClick={restart}
          disabled={restarting}
          title={state === 'conflict' ? 'VEK port conflict' : 'Start or restart VEK'}
          aria-label="Start or restart VEK"
          className="p-1.5 rounded-full text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] disabled:opacity-50"
        >
          <RotateCw size={13} className={restarting ? 'animate-spin' : ''} />
        </button>
      )}
    </div>
  );
}

function BackendChip({ onToggleOffline }: { onToggleOffline: () => void }) {
  const { backendOnline } = useConnectivity();
  const [hover, setHover] = useState(false);
  return (
    <div className="relative" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)} onFocus={() => setHover(true)} onBlur={() => setHover(false)}>
      <button
        type="button"
        aria-label={backendOnline ? 'Tessaryn backend connected' : 'Tessaryn backend offline'}
        onClick={() => !backendOnline && onToggleOffline()}
        data-testid="backend-chip"
        className={`${chipBase} ${
          backendOnline
            ? 'text-[#16a34a] dark:text-[#57d68d] border-[#22c55e]/30 bg-[#22c55e]/10'
            : 'text-zinc-500 dark:text-zinc-400 border-zinc-400/30 bg-zinc-400/10'
        }`}
      >
        <span className={`w-1.5 h-1.5 rounded-full ${backendOnline ? 'bg-[#22c55e] shadow-[0_0_6px_#22c55e]' : 'bg-zinc-500'}`} />
        {backendOnline ? 'Connected' : 'Offline'}
      </button>
      {hover && (
        <div className={popoverBase} role="tooltip">
          <p className="font-semibold text-[var(--pallox-text)]">Tessaryn backend connection</p>
          <p className="mt-1.5 text-[var(--pallox-muted)]">
            {backendOnline
              ? 'The Tessaryn API is responding. Deployments, projects, terminal, and other backend features are available.'
              : 'The Tessaryn API is not responding. Backend-dependent features may be unavailable.'}
          </p>
        </div>
      )}
    </div>
  );
}

function OfflinePanel({ onClose }: { onClose: () => void }) {
  const { setBackendOnline } = useConnectivity();
  const navigate = useNavigate();
  const [retrying, setRetrying] = useState(false);
  const retry = async () => {
    setRetrying(true);
    const reachable = await checkBackendReachable();
    setBackendOnline(reachable);
    setRetrying(false);
    if (reachable) onClose();
  };
  return (
    <div className="absolute right-0 top-full mt-2 w-96 z-50 rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-5 shadow-2xl text-sm" data-testid="offline-panel">
      <div className="flex items-center gap-2 font-semibold text-red-500 dark:text-red-400">
        <WifiOff size={16} /> Backend Offline
      </div>
      <p className="mt-2 text-[var(--pallox-muted)]">The Tessaryn backend is not responding. Deploy, Terminal, and other features need it to run.</p>
      <ul className="mt-3 list-disc pl-5 space-y-0.5 text-[var(--pallox-muted)]">
        <li>Backend server not running</li>
        <li>Wrong URL in Settings</li>
        <li>Backend crashed or restarted</li>
      </ul>
      <p className="mt-3 text-[var(--pallox-muted)]">
        <strong className="text-[var(--pallox-text)]">Fix:</strong> in a development source tree, start the frontend with{' '}
        <code className="font-mono">npm run dev</code> (in <code className="font-mono">shell/ui</code>) and the backend on port 8000 with{' '}
        <code className="font-mono">make run</code>, then verify the backend URL in Settings (default: "http://localhost:8000").
      </p>
      <div className="mt-4 flex gap-2">
        <Button onClick={retry} loading={retrying}>
          Retry
        </Button>
        <Button
          variant="secondary"
          onClick={() => {
            onClose();
            navigate('/settings');
          }}
        >
          Settings
        </Button>
      </div>
    </div>
  );
}

function useActiveDeployBubble() {
  const tracker = useRef<BubbleTracker | null>(null);
  usePolling(async (signal) => {
    tracker.current ??= new BubbleTracker({ show: showDeployBubble, hide: hideDeployBubble });
    try {
      const answer = await getActiveDeploy();
      if (!signal.aborted) await tracker.current.update(answer.active === true);
    } catch {
      /* the next pass tries again */
    }
  }, ACTIVE_DEPLOY_INTERVAL_MS);
}

export function Header() {
  const { sidebarOpen, setSidebarOpen } = usePreferences();
  const { activeProject, selectProject } = useProjects();
  const { backendOnline } = useConnectivity();
  const navigate = useNavigate();
  const [offlineOpen, setOfflineOpen] = useState(false);
  const rightRef = useRef<HTMLDivElement>(null);
  useActiveDeployBubble();

  useEffect(() => {
    if (!offlineOpen) return;
    const onDown = (event: MouseEvent) => {
      if (rightRef.current && !rightRef.current.contains(event.target as Node)) setOfflineOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [offlineOpen]);

  return (
    <header className="sticky top-0 z-40 h-16 shrink-0 flex items-center gap-3 px-4 md:px-6 border-b border-[var(--pallox-border)] bg-white/70 dark:bg-[#0f1011]/70 backdrop-blur-xl">
      <button
        type="button"
        onClick={() => setSidebarOpen(!sidebarOpen)}
        aria-label={sidebarOpen ? 'Collapse sidebar' : 'Open sidebar'}
        className="p-2 rounded-lg text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.05]"
      >
        {sidebarOpen ? <PanelLeftClose size={18} /> : <PanelLeftOpen size={18} />}
      </button>
      <nav className="flex items-center gap-2 min-w-0 text-sm" aria-label="Breadcrumb">
        {activeProject ? (
          <>
            <button
              type="button"
              className="text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]"
              onClick={() => {
                selectProject(null);
                navigate('/projects');
              }}
            >
              Projects
            </button>
            <ChevronRight size={14} className="text-[var(--pallox-muted)]" />
            <span className="font-medium truncate">{activeProject.name}</span>
          </>
        ) : (
          <span className="font-semibold tracking-tight">Tessaryn</span>
        )}
      </nav>
      <div ref={rightRef} className="ml-auto relative flex items-center gap-2">
        <VekChip />
        <BackendChip onToggleOffline={() => setOfflineOpen((v) => !v)} />
        {offlineOpen && !backendOnline && <OfflinePanel onClose={() => setOfflineOpen(false)} />}
        <InstanceBadge />
        <ProfileMenu />
      </div>
    </header>
  );
}

// Start-up check screen: waits for the backend and the VEK node, then hands over to the page.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AlertTriangle, CheckCircle2, Circle, Loader2 } from 'lucide-react';
import { checkBackendReachable, getVekStatus } from '../api';
import { usePolling } from '../state/usePolling';
import { progressTarget, rowText, runStartupChecks, STARTUP_TIMING, type RowStatus } from './checks';

function RowIcon({ status, optional }: { status: RowStatus; optional: boolean }) {
  if (status === 'online') return <CheckCircle2 size={16} className="text-[#57d68d]" />;
  if (status === 'checking') return <Loader2 size={16} className="text-[#57d68d] animate-spin" />;
  if (status === 'offline') return <AlertTriangle size={16} className={optional ? 'text-amber-400' : 'text-red-400'} />;
  return <Circle size={16} className="text-zinc-500" />;
}

const ROWS = [
  { key: 'backend', label: 'Tessaryn Backend', optional: false },
  { key: 'vek', label: 'VEK: Local Intelligence Layer', optional: true },
] as const;

export function StartupCheckScreen({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<Record<'backend' | 'vek', RowStatus>>({ backend: 'pending', vek: 'pending' });
  const [bar, setBar] = useState<number>(STARTUP_TIMING.barStart);
  const [transitionMs, setTransitionMs] = useState<number>(STARTUP_TIMING.tickMs);
  const [done, setDone] = useState(false);
  const [checking, setChecking] = useState(true);
  const t0 = useRef(0);
  useEffect(() => {
    let alive = true;
    t0.current = Date.now();
    const timers: ReturnType<typeof setTimeout>[] = [];
    const sleep = (ms: number) =>
      new Promise<void>((resolve) => {
        timers.push(setTimeout(resolve, ms));
      });
    runStartupChecks(
      {
        checkBackend: checkBackendReachable,
        vekState: async () => (await getVekStatus()).state as string | undefined,
        now: () => Date.now(),
        sleep,
        onBackend: (s) => setStatus((prev) => ({ ...prev, backend: s })),
        onVek: (s) => setStatus((prev) => ({ ...prev, vek: s })),
        alive: () => alive,
      },
      t0.current,
    ).then(() => {
      if (!alive) return;
      setChecking(false);
      setTransitionMs(STARTUP_TIMING.finalTransitionMs);
      setBar(100);
      timers.push(
        setTimeout(() => {
          if (alive) setDone(true);
        }, STARTUP_TIMING.finalTransitionMs + STARTUP_TIMING.finalHoldMs),
      );
    });
    return () => {
      alive = false;
      timers.forEach(clearTimeout);
    };
  }, []);

  // The bar creeps forward while the checks run.
  usePolling(
    () => {
      const target = progressTarget(Date.now() - t0.current);
      setBar((current) => (target > current ? target : current));
    },
    STARTUP_TIMING.tickMs,
    { enabled: checking, immediate: false },
  );

  if (done) return <>{children}</>;
  return (
    <div
      className="min-h-screen flex items-center justify-center px-6 bg-[var(--pallox-bg)] bg-cover bg-center"
      style={{ backgroundImage: 'url(/assets/bg.jpg)' }}
      data-testid="startup-screen"
    >
      <div className="w-full max-w-sm flex flex-col items-center">
        <img src="/app-icon.png" alt="Tessaryn" className="w-20 h-20 rounded-3xl shadow-2xl shadow-black/40 tessaryn-pulse" />
        <h1 className="mt-5 text-3xl font-light tracking-tight text-white">Tessaryn</h1>
        <p className="mt-1 text-sm text-zinc-300">Starting up…</p>
        <div className="mt-8 w-full rounded-2xl border border-white/10 bg-[#121314]/80 backdrop-blur-xl p-5 shadow-2xl shadow-black/40">
          <div className="h-1.5 w-full rounded-full bg-white/10 overflow-hidden">
            <div
              className="h-full rounded-full bg-[#57d68d]"
              data-testid="startup-bar"
              style={{ width: `${bar}%`, transition: `width ${transitionMs}ms linear` }}
            />
          </div>
          <ul className="mt-5 space-y-3">
            {ROWS.map((row) => (
              <li key={row.key} className="flex items-center gap-3 text-sm" data-testid={`startup-row-${row.key}`}>
                <RowIcon status={status[row.key]} optional={row.optional} />
                <span className="flex-1 text-zinc-200">{row.label}</span>
                <span className="text-xs text-zinc-400">{rowText(status[row.key], row.optional)}</span>
              </li>
            ))}
          </ul>
        </div>
      </div>
    </div>
  );
}

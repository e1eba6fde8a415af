// Start-up checks: the backend and the VEK node, with the screen's timing rules.

export type RowStatus = 'pending' | 'checking' | 'online' | 'offline';

export const STARTUP_TIMING = {
  minimumMs: 2800,
  barStart: 4,
  barCap: 92,
  tickMs: 60,
  backendLimitMs: 20000,
  backendPauseMs: 400,
  vekLimitMs: 6000,
  vekPauseMs: 500,
  finalTransitionMs: 600,
  finalHoldMs: 500,
} as const;

/** Bar percentage while checking, `elapsed` ms after the start. */
export function progressTarget(elapsed: number): number {
  const t = STARTUP_TIMING;
  return Math.min(t.barCap, t.barStart + (elapsed / t.minimumMs) * (t.barCap - t.barStart));
}

export function rowText(status: RowStatus, optional: boolean): string {
  switch (status) {
    case 'online':
      return 'Ready';
    case 'checking':
      return 'Starting…';
    case 'offline':
      return optional ? 'Not running (optional)' : 'Unreachable';
    default:
      return 'Waiting…';
  }
}

export interface StartupDeps {
  checkBackend: () => Promise<boolean>;
  vekState: () => Promise<string | undefined>;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  onBackend: (status: RowStatus) => void;
  onVek: (status: RowStatus) => void;
  alive: () => boolean;
}

export async function backendPhase(d: StartupDeps): Promise<boolean> {
  d.onBackend('checking');
  const start = d.now();
  let reachable = false;
  while (d.alive()) {
    try {
      reachable = await d.checkBackend();
    } catch {
      reachable = false;
    }
    if (reachable || d.now() - start >= STARTUP_TIMING.backendLimitMs) break;
    await d.sleep(STARTUP_TIMING.backendPauseMs);
    if (d.now() - start >= STARTUP_TIMING.backendLimitMs) break;
  }
  if (d.alive()) d.onBackend(reachable ? 'online' : 'offline');
  return reachable;
}

export async function vekPhase(d: StartupDeps): Promise<boolean> {
  d.onVek('checking');
  const start = d.now();
  let online = false;
  while (d.alive()) {
    let state: string | undefined;
    try {
      state = await d.vekState();
    } catch {
      break;
    }
    if (state === 'connected') {
      online = true;
      break;
    }
    if (state === 'offline' || state === 'conflict') break;
    if (d.now() - start >= STARTUP_TIMING.vekLimitMs) break;
    await d.sleep(STARTUP_TIMING.vekPauseMs);
    if (d.now() - start >= STARTUP_TIMING.vekLimitMs) break;
  }
  if (d.alive()) d.onVek(online ? 'online' : 'offline');
  return online;
}

/** Runs both phases and waits out the minimum time; resolves when the final animation may start. */
export async function runStartupChecks(d: StartupDeps, t0: number): Promise<void> {
  await backendPhase(d);
  if (!d.alive()) return;
  await vekPhase(d);
  if (!d.alive()) return;
  const elapsed = d.now() - t0;
  if (elapsed < STARTUP_TIMING.minimumMs) await d.sleep(STARTUP_TIMING.minimumMs - elapsed);
}

// Whether the backend answers: a reachability probe every 15 s, where one failure alone never
// shows the backend as offline. A poll whose probe fails probes once more a moment later, so that a
// backend that has gone shows Offline within that poll rather than one whole interval later.
import { createContext, useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { useRequired } from './useRequired';
import { checkBackendReachable } from '../api';
import { nextReachability, type ReachabilityState } from './reachability';
import { usePolling } from './usePolling';

export const REACHABILITY_INTERVAL_MS = 15000;
/** Pause before the probe that confirms a failed one, within the same poll. */
export const REACHABILITY_CONFIRM_MS = 1000;

export interface Connectivity {
  /** The backend answered the last probe (or one of the last two). */
  backendOnline: boolean;
  /** The probes have found the backend gone (not merely: not asked yet). */
  backendUnreachable?: boolean;
  /**
   * How many times the backend has answered again after the probes had found it gone. The page reads
   * its data again at each: the projects and connections (AppStateProvider) and the screen shown
   * (AppShell mounts it afresh), so nothing stays as it was read, or failed to be read, while offline.
   */
  reconnects: number;
  /** Sets the state at once, for example after a probe the user asked for. */
  setBackendOnline: (online: boolean) => void;
}

const ConnectivityContext = createContext<Connectivity | null>(null);

export function useConnectivity(): Connectivity {
  return useRequired(ConnectivityContext, 'useConnectivity must be used within a ConnectivityProvider');
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until the backend answers: up to 20 probes, 500 ms apart; gives up early when aborted. */
export async function waitForBackend(signal: AbortSignal): Promise<void> {
  for (let pass = 0; pass < 20 && !signal.aborted; pass += 1) {
    if (await checkBackendReachable()) return;
    await wait(500);
  }
}

export function ConnectivityProvider({ children }: { children: ReactNode }) {
  const [backendOnline, setOnline] = useState(false);
  const [backendUnreachable, setUnreachable] = useState(false);
  const [reconnects, setReconnects] = useState(0);
  const wasGone = useRef(false);
  const setBackendOnline = useCallback((online: boolean) => {
    setOnline(online);
    setUnreachable(!online);
    if (!online) wasGone.current = true;
    else if (wasGone.current) {
      wasGone.current = false;
      setReconnects((n) => n + 1);
    }
  }, []);
  const probes = useRef<ReachabilityState>({ online: false, failures: 0 });

  usePolling(async (signal) => {
    const probe = async () => {
      try {
        return await checkBackendReachable();
      } catch {
        return false;
      }
    };
    let reachable = await probe();
    if (signal.aborted) return;
    probes.current = nextReachability(probes.current, reachable);
    if (!reachable && probes.current.failures < 2) {
      await wait(REACHABILITY_CONFIRM_MS);
      if (signal.aborted) return;
      reachable = await probe();
      if (signal.aborted) return;
      probes.current = nextReachability(probes.current, reachable);
    }
    if (reachable) setBackendOnline(true);
    else if (probes.current.failures >= 2) setBackendOnline(false);
  }, REACHABILITY_INTERVAL_MS);

  const value = useMemo<Connectivity>(
    () => ({ backendOnline, backendUnreachable, reconnects, setBackendOnline }),
    [backendOnline, backendUnreachable, reconnects, setBackendOnline],
  );
  return <ConnectivityContext.Provider value={value}>{children}</ConnectivityContext.Provider>;
}

// Counting of failed reachability probes: one failure never shows the backend as offline.

export interface ReachabilityState {
  online: boolean;
  failures: number;
}

export function nextReachability(state: ReachabilityState, reachable: boolean): ReachabilityState {
  if (reachable) return { online: true, failures: 0 };
  const failures = state.failures + 1;
  return { online: failures >= 2 ? false : state.online, failures };
}

// The header's VEK status check: forced runs retry, background runs need two bad answers in a row.

export type VekChipState = 'checking' | 'connected' | 'starting' | 'offline' | 'conflict';

export interface VekCheckDeps {
  fetchState: () => Promise<{ state?: string; detail?: string }>;
  sleep: (ms: number) => Promise<void>;
}

export interface VekCheckMemory {
  badChecks: number;
}

export interface VekCheckResult {
  /** The chip's new state and detail, or null to leave it unchanged. */
  show: { state: VekChipState; detail: string } | null;
}

function asChipState(state: string | undefined): VekChipState {
  return state === 'connected' || state === 'starting' || state === 'conflict' || state === 'checking' ? state : 'offline';
}

export async function runVekCheck(force: boolean, memory: VekCheckMemory, deps: VekCheckDeps): Promise<VekCheckResult> {
  const attempts = force ? 3 : 1;
  for (let i = 0; i < attempts; i += 1) {
    const last = i === attempts - 1;
    let answer: { state?: string; detail?: string };
    try {
      answer = await deps.fetchState();
    } catch (error) {
      if (force && !last) {
        await deps.sleep(750);
        continue;
      }
      memory.badChecks += 1;
      if (force || memory.badChecks >= 2) {
        const message = error instanceof Error && error.message ? error.message : 'VEK status unavailable';
        return { show: { state: 'offline', detail: message } };
      }
      return { show: null };
    }
    const state = answer.state ? asChipState(answer.state) : 'offline';
    if (state === 'offline') {
      if (force && !last) {
        await deps.sleep(750);
        continue;
      }
      if (!force) {
        memory.badChecks += 1;
        if (memory.badChecks < 2) return { show: null };
      }
    } else {
      memory.badChecks = 0;
    }
    return { show: { state, detail: typeof answer.detail === 'string' ? answer.detail : '' } };
  }
  return { show: null };
}

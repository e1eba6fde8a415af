// Reachability probe: does some candidate backend answer /health?
import { defaultBackendBase, getBackendBase, isDesktopShellOrigin, isHttpUrl, normalizeBaseUrl, pageOrigin } from './address';
import { readBackendOverride, writeBackendOverride } from './storage';

export const PROBE_PASS_TIMEOUT_MS = 6000;

/**
 * Candidates in probe order: the base, the page origin, the default backend; invalid and repeated
 * ones dropped. The desktop shell's own origin is never a candidate: it answers every path with the
 * page, which would pass for a healthy backend.
 */
export function probeCandidates(base: string, origin: string, fallback: string): string[] {
  const out: string[] = [];
  const pageCandidate = isDesktopShellOrigin(origin) ? '' : origin;
  for (const candidate of [base, pageCandidate, fallback].map((c) => normalizeBaseUrl(c))) {
    if (!isHttpUrl(candidate) || out.includes(candidate)) continue;
    out.push(candidate);
  }
  return out;
}

/** Resolves to true when a candidate answers /health with success; never fails. */
export async function checkBackendReachable(): Promise<boolean> {
  try {
    const base = getBackendBase();
    const fallback = normalizeBaseUrl(defaultBackendBase());
    const candidates = probeCandidates(base, pageOrigin(), fallback);
    let signal: AbortSignal | undefined;
    try {
      signal = typeof AbortSignal !== 'undefined' && 'timeout' in AbortSignal ? AbortSignal.timeout(PROBE_PASS_TIMEOUT_MS) : undefined;
    } catch {
      signal = undefined;
    }
    for (const candidate of candidates) {
      try {
        const response = await fetch(`${candidate}/health`, signal ? { signal } : {});
        if (!response.ok) continue;
        if (candidate === fallback) {
          const override = readBackendOverride();
          if (override && override !== fallback) writeBackendOverride(fallback);
        }
        return true;
      } catch {
        /* try the next candidate */
      }
    }
    return false;
  } catch {
    return false;
  }
}

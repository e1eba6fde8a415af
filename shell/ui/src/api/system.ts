// System routes (/, /health, /api/system/*): the reachability probe, version, release notes, update
// check, health summary, the database tools, and the self-update of a server.
import { apiUrl, defaultBackendBase, getBackendBase, isDesktopShellOrigin, isHttpUrl, normalizeBaseUrl, pageOrigin } from './address';
import { portNumber } from '../projects/rules';
import { route, type ApiPath } from './openapi';
import { rawFetch, readJsonBody, type Answer } from './request';
import type { UpdateCheckAnswer } from './shellBridge';
import { readBackendOverride } from './storage';

const HEALTH = '/health' satisfies ApiPath;

// Reachability probe: does some candidate backend answer /health?

export const PROBE_PASS_TIMEOUT_MS = 6000;

/**
 * Candidates in probe order: the base, the page origin, the default backend; invalid and repeated
 * ones dropped. The desktop shell's own origin is never a candidate: it answers every path with the
 * page, which would pass for a healthy backend. Inside the desktop window with a port injected by the
 * shell, that backend is the only candidate: any other address that answers is some other backend
 * (one on the default port, say), and its answer must not show the window's own dead backend online.
 * Likewise a backend address the user chose (`chosen`) is the only one asked.
 */
export function probeCandidates(base: string, origin: string, fallback: string, shellPort?: unknown, chosen = false): string[] {
  const desktop = isDesktopShellOrigin(origin);
  const only = chosen || (desktop && portNumber(shellPort) !== null);
  const candidates = only ? [base] : [base, desktop ? '' : origin, fallback];
  const out: string[] = [];
  for (const candidate of candidates.map((c) => normalizeBaseUrl(c))) {
    if (!isHttpUrl(candidate) || out.includes(candidate)) continue;
    out.push(candidate);
  }
  return out;
}

/**
 * True for a /health answer of a backend: a success with a JSON body. A page server (the UI's
 * development server, a static host) answers every path with the page, which is no backend.
 */
export async function isBackendHealthAnswer(response: Response): Promise<boolean> {
  if (!response.ok || !(response.headers.get('content-type') ?? '').toLowerCase().includes('application/json')) return false;
  try {
    const body: unknown = await response.json();
    return typeof body === 'object' && body !== null && !Array.isArray(body);
  } catch {
    return false;
  }
}

/** Resolves to true when a candidate answers /health as a backend; never fails. */
export async function checkBackendReachable(): Promise<boolean> {
  try {
    const base = getBackendBase();
    const fallback = normalizeBaseUrl(defaultBackendBase());
    const override = readBackendOverride();
    const chosen = !isDesktopShellOrigin(pageOrigin()) && Boolean(override) && base === normalizeBaseUrl(override ?? '');
    const candidates = probeCandidates(base, pageOrigin(), fallback, window.__TESSARYN_BACKEND_PORT__, chosen);
    let signal: AbortSignal | undefined;
    try {
      signal = typeof AbortSignal !== 'undefined' && 'timeout' in AbortSignal ? AbortSignal.timeout(PROBE_PASS_TIMEOUT_MS) : undefined;
    } catch {
      signal = undefined;
    }
    for (const candidate of candidates) {
      try {
        const response = await fetch(`${candidate}${HEALTH}`, signal ? { signal } : {});
        if (await isBackendHealthAnswer(response)) return true;
      } catch {
        /* try the next candidate */
      }
    }
    return false;
  } catch {
    return false;
  }
}

// Status readers that never fail: version, release notes, update check, health summary.

async function rawJson(url: string, timeoutMs: number, options: { bearer?: boolean; defaultCookies?: boolean } = {}) {
  const response = await rawFetch(url, {
    json: true,
    timeoutMs,
    bearer: options.bearer,
    credentials: options.defaultCookies ? 'default' : 'rule',
  });
  return { response, body: (await readJsonBody(response)) as Record<string, unknown> | null };
}

export interface BackendVersion {
  version: string;
  build_id?: unknown;
  timestamp?: string;
  source: 'local' | 'server';
  device?: string;
}

export async function fetchBackendVersion(): Promise<BackendVersion | undefined> {
  try {
    const { response, body } = await rawJson(route('/api/system/version').url(), 5000, { bearer: false });
    if (!response.ok || !body) return undefined;
    if (typeof body.version !== 'string' || (body.source !== 'local' && body.source !== 'server')) return undefined;
    const out: BackendVersion = { version: body.version, source: body.source };
    if (body.build_id !== undefined && body.build_id !== null) out.build_id = body.build_id;
    if (typeof body.timestamp === 'string') out.timestamp = body.timestamp;
    if (typeof body.device === 'string') out.device = body.device;
    return out;
  } catch {
    return undefined;
  }
}

export async function fetchSystemReleaseNotes(): Promise<{ version: string; content: string } | undefined> {
  try {
    const { response, body } = await rawJson(route('/api/system/release-notes').url(), 5000);
    if (!response.ok || !body) return undefined;
    if (typeof body.version !== 'string' || typeof body.content !== 'string') return undefined;
    return { version: body.version, content: body.content };
  } catch {
    return undefined;
  }
}

export async function checkForUpdate(): Promise<UpdateCheckAnswer | undefined> {
  try {
    const { response, body } = await rawJson(apiUrl('/api/system/update/check'), 10000);
    if (!response.ok || !body) return undefined;
    if (typeof body.configured !== 'boolean' || typeof body.available !== 'boolean') return undefined;
    return body as UpdateCheckAnswer;
  } catch {
    return undefined;
  }
}

export interface HealthSummary {
  status?: string;
  version?: string;
  build_id?: unknown;
}

export async function fetchHealthSummary(): Promise<HealthSummary | undefined> {
  try {
    const response = await rawFetch(route('/health').url(), { timeoutMs: 4000, bearer: false, credentials: 'default' });
    const type = response.headers.get('content-type') || '';
    if (!response.ok || !type.toLowerCase().includes('application/json')) return undefined;
    const body = (await readJsonBody(response)) as Record<string, unknown> | null;
    if (!body) return undefined;
    const out: HealthSummary = {};
    if (typeof body.status === 'string') out.status = body.status;
    if (typeof body.version === 'string') out.version = body.version;
    if (body.build_id !== undefined && body.build_id !== null) out.build_id = body.build_id;
    return out;
  } catch {
    return undefined;
  }
}

// The database tools.

export interface DatabaseStatus extends Answer {
  status?: string;
  type?: string;
  migration_mode?: string;
  migration_status?: { status?: string };
  sqlite?: {
    size_bytes?: number;
    pool?: { mode?: string; class?: string };
    pragmas?: Record<string, unknown>;
    table_counts?: Record<string, number>;
  };
}

export interface IntegrityAnswer extends Answer {
  status?: string;
  message?: string;
  integrity_check?: string[];
  foreign_key_check?: unknown[];
}

export interface BackupAnswer extends Answer {
  status?: string;
  path?: string;
  size_bytes?: number;
  message?: string;
}

export const getDatabaseStatus = () => route('/api/system/database').get<DatabaseStatus>({ timeoutMs: 10000 });
export const runDatabaseIntegrityCheck = () => route('/api/system/database/integrity').post<IntegrityAnswer>();
export const backupDatabase = () => route('/api/system/database/backup').post<BackupAnswer>();

// Self-update of a server from its master, and the update rollbacks.

export interface UpdateAnswer extends Answer {
  status?: 'success' | 'warning' | string;
  message?: string;
}

export interface RollbackEntry {
  filename: string;
  size: number;
  date: string;
}

/** The backend downloads, unpacks and sets up the new code before it answers: up to ten minutes. */
export const selfUpdateFromMaster = (masterServerUrl: string, masterPairingToken: string, timeoutMs = 600000) =>
  route('/api/system/update/self').post<UpdateAnswer>({ body: { master_server_url: masterServerUrl, master_pairing_token: masterPairingToken }, timeoutMs });
export const listUpdateRollbacks = () => route('/api/system/update/rollbacks').get<{ rollbacks?: RollbackEntry[] }>({ timeoutMs: 10000 });
export const rollbackUpdate = (filename: string) => route('/api/system/update/rollback').post<UpdateAnswer>({ body: { filename }, timeoutMs: 60000 });

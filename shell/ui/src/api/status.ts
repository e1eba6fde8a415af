// Status readers that never fail: version, release notes, update check, health summary.
import { apiUrl } from './address';
import { rawFetch, readJsonBody } from './request';
import type { UpdateCheckAnswer } from './shellBridge';

async function rawJson(path: string, timeoutMs: number, options: { bearer?: boolean; defaultCookies?: boolean } = {}) {
  const response = await rawFetch(apiUrl(path), {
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
    const { response, body } = await rawJson('/api/system/version', 5000, { bearer: false });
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
    const { response, body } = await rawJson('/api/system/release-notes', 5000);
    if (!response.ok || !body) return undefined;
    if (typeof body.version !== 'string' || typeof body.content !== 'string') return undefined;
    return { version: body.version, content: body.content };
  } catch {
    return undefined;
  }
}

export async function checkForUpdate(): Promise<UpdateCheckAnswer | undefined> {
  try {
    const { response, body } = await rawJson('/api/system/update/check', 10000);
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
    const response = await rawFetch(apiUrl('/health'), { timeoutMs: 4000, bearer: false, credentials: 'default' });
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

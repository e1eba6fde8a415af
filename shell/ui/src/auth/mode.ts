// Pure rules of the instance state: reading the mode answer and the sign-in answer.
import type { AppModeAnswer, InstanceMode, UserRecord } from '../api';
import { errorValueText } from '../api';

export interface ModeState {
  appMode: InstanceMode;
  canRevertToLocal: boolean;
  authRequired: boolean;
  selfHost: boolean;
}

export function interpretModeAnswer(answer: AppModeAnswer | null): ModeState {
  if (!answer) return { appMode: 'local', canRevertToLocal: false, authRequired: false, selfHost: false };
  const selfHost = answer.mode === 'self-host';
  const appMode: InstanceMode = selfHost ? 'self-host' : 'local';
  return {
    appMode,
    canRevertToLocal: answer.can_revert_to_local === true,
    authRequired: typeof answer.auth_required === 'boolean' ? answer.auth_required : selfHost,
    selfHost,
  };
}

export type LoginResult = { ok: true; user: UserRecord; token?: string } | { ok: false; error: string };

function present(v: unknown): boolean {
  return v !== undefined && v !== null && v !== '';
}

/** Outcome of a sign-in answer. */
export function loginAnswerOutcome(answer: Record<string, unknown> | null | undefined): LoginResult {
  if (answer && answer.success === true && answer.user && typeof answer.user === 'object') {
    const token = typeof answer.access_token === 'string' && answer.access_token ? answer.access_token : undefined;
    return { ok: true, user: answer.user as UserRecord, token };
  }
  const a = answer ?? {};
  const error = present(a.detail) ? a.detail : present(a.message) ? a.message : 'Login failed';
  return { ok: false, error: errorValueText(error) };
}

/** Outcome of a sign-in request that failed. */
export function loginErrorOutcome(error: unknown): LoginResult {
  const e = error as { message?: unknown; detail?: unknown } | null;
  if (e && typeof e.message === 'string' && e.message) return { ok: false, error: e.message };
  if (e && present(e.detail)) return { ok: false, error: errorValueText(e.detail) };
  return { ok: false, error: 'Login failed' };
}

const PROVIDER_NAMES: Record<string, string> = {
  hetzner: 'Hetzner',
  gcp: 'GCP',
  aws: 'AWS',
  digitalocean: 'DigitalOcean',
  custom: '',
};

export function providerLabel(provider: string | undefined | null): string {
  if (!provider) return '';
  return provider in PROVIDER_NAMES ? PROVIDER_NAMES[provider] : provider;
}

export interface BadgeConnection {
  host?: string;
  provider?: string;
}

export function providerSuffix(hostname: string, connections: Record<string, BadgeConnection> | BadgeConnection[]): string {
  const list = Array.isArray(connections) ? connections : Object.values(connections || {});
  const match = list.find((c) => c && c.host === hostname);
  const name = providerLabel(match?.provider);
  return name ? ` (${name})` : '';
}

export interface ServerBadgeText {
  title: string;
  host: string;
  hostWithPort: string | null;
  tooltip: string;
}

export function serverBadgeText(
  loc: { hostname: string; port: string; protocol: string },
  version: string,
  connections: Record<string, BadgeConnection> | BadgeConnection[],
): ServerBadgeText {
  const suffix = providerSuffix(loc.hostname, connections);
  const defaultPort = loc.protocol === 'https:' ? '443' : loc.protocol === 'http:' ? '80' : '';
  const hostWithPort = loc.port && loc.port !== defaultPort ? `${loc.hostname}:${loc.port}` : null;
  const host = loc.hostname || '—';
  let tooltip = `Server${suffix} · ${host}`;
  if (hostWithPort) tooltip += ` (${hostWithPort})`;
  return { title: `Server${suffix} · v${version}`, host, hostWithPort, tooltip };
}

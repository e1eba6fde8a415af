// Rules of the Settings screen, pure so they are tested as tables: the backend address, the tool
// registry's evaluation context and columns, the database texts, the self-update's outcome across a
// restart, and the my-data transfer's file name and messages.
import { isHttpUrl, normalizeBaseUrl } from '../../api/address';

export type BackendStatus = 'checking' | 'online' | 'offline';

/** The typed backend address to store, or null when it is no absolute http(s) address. */
export function backendAddressToStore(typed: string): string | null {
  const value = normalizeBaseUrl(typed.trim());
  return isHttpUrl(value) ? value : null;
}

/**
 * The administrator view: a local instance, or a signed-in administrator. The backend's guard of the
 * update routes is the account's administrator flag; its display role may read "owner" or
 * "developer" for such an account, so either counts.
 */
export function isAdministratorView(mode: string | null, user: { role?: unknown; is_admin?: unknown } | null | undefined): boolean {
  return mode !== 'self-host' || user?.role === 'admin' || user?.is_admin === true;
}

// The tool registry.

export interface ToolRow {
  tool_id: string;
  label?: string;
  category?: string;
  risk_level?: string;
  requires_confirmation?: boolean;
  default_allowed_roles?: string[];
  availability?: { available?: boolean; reason?: string | null };
}

export function evaluationContext(selfHost: boolean, isAdmin: unknown, connectionCount: number, projectCount: number) {
  const connected = connectionCount > 0;
  return {
    runtime_mode: selfHost ? 'self_host' : 'local',
    is_admin: isAdmin === true,
    has_server_connection: connected,
    has_ssh_credentials: connected,
    has_install_context: connected,
    has_project: projectCount > 0,
  };
}

/** The first three default roles joined, with "…" when there are more. */
export function defaultRolesText(roles: unknown): string {
  if (!Array.isArray(roles)) return '';
  const names = roles.map(String);
  return names.slice(0, 3).join(', ') + (names.length > 3 ? '…' : '');
}

export function toolRowsOf(answer: unknown): ToolRow[] | null {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  if (a.status !== 'ok' || !Array.isArray(a.tools)) return null;
  return a.tools.filter((t): t is ToolRow => !!t && typeof t === 'object' && typeof (t as ToolRow).tool_id === 'string');
}

// The database card.

/** "—" when absent; B, KB, MB, GB with one decimal above bytes. */
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export type Tone = 'green' | 'amber' | 'red' | 'plain';

export function migrationTone(status: unknown): Tone {
  if (status === 'ok') return 'green';
  if (status === 'failed' || status === 'plugin_errors') return 'red';
  return 'plain';
}

export interface IntegrityResult {
  status?: string;
  message?: string;
  integrity_check?: unknown;
  foreign_key_check?: unknown;
}

export function integrityText(result: IntegrityResult): string {
  let text: string;
  const checks = Array.isArray(result.integrity_check) ? result.integrity_check.map(String) : [];
  if (result.status === 'ok') text = 'OK';
  else if (result.message) text = result.message;
  else if (checks.length > 0) text = checks.join(', ');
  else text = 'Issues detected';
  const foreign = Array.isArray(result.foreign_key_check) ? result.foreign_key_check.length : 0;
  return foreign > 0 ? `${text} · ${foreign} foreign key issue(s)` : text;
}

export interface BackupResult {
  status?: string;
  path?: string;
  size_bytes?: number;
  message?: string;
}

export function backupText(result: BackupResult): string {
  if (result.status === 'ok') return `${result.path ?? ''} (${sizeText(result.size_bytes)})`;
  return result.message || 'Backup is unsupported for this database';
}

/** A table count in the browser's number format, "—" for a negative or missing count. */
export function countText(count: unknown): string {
  return typeof count === 'number' && count >= 0 ? count.toLocaleString() : '—';
}

// The self-update.

export const UPDATE_SERVER_KEY = 'tessaryn_update_server_url';
export const UPDATE_IN_PROGRESS_KEY = 'tessaryn_update_in_progress';
/** The version and build id read just before a self-update, kept while it is under way. */
export const UPDATE_FROM_KEY = 'tessaryn_update_from_version';
/** The backend downloads, unpacks and runs its setup while the request waits. */
export const SELF_UPDATE_TIMEOUT_MS = 600000;

export interface VersionMark {
  version: string;
  build_id?: unknown;
}

/** True for a failure that means the backend went away mid-request (it restarts with the new code). */
export function isRestartFailure(error: unknown): boolean {
  const e = (error ?? {}) as { name?: unknown; message?: unknown };
  if (e.name === 'AbortError') return true;
  const message = typeof e.message === 'string' ? e.message : '';
  return ['Failed to fetch', 'Load failed', 'fetch', 'aborted', 'network', 'Network'].some((m) => message.includes(m));
}

export const UPDATE_DONE_TEXT = 'Update completed successfully. The local development server automatically refreshed to load the new code.';

/**
 * What reopened Settings says of a self-update whose request was lost: done when the version or
 * build id changed since, else that it did not complete. Without a mark from before, or without a
 * reading now, only "done" can be said, as before.
 */
export function lostUpdateOutcome(before: VersionMark | null, now: VersionMark | null): { state: 'success' | 'error'; message: string } {
  if (!before || !now) return { state: 'success', message: UPDATE_DONE_TEXT };
  const same = before.version === now.version && JSON.stringify(before.build_id ?? null) === JSON.stringify(now.build_id ?? null);
  if (same) return { state: 'error', message: `The update did not complete (still v${now.version}). Check the backend log.` };
  return { state: 'success', message: UPDATE_DONE_TEXT };
}

export function readVersionMark(text: string | null): VersionMark | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as unknown;
    if (value && typeof value === 'object' && typeof (value as VersionMark).version === 'string') return value as VersionMark;
  } catch {
    /* an unreadable mark counts as none */
  }
  return null;
}

export function megabytesText(bytes: unknown): string {
  const n = typeof bytes === 'number' ? bytes : Number(bytes);
  return `${(Number.isFinite(n) ? n / 1024 / 1024 : 0).toFixed(1)} MB`;
}

// The my-data transfer.

export function exportFileName(now: Date): string {
  return `tessaryn-data-export-${now.toISOString().slice(0, 10)}.json`;
}

interface Counts {
  created?: unknown;
  failed?: unknown;
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function importMessage(result: unknown): { text: string; error: boolean } {
  const r = (result && typeof result === 'object' ? result : {}) as Record<string, Counts | undefined>;
  const failed = count(r.knowledge?.failed) + count(r.chunks?.failed) + count(r.agent_roles?.failed);
  const text =
    `Imported: ${count(r.knowledge?.created)} knowledge, ${count(r.chunks?.created)} chunks, ${count(r.agent_roles?.created)} agent roles` +
    (failed > 0 ? ` — ${failed} item(s) failed (see logs).` : '.');
  return { text, error: failed > 0 };
}

export function transferFailureText(prefix: 'Export' | 'Import', error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (message) return `${prefix} failed: ${message}`;
  return prefix === 'Export' ? 'Export failed.' : 'Import failed — is the file a valid export?';
}

/** A local date of a backend time, or the fallback when there is none. */
export function localDateText(value: unknown, fallback: string): string {
  if (typeof value !== 'string' || !value) return fallback;
  const time = Date.parse(value);
  return Number.isFinite(time) ? new Date(time).toLocaleDateString() : value;
}

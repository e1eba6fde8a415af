// The request wrapper: sign-in header and cookie rules, time-outs, readable errors.
import { pageOrigin } from './address';
import { readAccessToken } from './storage';

export type JsonObject = { [key: string]: unknown };
/** An answer of the backend whose shape the caller reads field by field. */
export type Answer = JsonObject;

/**
 * Error of a failed request; `responseData` holds the parsed body of a JSON error answer and
 * `fieldErrors` the fields a refusal named (field → rule texts, see `fieldErrorsOf`).
 */
export class ApiError extends Error {
  responseData?: unknown;
  status?: number;
  fieldErrors: Record<string, string[]>;
  constructor(message: string, status?: number, responseData?: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    if (responseData !== undefined) this.responseData = responseData;
    this.fieldErrors = fieldErrorsOf(responseData);
  }
}

/** What a caught failure says: an Error's own message, else (also for an empty one) the fallback. */
export function errorText(error: unknown, fallback = ''): string {
  return (error instanceof Error && error.message) || fallback;
}

let selfHostMode = false;

/** Set once the instance mode is known: true exactly in self-host mode. */
export function setSelfHostMode(value: boolean): void {
  selfHostMode = value === true;
}

export function isSelfHostMode(): boolean {
  return selfHostMode;
}

const NO_BEARER_PATHS = new Set(['/auth/login', '/auth/signup', '/auth/verify-email', '/auth/resend-verification']);

function underAny(path: string, roots: string[]): boolean {
  return roots.some((root) => path === root || path.startsWith(`${root}/`));
}

/** The Authorization header value a request to `url` carries, or null. */
export function bearerFor(url: string, origin: string, token: string | null): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  const path = parsed.pathname.endsWith('/') && parsed.pathname.length > 1 ? parsed.pathname.slice(0, -1) : parsed.pathname;
  if (NO_BEARER_PATHS.has(path)) return null;
  if (!underAny(parsed.pathname, ['/auth', '/admin', '/api/system'])) return null;
  if (!token) return null;
  if (parsed.origin === origin) return null;
  return `Bearer ${token}`;
}

/** Whether a request to `url` sends and accepts cookies. */
export function credentialsFor(url: string, origin: string, selfHost: boolean): RequestCredentials {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return selfHost ? 'include' : 'omit';
  }
  if (underAny(parsed.pathname, ['/auth', '/admin'])) return 'include';
  if (selfHost || parsed.origin === origin) return 'include';
  return 'omit';
}

/** Headers and cookie mode of a JSON request to `url` under the current rules. */
export function requestRules(url: string, json = true): { headers: Record<string, string>; credentials: RequestCredentials } {
  const headers: Record<string, string> = json ? { 'Content-Type': 'application/json' } : {};
  const bearer = bearerFor(url, pageOrigin(), readAccessToken());
  if (bearer) headers.Authorization = bearer;
  return { headers, credentials: credentialsFor(url, pageOrigin(), selfHostMode) };
}

/** A signal that aborts after `ms` milliseconds (none for 0 or less), with a readable reason. */
export function timeoutSignal(ms: number | undefined): { signal?: AbortSignal; clear: () => void } {
  if (!ms || ms <= 0) return { clear: () => {} };
  const controller = new AbortController();
  const seconds = Math.round(ms / 100) / 10;
  const timer = setTimeout(() => {
    controller.abort(new DOMException(`Request timed out after ${seconds} s`, 'TimeoutError'));
  }, ms);
  return { signal: controller.signal, clear: () => clearTimeout(timer) };
}

/** The readable text of an error value: texts as they are, anything else as JSON. */
export function errorValueText(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '';
}

/**
 * The field errors of a refused request (`details.field_errors`: field → rule texts), with the
 * `body.` / `query.` prefix of the field dropped; empty when the answer names none.
 */
export function fieldErrorsOf(body: unknown): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  if (!body || typeof body !== 'object') return out;
  const details = (body as Record<string, unknown>).details;
  if (!details || typeof details !== 'object') return out;
  const fields = (details as Record<string, unknown>).field_errors;
  if (!fields || typeof fields !== 'object' || Array.isArray(fields)) return out;
  for (const [key, value] of Object.entries(fields as Record<string, unknown>)) {
    const texts = (Array.isArray(value) ? value : [value]).filter(present).map(errorValueText);
    if (texts.length === 0) continue;
    const name = key.replace(/^(body|query)\./, '');
    out[name] = [...(out[name] ?? []), ...texts];
  }
  return out;
}

/** "<field>: <rule>; <field>: <rule>" of a refused request's field errors ('' when none). */
export function fieldErrorsText(fields: Record<string, string[]>): string {
  return Object.entries(fields)
    .map(([field, texts]) => `${field}: ${texts.join(' ')}`)
    .join('; ');
}

/**
 * Message of a failed JSON answer: `detail`, else `message`, else `error`, else the status; a
 * refusal that names its fields adds them ("Validation failed — remote_app_root: must be …").
 */
export function failureText(body: unknown, status: number): string {
  const fields = fieldErrorsText(fieldErrorsOf(body));
  let text = `Request failed (${status})`;
  if (body && typeof body === 'object') {
    const b = body as Record<string, unknown>;
    for (const key of ['detail', 'message', 'error']) {
      if (present(b[key])) {
        text = errorValueText(b[key]);
        break;
      }
    }
  }
  return fields ? `${text} — ${fields}` : text;
}

/** Message for an answer that is not JSON. */
export function nonJsonText(status: number, contentType: string, url: string): string {
  const type = contentType.toLowerCase();
  let text = `Backend returned non-JSON response (${status}).`;
  if (type.includes('text/html')) {
    if (url.toLowerCase().includes('/admin/')) {
      text += ' The URL looks like an admin API call but the server sent HTML — usually nginx/Caddy is missing a proxy rule for /admin/ to the backend.';
    } else {
      text += ' The server sent HTML instead of JSON — often a reverse proxy is serving the SPA for an API path.';
    }
  }
  return text;
}

async function attempt(method: string, url: string, body: unknown, timeoutMs: number): Promise<unknown> {
  const { headers, credentials } = requestRules(url);
  const init: RequestInit = { method, headers, credentials };
  if (body !== undefined && (method === 'POST' || method === 'PUT' || method === 'PATCH')) {
    init.body = JSON.stringify(body);
  }
  const timer = timeoutSignal(timeoutMs);
  if (timer.signal) init.signal = timer.signal;
  try {
    const response = await fetch(url, init);
    // "No Content" (a deletion, for example) answers nothing to parse.
    if (response.status === 204) return null;
    const contentType = response.headers.get('content-type') || '';
    if (!contentType.toLowerCase().includes('application/json')) {
      throw new ApiError(nonJsonText(response.status, contentType, url), response.status);
    }
    const parsed: unknown = await response.json();
    if (!response.ok) throw new ApiError(failureText(parsed, response.status), response.status, parsed);
    return parsed;
  } catch (error) {
    if (timer.signal?.aborted && timer.signal.reason instanceof Error) throw timer.signal.reason;
    throw error;
  } finally {
    timer.clear();
  }
}

/**
 * Sends one JSON request to the address it names. A failure is reported as it is: a backend address
 * the user chose is the only one asked, never silently swapped for the default.
 */
export async function requestJson<T = Answer>(method: string, url: string, body?: unknown, timeoutMs = 15000): Promise<T> {
  return (await attempt(method, url, body, timeoutMs)) as T;
}

export const getJson = <T = Answer>(url: string, timeoutMs = 15000) => requestJson<T>('GET', url, undefined, timeoutMs);
export const postJson = <T = Answer>(url: string, body?: unknown, timeoutMs = 30000) => requestJson<T>('POST', url, body, timeoutMs);
export const putJson = <T = Answer>(url: string, body?: unknown, timeoutMs = 30000) => requestJson<T>('PUT', url, body, timeoutMs);
export const patchJson = <T = Answer>(url: string, body?: unknown, timeoutMs = 30000) => requestJson<T>('PATCH', url, body, timeoutMs);
export const deleteJson = <T = Answer>(url: string, timeoutMs = 30000) => requestJson<T>('DELETE', url, undefined, timeoutMs);

export interface RawOptions {
  method?: string;
  body?: BodyInit;
  /** Send "Content-Type: application/json". */
  json?: boolean;
  timeoutMs?: number;
  /** Apply the bearer rule (default true). */
  bearer?: boolean;
  /** Cookie handling: the credentials rule ("rule"), the browser's default, or an explicit mode. */
  credentials?: 'rule' | 'default' | RequestCredentials;
  /** Explicit extra headers (for example a pairing token). */
  headers?: Record<string, string>;
}

/** Sends a request directly (no fallback retry); the caller reads the response. */
export async function rawFetch(url: string, options: RawOptions = {}): Promise<Response> {
  const headers: Record<string, string> = {};
  if (options.json) headers['Content-Type'] = 'application/json';
  if (options.bearer !== false) {
    const bearer = bearerFor(url, pageOrigin(), readAccessToken());
    if (bearer) headers.Authorization = bearer;
  }
  Object.assign(headers, options.headers || {});
  const init: RequestInit = { method: options.method || 'GET', headers };
  if (options.body !== undefined) init.body = options.body;
  const mode = options.credentials ?? 'rule';
  if (mode === 'rule') init.credentials = credentialsFor(url, pageOrigin(), selfHostMode);
  else if (mode !== 'default') init.credentials = mode;
  const timer = timeoutSignal(options.timeoutMs);
  if (timer.signal) init.signal = timer.signal;
  try {
    return await fetch(url, init);
  } catch (error) {
    if (timer.signal?.aborted && timer.signal.reason instanceof Error) throw timer.signal.reason;
    throw error;
  } finally {
    timer.clear();
  }
}

/** Parses a response body as JSON, or gives null. */
export async function readJsonBody(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

/** Sends a request directly (no fallback retry) and parses the answer as JSON, or null, whatever its status. */
export async function fetchJsonBody(url: string, options: RawOptions = {}): Promise<unknown> {
  return readJsonBody(await rawFetch(url, options));
}

/** As `fetchJsonBody`, but an answer with a failed status rejects with the backend's text (`failureText`). */
export async function fetchJsonChecked(url: string, options: RawOptions = {}): Promise<unknown> {
  const response = await rawFetch(url, options);
  const body = await readJsonBody(response);
  if (!response.ok) throw new ApiError(failureText(body, response.status), response.status, body);
  return body;
}

// Backend address rules: which base the page talks to, and the addresses derived from it.
import { BUILD_BACKEND_URL, DESKTOP_DEFAULT_URL, PUBLIC_INSTALL_SCRIPT_URL, PUBLIC_WEBHOOK_BASE, normalizeBaseUrl } from '../config';
import { deleteBackendOverride, readBackendOverride } from './storage';
import { portNumber } from '../projects/rules';

export { normalizeBaseUrl };

/** Host name under which the desktop shell may serve its embedded files over http(s). */
export const DESKTOP_SHELL_HOST = 'tessaryn.localhost';
/** The desktop shell's own app scheme. */
export const DESKTOP_SHELL_SCHEME = 'tessaryn:';

/** True when the text parses as an absolute http or https URL. */
export function isHttpUrl(value: string | null | undefined): boolean {
  if (!value) return false;
  try {
    const url = new URL(String(value).trim());
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

/** True when an origin belongs to the desktop shell's window (its app scheme or its fixed host). */
export function isDesktopShellOrigin(origin: string | null | undefined): boolean {
  if (!origin) return false;
  try {
    const text = String(origin).trim();
    if (text.toLowerCase().startsWith(DESKTOP_SHELL_SCHEME)) return true;
    const url = new URL(text);
    if (url.protocol === DESKTOP_SHELL_SCHEME) return true;
    return url.hostname.toLowerCase() === DESKTOP_SHELL_HOST;
  } catch {
    return false;
  }
}

/** Everything the choice of the backend base depends on. */
export interface AddressInputs {
  pageOrigin: string;
  /** The port the desktop shell injected; 0, absent or invalid counts as none. */
  injectedPort: unknown;
  /** The stored override, already validated (null when absent). */
  override: string | null;
  buildBackendUrl: string;
}

export interface AddressChoice {
  base: string;
  /** The stored override must be deleted from storage. */
  dropOverride: boolean;
}

const LOOPBACK_NAMES = new Set(['localhost', '127.0.0.1']);

function hostOf(address: string): string | null {
  try {
    return new URL(address).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** The backend base for the given inputs, and whether the stored override is to be deleted. */
export function chooseBackendBase(inputs: AddressInputs): AddressChoice {
  const pageOrigin = normalizeBaseUrl(inputs.pageOrigin);
  const buildUrl = normalizeBaseUrl(inputs.buildBackendUrl);
  let override = normalizeBaseUrl(inputs.override);

  if (isDesktopShellOrigin(pageOrigin)) {
    const port = portNumber(inputs.injectedPort);
    if (port !== null) return { base: `http://127.0.0.1:${port}`, dropOverride: false };
    return { base: buildUrl || DESKTOP_DEFAULT_URL, dropOverride: false };
  }

  let dropOverride = false;
  if (override && !buildUrl) {
    const overrideHost = hostOf(override);
    const pageHost = hostOf(pageOrigin);
    if (overrideHost === null) {
      dropOverride = true;
    } else if (LOOPBACK_NAMES.has(overrideHost) && !(pageHost !== null && LOOPBACK_NAMES.has(pageHost))) {
      dropOverride = true;
    }
    if (dropOverride) override = '';
  }
  return { base: override || buildUrl || pageOrigin, dropOverride };
}

declare global {
  interface Window {
    __TESSARYN_BACKEND_PORT__?: number | string;
  }
}

export function pageOrigin(): string {
  try {
    const loc = window.location;
    // Custom schemes report the origin "null" in some engines; rebuild it from the parts.
    if (loc.origin && loc.origin !== 'null') return loc.origin;
    return `${loc.protocol}//${loc.host}`;
  } catch {
    return '';
  }
}

/** The build-time backend address when set, else the page's own origin. */
export function defaultBackendBase(): string {
  return BUILD_BACKEND_URL || normalizeBaseUrl(pageOrigin());
}

/** The backend base address without a trailing slash, computed afresh for every call. */
export function getBackendBase(): string {
  const choice = chooseBackendBase({
    pageOrigin: pageOrigin(),
    injectedPort: typeof window !== 'undefined' ? window.__TESSARYN_BACKEND_PORT__ : undefined,
    override: readBackendOverride(),
    buildBackendUrl: BUILD_BACKEND_URL,
  });
  if (choice.dropOverride) deleteBackendOverride();
  return choice.base;
}

/** Encodes one path parameter. */
export function seg(value: string | number): string {
  return encodeURIComponent(String(value));
}

/** Builds a query string by standard form encoding; absent values are left out. */
export function query(params: Record<string, string | number | boolean | null | undefined>): string {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    search.append(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}

/** The backend base followed by a route path. */
export function apiUrl(path: string): string {
  return `${getBackendBase()}${path}`;
}

export function installScriptUrl(): string {
  const base = getBackendBase();
  return isHttpUrl(base) ? `${base}/api/remote-install/bundled-install.sh` : PUBLIC_INSTALL_SCRIPT_URL;
}

export function webhookBase(): string {
  return isHttpUrl(PUBLIC_WEBHOOK_BASE) ? PUBLIC_WEBHOOK_BASE : getBackendBase();
}

export function webhookUrl(): string {
  return `${webhookBase()}/api/deploy/webhook`;
}

/** True when a host name names this machine or a private network. */
export function isPrivateHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '127.0.0.1' || h === '[::1]' || h === '::1') return true;
  if (h.endsWith('.local')) return true;
  if (h.startsWith('10.') || h.startsWith('192.168.')) return true;
  const m = /^172\.(\d+)\./.exec(h);
  return m !== null && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

/** Whether outside services can reach the webhook address. */
export function webhooksReachableFor(publicWebhookBase: string, backendBase: string): boolean {
  if (isHttpUrl(publicWebhookBase)) return true;
  try {
    return !isPrivateHost(new URL(backendBase).hostname);
  } catch {
    return false;
  }
}

export function webhooksReachable(): boolean {
  return webhooksReachableFor(PUBLIC_WEBHOOK_BASE, getBackendBase());
}

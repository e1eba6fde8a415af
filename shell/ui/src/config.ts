// Build constants of the web UI: product identity and the backend addresses fixed at build time.

/** Trims an address and removes every trailing "/"; an absent text gives "". */
export function normalizeBaseUrl(value: string | null | undefined): string {
  if (value == null) return '';
  return String(value).trim().replace(/\/+$/, '');
}

export const PRODUCT_NAME = 'Tessaryn';
/** The product version: the repository's VERSION file, put in by the build (vite.config.ts). */
export const PRODUCT_VERSION: string = __TESSARYN_VERSION__;
export const APP_IDENTIFIER = 'com.olvanor.tessaryn';

const env = import.meta.env as Record<string, string | undefined>;

/** Backend base in a browser when the user stored no override; target of the fallback retry. */
export const BUILD_BACKEND_URL = normalizeBaseUrl(env.VITE_TESSARYN_BACKEND_URL ?? 'http://localhost:8000');
/** Backend base inside the desktop window when the shell injected no port and no build-time address is set. */
export const DESKTOP_DEFAULT_URL = 'http://127.0.0.1:8000';
/** Public base of the webhook address shown to users. */
export const PUBLIC_WEBHOOK_BASE = normalizeBaseUrl(env.VITE_TESSARYN_WEBHOOK_BASE ?? '');
/** Where the install script lives when the backend base is not a usable address. */
export const PUBLIC_INSTALL_SCRIPT_URL = 'https://get.tessaryn.dev/install.sh';

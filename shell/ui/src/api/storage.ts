// Browser storage owned by the API client: the backend override and the sign-in token.
import { normalizeBaseUrl } from '../config';

export const BACKEND_URL_KEY = 'tessaryn_backend_url';
export const ACCESS_TOKEN_KEY = 'tessaryn_access_token';

function local(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function isAbsoluteHttp(value: string): boolean {
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

/** The stored backend override; an invalid stored value is deleted and reads as absent. */
export function readBackendOverride(): string | null {
  const store = local();
  if (!store) return null;
  let raw: string | null = null;
  try {
    raw = store.getItem(BACKEND_URL_KEY);
  } catch {
    return null;
  }
  if (raw === null) return null;
  const value = normalizeBaseUrl(raw);
  if (!value || !isAbsoluteHttp(value)) {
    deleteBackendOverride();
    return null;
  }
  return value;
}

/** Stores a backend override; an empty or invalid value deletes the key. */
export function writeBackendOverride(value: string | null | undefined): void {
  const normalized = normalizeBaseUrl(value);
  if (!normalized || !isAbsoluteHttp(normalized)) {
    deleteBackendOverride();
    return;
  }
  try {
    local()?.setItem(BACKEND_URL_KEY, normalized);
  } catch {
    /* storage unavailable */
  }
}

export function deleteBackendOverride(): void {
  try {
    local()?.removeItem(BACKEND_URL_KEY);
  } catch {
    /* storage unavailable */
  }
}

/** The stored sign-in token; a copy left in per-tab storage by older versions is moved over. */
export function readAccessToken(): string | null {
  try {
    const stored = local()?.getItem(ACCESS_TOKEN_KEY);
    if (stored) return stored;
    const legacy = session()?.getItem(ACCESS_TOKEN_KEY);
    if (legacy) {
      local()?.setItem(ACCESS_TOKEN_KEY, legacy);
      session()?.removeItem(ACCESS_TOKEN_KEY);
      return legacy;
    }
  } catch {
    /* storage unavailable */
  }
  return null;
}

/** Stores the sign-in token; an empty token deletes the key. */
export function storeAccessToken(token: string | null | undefined): void {
  try {
    session()?.removeItem(ACCESS_TOKEN_KEY);
    if (token) local()?.setItem(ACCESS_TOKEN_KEY, token);
    else local()?.removeItem(ACCESS_TOKEN_KEY);
  } catch {
    /* storage unavailable */
  }
}

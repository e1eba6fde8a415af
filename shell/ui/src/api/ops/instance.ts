// Instance mode, sign-in, sign-up and the signed-in profile.
import { apiUrl, pageOrigin } from '../address';
import { getJson, patchJson, postJson, putJson, rawFetch, readJsonBody, type Answer } from '../request';
import { storeAccessToken } from '../storage';

export type InstanceMode = 'local' | 'self-host';

export interface AppModeAnswer extends Answer {
  mode?: string;
  has_users?: boolean;
  auth_required?: boolean;
  can_revert_to_local?: boolean;
}

export const getAppMode = () => getJson<AppModeAnswer>(apiUrl('/api/app/mode'), 5000);
export const setAppMode = (mode: string) => putJson<Answer>(apiUrl('/api/app/mode'), { mode }, 5000);

/** The user record of the sign-in answers, as far as the page reads it. */
export interface UserRecord {
  id?: string;
  username?: string;
  name?: string;
  email?: string | null;
  avatar_url?: string | null;
  is_admin?: boolean;
  role?: string;
  [key: string]: unknown;
}

export interface SignInAnswer extends Answer {
  success?: boolean;
  access_token?: string;
  token_type?: string;
  expires_in?: number;
}

export const login = (identifier: string, password: string) =>
  postJson<SignInAnswer>(apiUrl('/auth/login'), { identifier: identifier.trim(), password }, 10000);

export function signupBody(email: string, password: string, name?: string): Record<string, string> {
  const body: Record<string, string> = { email: email.trim().toLowerCase(), password };
  const trimmedName = (name ?? '').trim();
  if (trimmedName) body.name = trimmedName;
  return body;
}

export const signup = (email: string, password: string, name?: string) =>
  postJson<Answer>(apiUrl('/auth/signup'), signupBody(email, password, name), 15000);

export const logout = () => postJson<Answer>(apiUrl('/auth/logout'), undefined, 5000);

export interface ProfileChanges {
  name?: string;
  email?: string;
  avatar?: string;
}

export const updateProfile = (changes: ProfileChanges) => patchJson<SignInAnswer>(apiUrl('/auth/profile'), changes, 120000);

/** The signed-in user, or null; renews the stored token when the backend is on another origin. */
export async function fetchProfileUser(): Promise<UserRecord | null> {
  try {
    const url = apiUrl('/auth/profile');
    const response = await rawFetch(url, { json: true, timeoutMs: 5000 });
    if (!response.ok) return null;
    const body = (await readJsonBody(response)) as Record<string, unknown> | null;
    if (!body) return null;
    let sameOrigin = false;
    try {
      sameOrigin = new URL(url).origin === pageOrigin();
    } catch {
      sameOrigin = false;
    }
    if (!sameOrigin && typeof body.access_token === 'string' && body.access_token) storeAccessToken(body.access_token);
    return body.user && typeof body.user === 'object' ? (body.user as UserRecord) : null;
  } catch {
    return null;
  }
}

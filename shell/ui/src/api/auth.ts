// Accounts (/auth): sign-in, sign-up, sign-out and the signed-in profile.
import { pageOrigin } from './address';
import { route, type RequestBody } from './openapi';
import { rawFetch, readJsonBody, type Answer } from './request';
import { storeAccessToken } from './storage';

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

export type SignupRequest = RequestBody<'/auth/signup', 'post'>;
export type ProfileChanges = Pick<RequestBody<'/auth/profile', 'patch'>, 'name' | 'email' | 'avatar'>;

const profile = route('/auth/profile');

export const login = (identifier: string, password: string) =>
  route('/auth/login').post<SignInAnswer>({ body: { identifier: identifier.trim(), password }, timeoutMs: 10000 });

export function signupBody(email: string, password: string, name?: string): SignupRequest {
  const body: SignupRequest = { email: email.trim().toLowerCase(), password };
  const trimmedName = (name ?? '').trim();
  if (trimmedName) body.name = trimmedName;
  return body;
}

export const signup = (email: string, password: string, name?: string) =>
  route('/auth/signup').post({ body: signupBody(email, password, name), timeoutMs: 15000 });

export const logout = () => route('/auth/logout').post({ timeoutMs: 5000 });

export const updateProfile = (changes: ProfileChanges) => profile.patch<SignInAnswer>({ body: changes, timeoutMs: 120000 });

/** The signed-in user, or null; renews the stored token when the backend is on another origin. */
export async function fetchProfileUser(): Promise<UserRecord | null> {
  try {
    const url = profile.url();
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

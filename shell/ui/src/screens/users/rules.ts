// Rules of the Users screen: a row's status badge, its last-login and storage texts, the edit body.

export interface UserSummary {
  username: string;
  display_name?: string | null;
  email?: string | null;
  is_admin?: boolean;
  email_verified?: boolean;
  verification_pending?: boolean;
  pending_signup_approval?: boolean;
  last_login?: string | null;
  storage_bytes?: number | null;
}

export function userStatus(u: UserSummary): string {
  if (u.pending_signup_approval) return 'Awaiting approval';
  if (u.verification_pending) return 'Email pending';
  return u.email ? 'Active' : 'No email';
}

// One formatter for every row: `toLocaleString` with options builds a new one per call, which costs
// more than the rest of a row's text.
let lastLoginFormat: Intl.DateTimeFormat | null = null;

export function lastLoginText(value: unknown): string {
  if (typeof value !== 'string' || !value) return '—';
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return value;
  lastLoginFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return lastLoginFormat.format(time);
}

export function storageText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !(bytes > 0)) return '—';
  const mb = bytes / 1048576;
  return `${mb >= 100 ? mb.toFixed(0) : mb.toFixed(1)} MB`;
}

export interface EditFields {
  username: string;
  email: string;
  display_name: string;
  is_admin: boolean;
}

/**
 * The change an edit sends: the name only when it changed; an empty e-mail or display name removes it
 * (the change route reads null as "leave unchanged", so a cleared field is sent empty).
 */
export function editBody(current: string, fields: EditFields): Record<string, unknown> {
  const body: Record<string, unknown> = { email: fields.email.trim(), display_name: fields.display_name.trim(), is_admin: fields.is_admin };
  if (fields.username.trim() !== current) body.username = fields.username.trim();
  return body;
}

export function createBody(f: { username: string; password: string; email: string; display_name: string; is_admin: boolean }): Record<string, unknown> {
  const body: Record<string, unknown> = { username: f.username.trim(), password: f.password, is_admin: f.is_admin };
  if (f.email.trim()) body.email = f.email.trim();
  if (f.display_name.trim()) body.display_name = f.display_name.trim();
  return body;
}

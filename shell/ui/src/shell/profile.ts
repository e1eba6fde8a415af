// The profile menu's rules: the shown name and initials, the account change set of a save, the footer.
import type { HealthSummary, UserRecord } from '../api';

export interface Profile {
  displayName: string;
  company: string;
  companyDomain: string;
  email: string;
  avatar?: string | null;
}

export const EMPTY_PROFILE: Profile = { displayName: '', company: '', companyDomain: '', email: '', avatar: null };

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The default profile with a stored `user` object laid over it (only its known fields). */
export function profileFromBlob(user: unknown): Profile {
  const u = (user && typeof user === 'object' ? user : {}) as Record<string, unknown>;
  return {
    displayName: text(u.displayName),
    company: text(u.company),
    companyDomain: text(u.companyDomain),
    email: text(u.email),
    avatar: typeof u.avatar === 'string' && u.avatar ? u.avatar : null,
  };
}

/** A signed-in user's profile: name and e-mail of the account, company fields from the stored profile. */
export function profileOfUser(user: UserRecord, blob: Profile | null, previous: Profile): Profile {
  const source = blob ?? previous;
  return {
    displayName: text(user.name) || text(user.username),
    email: text(user.email),
    company: source.company,
    companyDomain: source.companyDomain,
    avatar: text(user.avatar_url) || source.avatar || null,
  };
}

export function shownName(user: UserRecord | null, profile: Profile): string {
  return text(user?.name) || text(user?.username) || profile.displayName;
}

export function initialsOf(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase())
    .slice(0, 2)
    .join('');
}

export interface AccountChanges {
  name?: string;
  email?: string;
  avatar?: string | null;
}

/**
 * What a save changes on the account: the trimmed name when it differs, the e-mail when it differs
 * other than in letter case, the avatar when it differs from the account's (else the shown one).
 */
export function accountChanges(edited: Profile, user: UserRecord, shownAvatar: string | null | undefined): AccountChanges {
  const changes: AccountChanges = {};
  const name = edited.displayName.trim();
  if (name !== text(user.name).trim()) changes.name = name;
  const email = edited.email.trim().toLowerCase();
  if (email && email !== text(user.email).trim().toLowerCase()) changes.email = email;
  const current = text(user.avatar_url) || shownAvatar || null;
  const next = edited.avatar || null;
  if (next !== current) changes.avatar = next;
  return changes;
}

/** "API …" until the summary was read, then its version (with 12 characters of the build id), or "—". */
export function apiVersionText(read: boolean, health: HealthSummary | undefined): string {
  if (!read) return '…';
  if (!health?.version) return '—';
  const build = health.build_id === undefined || health.build_id === null ? '' : String(health.build_id);
  return build ? `${health.version} · ${build.slice(0, 12)}` : health.version;
}

// The Knowledge Base screen's rules: which entries a tab lists, the categories and status labels, and
// the editable fields of an entry.

import { splitList } from '../../widgets/util';

export type KbSource = 'user' | 'factory';
export type KbStatus = 'unverified' | 'pending_verification' | 'verified';

export interface KbEntry {
  id: string;
  title?: string;
  category?: string;
  tags?: string[];
  created_at?: string;
  updated_at?: string;
  version?: number;
  source?: string;
  status?: string;
  content?: string;
}

/** The five fields the editor changes and every save sends. */
export interface KbFields {
  title: string;
  category: string;
  tags: string;
  content: string;
  status: KbStatus;
}

export const KB_CATEGORIES = ['Troubleshooting', 'Deployment', 'Runbook', 'Architecture', 'Uncategorized'] as const;

export const KB_STATUSES: Array<{ value: KbStatus; label: string; tone: 'grey' | 'amber' | 'green' }> = [
  { value: 'unverified', label: 'Unverified', tone: 'grey' },
  { value: 'pending_verification', label: 'Pending verification', tone: 'amber' },
  { value: 'verified', label: 'Verified', tone: 'green' },
];

/** Chunks are kept by their own screen; the Knowledge Base lists none of them. */
export const CHUNK_CATEGORY = 'Chunk';

/**
 * The tab an entry belongs to: only the entries that ship with the product are "factory"; every
 * other one (none given, "user", or one captured from a reconcile run) is the user's own.
 */
export function entrySource(entry: Pick<KbEntry, 'source'>): KbSource {
  return entry.source === 'factory' ? 'factory' : 'user';
}

export function isFactoryEntry(entry: Pick<KbEntry, 'source'>): boolean {
  return entrySource(entry) === 'factory';
}

export function statusOf(value: string | undefined | null): KbStatus {
  return KB_STATUSES.some((s) => s.value === value) ? (value as KbStatus) : 'unverified';
}

export function statusLabel(value: string | undefined | null): string {
  const status = statusOf(value);
  return KB_STATUSES.find((s) => s.value === status)?.label ?? 'Unverified';
}

/** The entries of a list or search answer that the screen shows (records without an id and chunks left out). */
export function listableEntries(raw: unknown): KbEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (item): item is KbEntry =>
      !!item && typeof item === 'object' && typeof (item as KbEntry).id === 'string' && (item as KbEntry).category !== CHUNK_CATEGORY,
  );
}

/** The entries of one tab, in the order given. */
export function entriesOfTab(entries: KbEntry[], tab: KbSource): KbEntry[] {
  return entries.filter((entry) => entrySource(entry) === tab);
}

/** The editor's fields of a loaded entry. */
export function fieldsOf(entry: KbEntry): KbFields {
  return {
    title: entry.title ?? '',
    category: entry.category || 'Troubleshooting',
    tags: (entry.tags ?? []).join(', '),
    content: entry.content ?? '',
    status: statusOf(entry.status),
  };
}

/** The body of a save: all five fields. */
export function saveBody(fields: KbFields): { title: string; category: string; tags: string[]; content: string; status: KbStatus } {
  return { title: fields.title, category: fields.category, tags: splitList(fields.tags), content: fields.content, status: fields.status };
}

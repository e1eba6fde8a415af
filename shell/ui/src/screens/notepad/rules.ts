// Rules of the Notepad screen: reading the notes answers, the counts of the folder pane, the note
// list of a folder, dates and sizes as shown, and the promote form's values.

export const GENERAL = 'General';
export const PROMOTE_CATEGORIES = ['Troubleshooting', 'Deployment', 'Runbook', 'Architecture'] as const;

export interface NoteSummary {
  slug: string;
  title: string;
  folder: string;
  modified: string;
  created: string;
  linkCount: number;
  attachmentCount: number;
}

export interface NoteLink {
  label: string;
  url: string;
}

export interface NoteAttachment {
  name: string;
  exists: boolean;
  size: number;
}

export interface OpenNote {
  slug: string;
  title: string;
  folder: string;
  content: string;
  links: NoteLink[];
  attachments: NoteAttachment[];
  created: string;
  modified: string;
}

/** What the editor changes and a save sends. */
export interface NoteEdit {
  title: string;
  content: string;
  links: NoteLink[];
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function readSummaries(value: unknown): NoteSummary[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((n): n is Record<string, unknown> => !!n && typeof n === 'object' && typeof (n as Record<string, unknown>).slug === 'string')
    .map((n) => ({
      slug: text(n.slug),
      title: text(n.title),
      folder: text(n.folder) || GENERAL,
      modified: text(n.modified),
      created: text(n.created),
      linkCount: count(n.linkCount),
      attachmentCount: count(n.attachmentCount),
    }));
}

export function readLinks(value: unknown): NoteLink[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((l): l is Record<string, unknown> => !!l && typeof l === 'object')
    .map((l) => ({ label: text(l.label), url: text(l.url) }))
    .filter((l) => l.url !== '' || l.label !== '');
}

export function readNote(value: unknown): OpenNote | null {
  if (!value || typeof value !== 'object') return null;
  const n = value as Record<string, unknown>;
  if (typeof n.slug !== 'string') return null;
  const attachments = Array.isArray(n.attachments)
    ? n.attachments
        .filter((a): a is Record<string, unknown> => !!a && typeof a === 'object' && typeof (a as Record<string, unknown>).name === 'string')
        .map((a) => ({ name: text(a.name), exists: a.exists !== false, size: count(a.size) }))
    : [];
  return {
    slug: n.slug,
    title: text(n.title),
    folder: text(n.folder) || GENERAL,
    content: text(n.content),
    links: readLinks(n.links),
    attachments,
    created: text(n.created),
    modified: text(n.modified),
  };
}

/** "General" first, then the others in the backend's order, each once. */
export function readFolders(value: unknown): string[] {
  const names = Array.isArray(value) ? value.filter((f): f is string => typeof f === 'string' && f !== '') : [];
  return [GENERAL, ...names.filter((f, i) => f !== GENERAL && names.indexOf(f) === i)];
}

/** The number of notes in each folder; the list always holds every note, whatever folder is chosen. */
export function folderCounts(notes: NoteSummary[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const n of notes) counts.set(n.folder, (counts.get(n.folder) ?? 0) + 1);
  return counts;
}

/** The notes a folder shows (all of them under "All Notes", i.e. no folder), in the backend's order. */
export function notesOf(notes: NoteSummary[], folder: string | null): NoteSummary[] {
  return folder === null ? notes : notes.filter((n) => n.folder === folder);
}

/** A date in US English form: short month, day, year, hour and two-digit minute; '' when unreadable. */
export function formatNoteDate(value: string | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' });
}

/** "<n> B", above 1,024 bytes "<x.x> KB", above 1,048,576 bytes "<x.x> MB". */
export function formatSize(bytes: number): string {
  if (bytes > 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes > 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

/** Whether the editor holds something other than what the note was loaded with. */
export function noteChanged(loaded: NoteEdit, edited: NoteEdit): boolean {
  if (loaded.title !== edited.title || loaded.content !== edited.content) return true;
  if (loaded.links.length !== edited.links.length) return true;
  return loaded.links.some((l, i) => l.label !== edited.links[i].label || l.url !== edited.links[i].url);
}

/** The key under which a note's pending save waits: its folder and slug. */
export const noteKey = (folder: string, slug: string) => JSON.stringify([folder, slug]);

/** The promoted entry's title: the dialog's, else the edited title, else the note's own. */
export function promoteTitle(dialogTitle: string, editedTitle: string, noteTitle: string): string {
  return dialogTitle.trim() || editedTitle.trim() || noteTitle;
}

/** The message of a write answered `{status: "error", message}` (or `detail`), else `fallback`. */
export function answerMessage(answer: unknown, fallback: string): string {
  if (answer && typeof answer === 'object') {
    const a = answer as Record<string, unknown>;
    for (const key of ['message', 'detail', 'error']) if (typeof a[key] === 'string' && a[key]) return a[key] as string;
  }
  return fallback;
}

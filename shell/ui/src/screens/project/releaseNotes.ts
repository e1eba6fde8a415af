// Rules of the project's Release Notes tab: the versions confirmed by deploys and the version choices.

export interface ReleaseNoteEntry {
  id: string;
  version: string;
  title: string;
  notes: string;
  date: string;
  author?: string;
  updated_at?: string;
}

/** The distinct versions of completed deploys that carry one, in the history's order (newest first). */
export function shippedVersions(history: unknown): string[] {
  const out: string[] = [];
  if (!Array.isArray(history)) return out;
  for (const record of history) {
    if (!record || typeof record !== 'object') continue;
    const { status, version } = record as Record<string, unknown>;
    if (status !== 'completed' || typeof version !== 'string' || !version.trim()) continue;
    if (!out.includes(version)) out.push(version);
  }
  return out;
}

/** The dropdown's options: the current value first, then the other shipped versions. */
export function versionOptions(current: string, shipped: string[]): Array<{ value: string; label: string }> {
  const first = { value: current, label: current ? `v${current}` : 'Select a shipped version…' };
  return [first, ...shipped.filter((v) => v !== current).map((v) => ({ value: v, label: `v${v}` }))];
}

export function entriesOf(answer: unknown): ReleaseNoteEntry[] {
  const entries = answer && typeof answer === 'object' ? (answer as Record<string, unknown>).entries : undefined;
  return Array.isArray(entries) ? (entries.filter((e) => e && typeof e === 'object' && typeof (e as { id?: unknown }).id === 'string') as ReleaseNoteEntry[]) : [];
}

/** The long date of an entry in the browser's locale ("March 7, 2025"), or the stored text. */
export function longDate(iso: string): string {
  const time = Date.parse(iso);
  return Number.isFinite(time) ? new Date(time).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' }) : iso;
}

export const VERSION_SNIPPET = [
  "fetch('/VERSION')",
  '  .then((r) => (r.ok ? r.text() : null))',
  '  .then((text) => text && setVersion(text.trim()));',
].join('\n');

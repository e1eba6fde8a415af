// The info tab's fields and the coding-source chips.

export const INFO_FIELDS = ['appType', 'platforms', 'codingSources', 'author', 'collaborators', 'featureSummary', 'designTools', 'agentBriefing'] as const;
export type InfoField = (typeof INFO_FIELDS)[number];
export type InfoForm = Record<InfoField, string>;

export const APP_TYPES = ['React', 'Vue', 'Next.js', 'Svelte', 'Angular', 'Node.js', 'Flask', 'Django', 'Static', 'Other'];
export const CODING_SOURCES = ['Codex', 'Cursor', 'Gemini Studio', 'Opus', 'Claude', 'ChatGPT', 'Copilot', 'Other'];

export function sourceList(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

/** The coding-source text after pressing a chip: the name removed when present, else appended. */
export function toggleSource(text: string, name: string): string {
  const list = sourceList(text);
  const next = list.includes(name) ? list.filter((s) => s !== name) : [...list, name];
  return next.join(', ');
}

/** The project with the info fields trimmed; a field empty after trimming is sent empty so the stored one is cleared. */
export function withInfo<T extends Record<string, unknown>>(project: T, form: InfoForm): T {
  const next: Record<string, unknown> = { ...project };
  for (const key of INFO_FIELDS) {
    const value = (form[key] ?? '').trim();
    if (value) next[key] = value;
    else delete next[key];
  }
  return next as T;
}

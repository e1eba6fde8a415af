// The Chunks screen's rules: display titles and tags, root chunks and their extensions, the summary,
// the list filters and the texts built from them.

export type ChunkSource = 'user' | 'factory';

export interface ChunkAttachment {
  id: string;
  filename?: string;
  content_type?: string;
  uploaded_at?: string;
}

export interface ChunkExport {
  project_id?: string;
  project_name?: string;
  dest?: string;
  exported_at?: string;
}

export interface Chunk {
  id: string;
  ref?: string;
  title?: string;
  tags?: string[];
  source?: string;
  version?: number;
  schema_version?: number;
  extends?: string | null;
  forked_from?: string | null;
  attachments?: ChunkAttachment[];
  exported_to?: ChunkExport[];
  created_at?: string;
  updated_at?: string;
  content?: string;
}

/** The tag every chunk may carry that says nothing to the reader. */
export const HIDDEN_TAG = 'chunk';

export const SUMMARY_MAX_CHARS = 320;

export function chunkSource(chunk: Pick<Chunk, 'source'>): ChunkSource {
  return chunk.source === 'factory' ? 'factory' : 'user';
}

/** The reference shown for a chunk: its `ref`, else its id. */
export function refOf(chunk: Pick<Chunk, 'id' | 'ref'>): string {
  return chunk.ref || chunk.id;
}

/** The title without a leading "Chunk:" and without "(extension)", trimmed. */
export function displayTitle(title: string | undefined | null): string {
  return (title ?? '')
    .replace(/^\s*chunk:\s*/i, '')
    .replace(/\s*\(extension\)/gi, '')
    .trim();
}

/** The tags a reader sees: all but the hidden one. */
export function visibleTags(tags: string[] | undefined | null): string[] {
  return (tags ?? []).filter((tag) => typeof tag === 'string' && tag.trim().toLowerCase() !== HIDDEN_TAG);
}

/** The chunks of a list answer (records without an id left out). */
export function chunkList(raw: unknown): Chunk[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter((item): item is Chunk => !!item && typeof item === 'object' && typeof (item as Chunk).id === 'string');
}

/** The chunks a tab lists: its source's chunks that extend nothing. */
export function rootChunks(chunks: Chunk[], tab: ChunkSource): Chunk[] {
  return chunks.filter((chunk) => chunkSource(chunk) === tab && !chunk.extends);
}

/** The extensions shown inside a chunk: those extending its id or its reference. */
export function extensionsOf(chunks: Chunk[], parent: Pick<Chunk, 'id' | 'ref'>): Chunk[] {
  const ref = refOf(parent);
  return chunks.filter((chunk) => chunk.id !== parent.id && !!chunk.extends && (chunk.extends === parent.id || chunk.extends === ref));
}

/** The count on a list card: chunks that extend this id. */
export function extensionCount(chunks: Chunk[], id: string): number {
  let count = 0;
  for (const chunk of chunks) if (chunk.extends === id) count += 1;
  return count;
}

/** "1 extension", "2 extensions". */
export function extensionsLabel(count: number): string {
  return `${count} extension${count === 1 ? '' : 's'}`;
}

/**
 * The summary: the section under a "## Summary" heading, up to the next "## " heading; without one, the
 * content with every heading ("#" to "######" and blanks) and the rest of its line removed. Trimmed and
 * cut to 320 characters.
 */
export function chunkSummary(content: string | undefined | null): string {
  const text = (content ?? '').replace(/\r\n?/g, '\n');
  const heading = /^##[ \t]+summary[ \t]*$/im.exec(text);
  let summary: string;
  if (heading) {
    const rest = text.slice(heading.index + heading[0].length);
    const next = /^## /m.exec(rest);
    summary = next ? rest.slice(0, next.index) : rest;
  } else {
    summary = text.replace(/#{1,6}[ \t]+[^\n]*/g, '');
  }
  return summary.trim().slice(0, SUMMARY_MAX_CHARS);
}

/** The root chunks matching the search text (title or a tag) and the tag filter (one exact tag). */
export function filterChunks(roots: Chunk[], search: string, tag: string | null): Chunk[] {
  const needle = search.toLowerCase();
  return roots.filter((chunk) => {
    if (tag && !(chunk.tags ?? []).includes(tag)) return false;
    if (!needle) return true;
    if ((chunk.title ?? '').toLowerCase().includes(needle)) return true;
    return (chunk.tags ?? []).some((t) => typeof t === 'string' && t.toLowerCase().includes(needle));
  });
}

/** One chip per distinct visible tag of the tab's root chunks, sorted. */
export function tagChips(roots: Chunk[]): string[] {
  const tags = new Set<string>();
  for (const chunk of roots) for (const tag of visibleTags(chunk.tags)) tags.add(tag);
  return [...tags].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** What "Copy ref" puts on the clipboard: the reference, then a line with the extensions' references. */
export function copyRefText(chunk: Pick<Chunk, 'id' | 'ref'>, extensions: Array<Pick<Chunk, 'id' | 'ref'>>): string {
  const ref = refOf(chunk);
  return extensions.length ? `${ref}\nExtensions: ${extensions.map(refOf).join(', ')}` : ref;
}

/** The sentence of the export dialog. */
export function exportDescription(title: string, extensionCount: number): string {
  const more = extensionCount > 0 ? ` and ${extensionsLabel(extensionCount)}` : '';
  return `Writes ${title}${more} into .tessaryn/chunks.md in the selected project. Existing entries are updated in place.`;
}

/** The last `count` segments of a path ("a/b/c" of "/home/x/a/b/c"). */
export function lastSegments(path: string | undefined | null, count = 3): string {
  return (path ?? '')
    .split(/[\\/]+/)
    .filter((part) => part !== '')
    .slice(-count)
    .join('/');
}

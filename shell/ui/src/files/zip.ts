// The page's one zip writer (deflate level 6) and the hand-over of a file to the browser's download.
import { zipSync, type Zippable } from 'fflate';

export interface ZipEntry {
  /** The name inside the archive: relative, "/" between folders. */
  name: string;
  data: Uint8Array | string;
}

/** Why an archive name is refused ('' when it is fine): absolute, a ".." component, a backslash, or blank. */
export function zipNameProblem(name: string): string {
  if (!name || name.split('/').every((part) => part === '' || part === '.')) return 'Empty file name in archive';
  if (name.includes('\\')) return `Backslash in archive name: ${name}`;
  if (name.startsWith('/') || /^[A-Za-z]:/.test(name)) return `Absolute archive name: ${name}`;
  if (name.split('/').includes('..')) return `".." in archive name: ${name}`;
  if (name.includes('\0')) return `NUL in archive name: ${name}`;
  return '';
}

/** A zip archive of the entries; throws on a refused name or one given twice. */
export function zipFiles(entries: ZipEntry[]): Uint8Array {
  const tree: Zippable = {};
  const seen = new Set<string>();
  const encoder = new TextEncoder();
  for (const entry of entries) {
    const problem = zipNameProblem(entry.name);
    if (problem) throw new Error(problem);
    const name = entry.name.split('/').filter((part) => part !== '' && part !== '.').join('/');
    if (seen.has(name)) throw new Error(`File given twice in archive: ${name}`);
    seen.add(name);
    tree[name] = [typeof entry.data === 'string' ? encoder.encode(entry.data) : entry.data, { level: 6 }];
  }
  return zipSync(tree, { level: 6 });
}

/** Offers `blob` to the browser as a download named `name`. */
export function downloadBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

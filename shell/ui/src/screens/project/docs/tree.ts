// The rules of the Docs tab's folder tree and of new document names, apart from the screen.
import type { DocEntry } from '../../../api/docs';

/** A folder at this depth (0 for a folder at the top of docs/) is indented this far, in px. */
export const folderIndent = (level: number) => 16 + 16 * level;
/** A file inside a folder at this depth is indented this far, in px. */
export const fileIndent = (level: number) => 32 + 16 * level;

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Depth of a folder path: "a" is 0, "a/b" is 1. */
export const folderLevel = (folder: string) => folder.split('/').length - 1;

/** The last segment of a folder path. */
export const folderName = (folder: string) => folder.slice(folder.lastIndexOf('/') + 1);

/** Folders at the top of docs/ (no "/" or "\"), sorted. */
export function topFolders(folders: string[]): string[] {
  return folders.filter((f) => f !== '' && !/[/\\]/.test(f)).sort(byText);
}

/** The direct subfolders of `parent`, sorted. */
export function childFolders(folders: string[], parent: string): string[] {
  const prefix = `${parent}/`;
  return folders.filter((f) => f.startsWith(prefix) && !f.slice(prefix.length).includes('/') && f.length > prefix.length).sort(byText);
}

/** The documents directly in `folder` ("" for the top of docs/), in the listing's order. */
export function docsIn(docs: DocEntry[], folder: string): DocEntry[] {
  return docs.filter((d) => (d.folder ?? '') === folder);
}

/** A folder and every folder above it: what has to be expanded for it to show. */
export function withParents(folder: string): string[] {
  const parts = folder.split('/').filter(Boolean);
  return parts.map((_, i) => parts.slice(0, i + 1).join('/'));
}

/**
 * The path a new document is asked for: the trimmed name with every run of blanks turned into "-",
 * inside the chosen subfolder ("" or none for the top). The backend adds ".md" when needed.
 */
export function newDocPath(name: string, subfolder: string | null | undefined): string {
  const file = name.trim().replace(/\s+/g, '-');
  return subfolder ? `${subfolder}/${file}` : file;
}

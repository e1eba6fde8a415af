// `zipLocalFolder`: a folder the user granted in the browser, packed as one zip archive (files only;
// dependency, build and repository folders left out at any depth).
import { zipFiles, type ZipEntry } from './zip';

/** The part of the browser's folder handle this reader uses. */
export interface FolderHandle {
  kind: 'directory';
  name: string;
  values(): AsyncIterable<FolderHandle | FileHandle>;
}
export interface FileHandle {
  kind: 'file';
  name: string;
  getFile(): Promise<File>;
}

export const SKIPPED_FOLDERS: ReadonlySet<string> = new Set(['node_modules', '.git', 'dist', '.next', '__pycache__']);

/** The receiving route's body cap. */
export const UPLOAD_LIMIT_BYTES = 1024 * 1024 * 1024;

const mb = (bytes: number) => Math.ceil(bytes / (1024 * 1024));

export function tooLargeText(bytes: number, limit: number): string {
  return `Folder too large to upload from the browser (${mb(bytes)} MB; limit ${mb(limit)} MB)`;
}

/**
 * Every file under the folder by its "/"-separated relative path, as the walk finds it (not read
 * yet); throws once the bytes pass `limit`.
 */
export async function* folderFiles(root: FolderHandle, limit = UPLOAD_LIMIT_BYTES): AsyncGenerator<ZipEntry> {
  let total = 0;
  async function* walk(dir: FolderHandle, prefix: string): AsyncGenerator<ZipEntry> {
    for await (const entry of dir.values()) {
      if (entry.kind === 'directory') {
        if (!SKIPPED_FOLDERS.has(entry.name)) yield* walk(entry, `${prefix}${entry.name}/`);
      } else if (entry.kind === 'file') {
        const file = await entry.getFile();
        total += file.size;
        if (total > limit) throw new Error(tooLargeText(total, limit));
        yield { name: `${prefix}${entry.name}`, data: file };
      }
    }
  }
  yield* walk(root, '');
}

/**
 * The granted folder as a zip archive (deflate level 6, "application/zip"): the walk, the reading and
 * the packing of the files go on side by side.
 */
export async function zipLocalFolder(root: FolderHandle, limit = UPLOAD_LIMIT_BYTES): Promise<Blob> {
  const archive = await zipFiles(folderFiles(root, limit));
  if (archive.size > limit) throw new Error(tooLargeText(archive.size, limit));
  return archive;
}

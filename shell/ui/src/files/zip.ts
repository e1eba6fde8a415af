// The page's one zip writer (deflate level 6) and the hand-over of a file to the browser's download.
// Entries are read and packed by a few module workers at once, off the page's thread; the archive
// (fflate's `Zip`) is put together in the entries' order as their packed bytes come back.
import { Zip, type ZipInputFile } from 'fflate';
import { packEntry, type PackedEntry } from './zipPack';
import type { PackAnswer, PackRequest } from './zipWorker';

export interface ZipEntry {
  /** The name inside the archive: relative, "/" between folders. */
  name: string;
  /** The contents; a file (a `Blob`) is read by the packing worker that takes it. */
  data: Uint8Array | string | Blob;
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

/** The entries' archive names, cleaned of empty and "." parts; throws on a refused name or one given twice. */
export function archiveNames(entries: readonly ZipEntry[]): string[] {
  const seen = new Set<string>();
  return entries.map((entry) => {
    const problem = zipNameProblem(entry.name);
    if (problem) throw new Error(problem);
    const name = entry.name.split('/').filter((part) => part !== '' && part !== '.').join('/');
    if (seen.has(name)) throw new Error(`File given twice in archive: ${name}`);
    seen.add(name);
    return name;
  });
}

/** How many packing workers: one core left to the page, at most `MAX_WORKERS`. */
export const MAX_WORKERS = 8;
export function workerCount(cores: number | undefined, entries: number): number {
  return Math.max(1, Math.min(MAX_WORKERS, (cores || 2) - 1, entries));
}

/** Batches (of up to `BATCH_ENTRIES` entries or about `BATCH_BYTES`) handed to one worker before its first answer. */
const PER_WORKER = 3;
const BATCH_ENTRIES = 64;
const BATCH_BYTES = 1024 * 1024;
/** Below this many bytes in all, the entries are packed without workers. */
export const PACK_HERE_BYTES = 256 * 1024;

interface Batch {
  id: number;
  entries: { name: string; data: Uint8Array | Blob }[];
}
type Packer = (batch: Batch) => Promise<PackedEntry[]>;

/** Packs in the page's thread (a page without workers, or the unit tests). */
const packHere: Packer = async ({ entries }) => {
  const out: PackedEntry[] = [];
  for (const { name, data } of entries) out.push(packEntry(name, data instanceof Uint8Array ? data : new Uint8Array(await data.arrayBuffer())));
  return out;
};

/** A pool of packing workers; `null` where the page cannot start them. */
function startWorkers(count: number): { pack: Packer; slots: number; stop: () => void } | null {
  if (typeof Worker === 'undefined') return null;
  const workers: Worker[] = [];
  try {
    for (let i = 0; i < count; i += 1) workers.push(new Worker(new URL('./zipWorker.ts', import.meta.url), { type: 'module' }));
  } catch {
    for (const w of workers) w.terminate();
    return null;
  }
  const waiting = new Map<number, { resolve: (p: PackedEntry[]) => void; reject: (e: Error) => void }>();
  const load = workers.map(() => 0);
  const fail = (error: Error) => {
    for (const w of waiting.values()) w.reject(error);
    waiting.clear();
  };
  workers.forEach((worker, k) => {
    worker.onmessage = (event: MessageEvent<PackAnswer>) => {
      const answer = event.data;
      load[k] -= 1;
      const job = waiting.get(answer.id);
      waiting.delete(answer.id);
      if (!job) return;
      if ('error' in answer) job.reject(new Error(answer.error));
      else job.resolve(answer.packed);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      fail(new Error(`Archive worker failed${event.message ? `: ${event.message}` : ''}`));
    };
  });
  const pack: Packer = (batch) =>
    new Promise((resolve, reject) => {
      const k = load.indexOf(Math.min(...load));
      load[k] += 1;
      waiting.set(batch.id, { resolve, reject });
      workers[k].postMessage(batch satisfies PackRequest);
    });
  return { pack, slots: count * PER_WORKER, stop: () => workers.forEach((w) => w.terminate()) };
}

/** One packed entry as fflate's `Zip` takes it: the sizes and CRC known, the bytes handed over at once. */
function packedInput(filename: string, packed: PackedEntry): ZipInputFile {
  return { filename, size: packed.size, crc: packed.crc, compression: packed.compression };
}

/**
 * A zip archive ("application/zip") of the entries in their order; rejects on a refused name or one
 * given twice (before anything is read), or an entry that cannot be read.
 */
export async function zipFiles(entries: readonly ZipEntry[]): Promise<Blob> {
  const names = archiveNames(entries);
  const encoder = new TextEncoder();
  const bytesOf = (data: ZipEntry['data']) => (typeof data === 'string' ? encoder.encode(data) : data);
  const sizeOf = (data: ZipEntry['data']) => (typeof data === 'string' ? data.length : data instanceof Blob ? data.size : data.byteLength);

  // A small archive is packed here: starting the workers would cost more than it saves.
  const total = entries.reduce((sum, e) => sum + sizeOf(e.data), 0);
  const pool = total < PACK_HERE_BYTES ? null : startWorkers(workerCount(typeof navigator === 'undefined' ? undefined : navigator.hardwareConcurrency, entries.length));
  const pack = pool?.pack ?? packHere;
  const slots = pool?.slots ?? 1;

  const chunks: Uint8Array[] = [];
  const zip = new Zip();
  const finished = new Promise<Blob>((resolve, reject) => {
    zip.ondata = (error, chunk, final) => {
      if (error) return reject(error);
      chunks.push(chunk);
      if (final) resolve(new Blob(chunks as BlobPart[], { type: 'application/zip' }));
    };
  });

  try {
    await new Promise<void>((resolve, reject) => {
      const done: (PackedEntry | undefined)[] = new Array(entries.length);
      let next = 0; // the next entry to hand out
      let written = 0; // entries in the archive so far
      let running = 0;
      let failed = false;
      const write = () => {
        while (written < entries.length && done[written]) {
          const packed = done[written]!;
          done[written] = undefined;
          const input = packedInput(names[written], packed);
          zip.add(input);
          input.ondata!(null, packed.data as Uint8Array<ArrayBuffer>, true);
          written += 1;
        }
        if (written === entries.length) {
          zip.end();
          resolve();
        }
      };
      const fill = () => {
        while (!failed && next < entries.length && running < slots) {
          const first = next;
          const batch: Batch = { id: first, entries: [] };
          let bytes = 0;
          while (next < entries.length && batch.entries.length < BATCH_ENTRIES && (bytes === 0 || bytes + sizeOf(entries[next].data) <= BATCH_BYTES)) {
            bytes += sizeOf(entries[next].data);
            batch.entries.push({ name: names[next], data: bytesOf(entries[next].data) });
            next += 1;
          }
          running += 1;
          pack(batch).then(
            (packed) => {
              running -= 1;
              packed.forEach((p, i) => (done[first + i] = p));
              write();
              fill();
            },
            (error: unknown) => {
              failed = true;
              reject(error instanceof Error ? error : new Error(String(error)));
            },
          );
        }
      };
      if (entries.length === 0) write();
      else fill();
    });
    return await finished;
  } finally {
    pool?.stop();
  }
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

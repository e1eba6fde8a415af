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

/** Names entries one after the other: cleaned of empty and "." parts; throws on a refused name or one given twice. */
function archiveNamer(): (name: string) => string {
  const seen = new Set<string>();
  return (raw) => {
    const problem = zipNameProblem(raw);
    if (problem) throw new Error(problem);
    const name = raw.split('/').filter((part) => part !== '' && part !== '.').join('/');
    if (seen.has(name)) throw new Error(`File given twice in archive: ${name}`);
    seen.add(name);
    return name;
  };
}

/** How many packing workers: one core left to the page, at most `MAX_WORKERS`. */
export const MAX_WORKERS = 8;
export function workerCount(cores: number | undefined, entries: number): number {
  return Math.max(1, Math.min(MAX_WORKERS, (cores || 2) - 1, entries));
}

/** Batches (of up to `BATCH_ENTRIES` entries or about `BATCH_BYTES`) handed to one worker before its first answer. */
const PER_WORKER = 3;
const BATCH_ENTRIES = 32;
const BATCH_BYTES = 1024 * 1024;
/** The longest the page's thread takes entries before it lets other work run. */
const TURN_MS = 12;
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
 * A zip archive ("application/zip") of the entries in their order. A list is checked whole first; a
 * stream (a folder being walked) is packed as it comes, its reading beside the packing of what came
 * before. Rejects on a refused name or one given twice (a list's before anything is read), or an
 * entry that cannot be read.
 */
export async function zipFiles(source: readonly ZipEntry[] | AsyncIterable<ZipEntry>): Promise<Blob> {
  const list = Array.isArray(source) ? (source as readonly ZipEntry[]) : null;
  const encoder = new TextEncoder();
  const bytesOf = (data: ZipEntry['data']) => (typeof data === 'string' ? encoder.encode(data) : data);
  const sizeOf = (data: ZipEntry['data']) => (typeof data === 'string' ? data.length : data instanceof Blob ? data.size : data.byteLength);
  let nameOf = archiveNamer();
  if (list) {
    list.forEach((entry) => nameOf(entry.name));
    nameOf = archiveNamer();
  }
  const entries: AsyncIterator<ZipEntry> = list
    ? (async function* () {
        yield* list;
      })()
    : (source as AsyncIterable<ZipEntry>)[Symbol.asyncIterator]();

  // A small archive is packed here: starting the workers would cost more than it saves.
  const small = list !== null && list.reduce((sum, e) => sum + sizeOf(e.data), 0) < PACK_HERE_BYTES;
  const pool = small ? null : startWorkers(workerCount(typeof navigator === 'undefined' ? undefined : navigator.hardwareConcurrency, list ? list.length : MAX_WORKERS));
  const pack = pool?.pack ?? packHere;
  const slots = pool?.slots ?? 1;

  const chunks: Uint8Array[] = [];
  const zip = new Zip();
  const finished = new Promise<Blob>((resolve, reject) => {
    zip.ondata = (error, chunk, final) => {
      if (error) return reject(error);
      chunks.push(chunk);
      if (!final) return;
      // One part: a blob made of thousands of small parts costs the page's thread far more.
      const whole = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) {
        whole.set(c, at);
        at += c.length;
      }
      chunks.length = 0;
      resolve(new Blob([whole], { type: 'application/zip' }));
    };
  });

  try {
    await new Promise<void>((resolve, reject) => {
      const names: string[] = [];
      const done: (PackedEntry | undefined)[] = [];
      let written = 0; // entries in the archive so far
      let running = 0;
      let ended = false;
      let failed = false;
      let pulling = false;
      let batch: Batch | null = null;
      let batchBytes = 0;
      const fail = (error: unknown) => {
        failed = true;
        reject(error instanceof Error ? error : new Error(String(error)));
      };
      const write = () => {
        while (done[written]) {
          const packed = done[written]!;
          done[written] = undefined;
          const input = packedInput(names[written], packed);
          zip.add(input);
          input.ondata!(null, packed.data as Uint8Array<ArrayBuffer>, true);
          written += 1;
        }
        if (ended && running === 0 && written === names.length && !failed) {
          zip.end();
          resolve();
        }
      };
      const send = () => {
        const sent = batch!;
        batch = null;
        running += 1;
        pack(sent).then((packed) => {
          running -= 1;
          packed.forEach((p, i) => (done[sent.id + i] = p));
          write();
          void pull();
        }, fail);
      };
      // Takes entries while a worker can take more; a batch goes once it is full (or the entries end).
      const pull = async () => {
        if (pulling || ended || failed) return;
        pulling = true;
        try {
          let since = performance.now();
          while (running < slots && !failed) {
            // Entries that come without a wait (files already at hand) leave the page a turn now and then.
            if (performance.now() - since > TURN_MS) {
              await new Promise((turn) => setTimeout(turn, 0));
              since = performance.now();
            }
            const step = await entries.next();
            if (step.done) {
              ended = true;
              if (batch) send();
              write();
              return;
            }
            const name = nameOf(step.value.name);
            if (!batch) {
              batch = { id: names.length, entries: [] };
              batchBytes = 0;
            }
            names.push(name);
            batch.entries.push({ name, data: bytesOf(step.value.data) });
            batchBytes += sizeOf(step.value.data);
            if (batch.entries.length >= BATCH_ENTRIES || batchBytes >= BATCH_BYTES) send();
          }
        } catch (error) {
          fail(error);
        } finally {
          pulling = false;
        }
      };
      void pull();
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

// One archive entry packed for the zip writer: its CRC-32, and its bytes deflated at level 6 (or stored
// when the type or the bytes are compressed already, or deflate would not make it smaller). Runs in the packing
// workers, and on the calling thread where a page has no workers.
import { deflateSync } from 'fflate';

export const DEFLATE_LEVEL = 6;

/** Zip compression methods (APPNOTE 4.4.5). */
export const STORED = 0;
export const DEFLATED = 8;

export interface PackedEntry {
  crc: number;
  /** The original length. */
  size: number;
  compression: typeof STORED | typeof DEFLATED;
  data: Uint8Array;
}

/** Types whose contents are compressed already: stored as they are. */
const COMPRESSED_TYPES: ReadonlySet<string> = new Set([
  'png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'ico', 'heic',
  'gz', 'tgz', 'bz2', 'xz', 'zst', 'zip', 'jar', 'war', '7z', 'rar', 'br',
  'woff', 'woff2', 'mp3', 'mp4', 'm4a', 'ogg', 'webm', 'mov', 'pdf', 'docx', 'xlsx', 'pptx', 'apk',
]);

export function storedAsIs(name: string): boolean {
  const dot = name.lastIndexOf('.');
  return dot > name.lastIndexOf('/') && COMPRESSED_TYPES.has(name.slice(dot + 1).toLowerCase());
}

let table: Uint32Array | null = null;

/** CRC-32 (IEEE, as zip uses it). */
export function crc32(data: Uint8Array): number {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < data.length; i += 1) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

/**
 * Whether the bytes look compressed or encrypted already: their first 16 KB (at least 4 KB of them)
 * spend more than 7.9 bits a byte (random bytes read about 7.95 there, text 4 to 5, programs about 6),
 * where deflate would spend its time to win next to nothing.
 */
export function looksCompressed(data: Uint8Array): boolean {
  const n = Math.min(data.length, 16384);
  if (n < 4096) return false;
  const counts = new Uint32Array(256);
  for (let i = 0; i < n; i += 1) counts[data[i]] += 1;
  let bits = 0;
  for (const c of counts) if (c) bits -= (c / n) * Math.log2(c / n);
  return bits > 7.9;
}

export function packEntry(name: string, data: Uint8Array): PackedEntry {
  const crc = crc32(data);
  if (data.length > 0 && !storedAsIs(name) && !looksCompressed(data)) {
    const deflated = deflateSync(data, { level: DEFLATE_LEVEL });
    if (deflated.length < data.length) return { crc, size: data.length, compression: DEFLATED, data: deflated };
  }
  return { crc, size: data.length, compression: STORED, data };
}

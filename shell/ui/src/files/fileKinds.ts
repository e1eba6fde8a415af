// What a stored file really is, told by its first bytes (never by its name or a claimed type), and
// the conversion of a data URL to a Blob of that type for viewing.

export type ViewableKind = 'image/png' | 'image/jpeg' | 'image/gif' | 'image/webp' | 'application/pdf';

const starts = (bytes: Uint8Array, prefix: number[], offset = 0) => prefix.every((byte, i) => bytes[offset + i] === byte);
const ascii = (text: string) => Array.from(text, (c) => c.charCodeAt(0));

/** The type of an image (PNG, JPEG, GIF, WebP) or a PDF by its first bytes, else null. */
export function sniffViewable(bytes: Uint8Array): ViewableKind | null {
  if (starts(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png';
  if (starts(bytes, [0xff, 0xd8, 0xff])) return 'image/jpeg';
  if (starts(bytes, ascii('GIF87a')) || starts(bytes, ascii('GIF89a'))) return 'image/gif';
  if (starts(bytes, ascii('RIFF')) && starts(bytes, ascii('WEBP'), 8)) return 'image/webp';
  if (starts(bytes, ascii('%PDF-'))) return 'application/pdf';
  return null;
}

/** The bytes of a base64 data URL, else null. */
export function dataUrlBytes(dataUrl: string): Uint8Array | null {
  const match = /^data:[^,]*;base64,(.*)$/s.exec(dataUrl);
  if (!match) return null;
  try {
    const text = atob(match[1]);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

/** A Blob of the file's real type when it is an image or a PDF, else null (it is then not shown). */
export function viewableBlob(dataUrl: string): Blob | null {
  const bytes = dataUrlBytes(dataUrl);
  const kind = bytes ? sniffViewable(bytes) : null;
  return bytes && kind ? new Blob([bytes as BlobPart], { type: kind }) : null;
}

/** Reads a picked file as a data URL. */
export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error ?? new Error('The file could not be read'));
    reader.readAsDataURL(file);
  });
}

/** The first bytes of a picked file. */
export async function headOf(file: Blob, length = 16): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(0, length).arrayBuffer());
}

/**
 * Whether a file matches an `accept` list as a file picker reads it: extensions (".png", any letter
 * case), media types ("image/png") and type families ("image/*"), comma-separated; an empty list
 * takes every file.
 */
export function acceptsFile(accept: string | undefined, file: { name: string; type?: string }): boolean {
  const list = (accept ?? '').split(',').map((a) => a.trim().toLowerCase()).filter(Boolean);
  if (list.length === 0) return true;
  const name = file.name.toLowerCase();
  const type = (file.type ?? '').toLowerCase();
  return list.some((rule) => {
    if (rule.startsWith('.')) return name.length > rule.length && name.endsWith(rule);
    if (rule.endsWith('/*')) return type.startsWith(rule.slice(0, -1));
    return type === rule;
  });
}

// Small shared functions: identifiers, lists, clipboard, connections, pictures and dashboard values.

export function formatUuid(bytes: Uint8Array): string {
  const b = Uint8Array.from(bytes.slice(0, 16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** A random version-4 UUID. */
export function newUuid(): string {
  const c = typeof globalThis !== 'undefined' ? (globalThis.crypto as Crypto | undefined) : undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  return formatUuid(bytes);
}

/** Comma-separated text as a list: pieces trimmed, empty ones dropped. */
export function splitList(value: string): string[] {
  return value
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

export async function copyToClipboard(text: string): Promise<void> {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    /* fall back below */
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  Object.assign(area.style, { position: 'fixed', top: '0', left: '0', opacity: '0', pointerEvents: 'none' });
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    document.body.removeChild(area);
  }
}

export interface SavedConnection {
  id?: string;
  name?: string;
  host?: string;
  port?: number | string;
  username?: string;
  provider?: string;
  password?: string;
  privateKey?: string;
  hasPassword?: boolean;
  hasPrivateKey?: boolean;
  [key: string]: unknown;
}

const notBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

export function connectionHasCredentials(connection: SavedConnection | null | undefined): boolean {
  if (!connection) return false;
  return connection.hasPassword === true || connection.hasPrivateKey === true || notBlank(connection.password) || notBlank(connection.privateKey);
}

export function connectionCredentials(connection: SavedConnection): SavedConnection {
  const out: SavedConnection = {
    id: connection.id,
    name: connection.name,
    host: connection.host,
    port: connection.port,
    username: connection.username,
    provider: connection.provider,
  };
  if (notBlank(connection.password)) out.password = connection.password.trim();
  if (notBlank(connection.privateKey)) out.privateKey = connection.privateKey.trim();
  return out;
}

export interface NamedRecord {
  name?: string;
  [key: string]: unknown;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** Projects sorted by name, ignoring case and accents. */
export function sortProjectsByName<T extends NamedRecord>(projects: T[]): T[] {
  return [...projects].sort((a, b) => collator.compare(a.name ?? '', b.name ?? ''));
}

export const DEFAULT_DASH_IMAGE = '/assets/animation.gif';

export interface QuickLink {
  id: string;
  label: string;
  url: string;
}

export function validQuickLinks(value: unknown): QuickLink[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (v): v is QuickLink =>
      !!v && typeof v === 'object' && typeof v.id === 'string' && typeof v.label === 'string' && typeof v.url === 'string',
  );
}

export function monthlyAccountCost(accounts: unknown): number {
  if (!Array.isArray(accounts)) return 0;
  return accounts.reduce((sum: number, a) => sum + (a && typeof a.costMonthly === 'number' ? a.costMonthly : Number(a?.costMonthly) || 0), 0);
}

/** Target size of a picture shrunk to a largest width. */
export function shrunkSize(width: number, height: number, maxWidth: number): { width: number; height: number } {
  if (width <= maxWidth) return { width, height };
  return { width: maxWidth, height: Math.round((height * maxWidth) / width) };
}

/** Re-encodes a picture data URL as a JPEG no wider than `maxWidth`; GIFs and failures come back unchanged. */
export function shrinkImageDataUrl(dataUrl: string, maxWidth = 900): Promise<string> {
  if (/^data:image\/gif/i.test(dataUrl)) return Promise.resolve(dataUrl);
  return new Promise((resolve) => {
    try {
      const img = new Image();
      img.onload = () => {
        try {
          if (!img.width || !img.height) return resolve(dataUrl);
          const size = shrunkSize(img.width, img.height, maxWidth);
          const canvas = document.createElement('canvas');
          canvas.width = size.width;
          canvas.height = size.height;
          const ctx = canvas.getContext('2d');
          if (!ctx) return resolve(dataUrl);
          ctx.drawImage(img, 0, 0, size.width, size.height);
          resolve(canvas.toDataURL('image/jpeg', 0.72));
        } catch {
          resolve(dataUrl);
        }
      };
      img.onerror = () => resolve(dataUrl);
      img.src = dataUrl;
    } catch {
      resolve(dataUrl);
    }
  });
}

// Readers of the times the backend sends. Times without a zone (deploy history, health samples,
// activity items, last poll times) are UTC; the page shows them in local time.

const ZONED = /(Z|[+-]\d{2}:?\d{2})$/i;

/** A Date for a backend time: a text without "Z" or a numeric offset is read as UTC. Null when unreadable. */
export function parseBackendTime(value: unknown): Date | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (!text) return null;
  const iso = ZONED.test(text) ? text.replace(' ', 'T') : `${text.replace(' ', 'T')}Z`;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** Hours and minutes in US English 12-hour form ("3:07 PM"); empty for a time that cannot be read. */
export function clockTime(value: unknown): string {
  const date = parseBackendTime(value);
  return date ? date.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' }) : '';
}

/** The local date in US English numeric form ("3/8/2025"); "—" without a readable time. */
export function numericDate(value: unknown): string {
  const date = parseBackendTime(value);
  return date ? date.toLocaleDateString('en-US') : '—';
}

/** Local date and time ("3/8/2025, 12:30:00 AM"); the text itself when it cannot be read. */
export function localDateTime(value: unknown): string {
  const date = parseBackendTime(value);
  if (date) return date.toLocaleString('en-US');
  return typeof value === 'string' ? value : '';
}

// The project's cost ledger: manual expenses, hourly entries and the browser's time clock.
import { newUuid } from '../../../widgets/util';

export interface Receipt {
  name: string;
  url: string;
}

export interface Expense {
  id: string;
  date: string;
  vendor: string;
  description: string;
  amount: number;
  receipt?: Receipt;
}

export interface HourlyEntry {
  id: string;
  date: string;
  user: string;
  description: string;
  startTime: string;
  endTime: string;
  hourlyRate: number;
  pausedMinutes: number;
  billableMinutes: number;
  total: number;
}

export interface ClockSession {
  projectId: string;
  startedAt: string;
  hourlyRate: number;
  description: string;
  user: string;
  totalPausedMs: number;
  pauseStartedAt: string | null;
}

export const RECEIPT_LIMIT_BYTES = 2 * 1024 * 1024;
export const PROJECT_RECEIPTS_LIMIT_BYTES = 10 * 1024 * 1024;
export const clockKey = (projectId: string) => `tessaryn_hourly_clock_${projectId}`;

const pad = (n: number) => String(n).padStart(2, '0');
export const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const localTime = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;
export const utcDate = (d: Date) => d.toISOString().slice(0, 10);
export const cents = (value: number) => Math.round(value * 100) / 100;
export const money = (value: number) => (Number.isFinite(value) ? value : 0).toFixed(2);

/** A typed amount: a number, else 0. */
export function readAmount(text: string): number {
  const value = parseFloat(text);
  return Number.isFinite(value) ? value : 0;
}

const isObject = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);
export const expensesOf = (value: unknown): Expense[] => (Array.isArray(value) ? value.filter(isObject) : []) as unknown as Expense[];
export const hourlyOf = (value: unknown): HourlyEntry[] => (Array.isArray(value) ? value.filter(isObject) : []) as unknown as HourlyEntry[];

export function blankExpense(now = new Date()): Expense {
  return { id: newUuid(), date: utcDate(now), vendor: '', description: '', amount: 0 };
}

export function blankHourly(user: string, now = new Date()): HourlyEntry {
  return {
    id: newUuid(), date: localDate(now), user, description: '', startTime: '09:00', endTime: '17:00', hourlyRate: 0, pausedMinutes: 0,
    billableMinutes: 480, total: 0,
  };
}

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export interface Totals {
  manual: number;
  hourly: number;
  total: number;
  /** Year (or "Unknown") and its sum, newest year first. */
  byYear: Array<[string, number]>;
}

export function ledgerTotals(expenses: Expense[], hourly: HourlyEntry[]): Totals {
  const manual = expenses.reduce((sum, e) => sum + num(e.amount), 0);
  const hours = hourly.reduce((sum, h) => sum + num(h.total), 0);
  const years = new Map<string, number>();
  const add = (date: unknown, value: number) => {
    const year = typeof date === 'string' && date ? date.slice(0, 4) : 'Unknown';
    years.set(year, (years.get(year) ?? 0) + value);
  };
  for (const e of expenses) add(e.date, num(e.amount));
  for (const h of hourly) add(h.date, num(h.total));
  const byYear = [...years.entries()].sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0));
  return { manual, hourly: hours, total: manual + hours, byYear };
}

function atLocal(date: string, time: string): Date {
  const [y, m, d] = date.split('-').map((part) => parseInt(part, 10));
  const [hh, mm] = (time || '').split(':').map((part) => parseInt(part, 10));
  return new Date(y || 1970, (m || 1) - 1, d || 1, hh || 0, mm || 0);
}

/** Billable minutes and total of an hourly entry (a span over midnight gets a day added). */
export function computeHourly(entry: Pick<HourlyEntry, 'date' | 'startTime' | 'endTime' | 'pausedMinutes' | 'hourlyRate'>) {
  const start = atLocal(entry.date, entry.startTime);
  const end = atLocal(entry.date, entry.endTime);
  let span = end.getTime() - start.getTime();
  if (span < 0) span += 24 * 3600 * 1000;
  const paused = Math.max(0, num(entry.pausedMinutes)) * 60000;
  const billableMs = Math.max(0, span - paused);
  const rate = Math.max(0, num(entry.hourlyRate));
  return { billableMinutes: cents(billableMs / 60000), total: cents((billableMs / 3600000) * rate) };
}

/** Billable milliseconds of a running session at `now`. */
export function elapsedBillableMs(session: ClockSession, now: Date): number {
  let ms = now.getTime() - Date.parse(session.startedAt) - num(session.totalPausedMs);
  if (session.pauseStartedAt) ms -= now.getTime() - Date.parse(session.pauseStartedAt);
  return Math.max(0, ms);
}

/** "1h 5m", or "45m" under an hour; minutes rounded down. */
export function elapsedText(ms: number): string {
  const minutes = Math.floor(ms / 60000);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours}h ${minutes % 60}m` : `${minutes}m`;
}

/** The hourly entry a clock-out at `now` saves. */
export function entryFromSession(session: ClockSession, now: Date, id = newUuid()): HourlyEntry {
  const start = new Date(session.startedAt);
  const billable = elapsedBillableMs(session, now);
  const rate = Math.max(0, num(session.hourlyRate));
  return {
    id,
    date: localDate(start),
    user: session.user,
    description: session.description || 'Time entry',
    startTime: localTime(start),
    endTime: localTime(now),
    hourlyRate: rate,
    pausedMinutes: Math.round((now.getTime() - start.getTime() - billable) / 60000),
    billableMinutes: cents(billable / 60000),
    total: cents((billable / 3600000) * rate),
  };
}

/** The stored session of this project, or null (another project's or unreadable ones are ignored). */
export function readSession(projectId: string, stored: string | null): ClockSession | null {
  if (!stored) return null;
  try {
    const value = JSON.parse(stored) as unknown;
    if (isObject(value) && value.projectId === projectId && typeof value.startedAt === 'string' && value.startedAt) {
      return value as unknown as ClockSession;
    }
  } catch {
    /* unreadable: no session */
  }
  return null;
}

/** Sorted by date, newest first, entries without a date last. */
export function newestFirst<T extends { date?: string }>(items: T[]): T[] {
  return [...items].sort((a, b) => {
    if (!a.date && !b.date) return 0;
    if (!a.date) return 1;
    if (!b.date) return -1;
    return a.date < b.date ? 1 : a.date > b.date ? -1 : 0;
  });
}

/** Bytes a data URL holds (its base64 text, decoded length). */
export function dataUrlSize(url: string): number {
  const comma = url.indexOf(',');
  const body = comma >= 0 ? url.slice(comma + 1) : url;
  const padding = body.endsWith('==') ? 2 : body.endsWith('=') ? 1 : 0;
  return Math.floor((body.length * 3) / 4) - padding;
}

/** Bytes of every receipt of the project, leaving out the expense with `exceptId`. */
export function receiptBytes(expenses: Expense[], exceptId?: string): number {
  return expenses.reduce((sum, e) => sum + (e.id !== exceptId && e.receipt?.url ? dataUrlSize(e.receipt.url) : 0), 0);
}

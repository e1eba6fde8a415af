import { describe, expect, it } from 'vitest';
import { sniffViewable, viewableBlob } from '../../src/files/fileKinds';
import {
  blankExpense, blankHourly, computeHourly, dataUrlSize, elapsedBillableMs, elapsedText, entryFromSession, ledgerTotals, newestFirst,
  readSession, type ClockSession, type Expense, type HourlyEntry,
} from '../../src/screens/project/expenses/ledger';

const entry = (over: Partial<HourlyEntry>) => ({ date: '2026-03-10', startTime: '09:00', endTime: '17:00', pausedMinutes: 0, hourlyRate: 0, ...over });

describe('hourly entries', () => {
  it.each([
    ['over midnight with a pause', entry({ startTime: '22:00', endTime: '02:00', pausedMinutes: 30, hourlyRate: 60 }), 210, 210],
    ['a pause longer than the span', entry({ startTime: '10:00', endTime: '11:00', pausedMinutes: 90, hourlyRate: 60 }), 0, 0],
    ['a whole day at 50', entry({ hourlyRate: 50 }), 480, 400],
    ['negative rate and pause count 0', entry({ startTime: '10:00', endTime: '10:30', pausedMinutes: -5, hourlyRate: -10 }), 30, 0],
    ['cents are rounded', entry({ startTime: '10:00', endTime: '10:07', hourlyRate: 10 }), 7, 1.17],
  ])('%s', (_name, input, billable, total) => {
    expect(computeHourly(input)).toEqual({ billableMinutes: billable, total });
  });
});

describe('the time clock', () => {
  const start = new Date(2026, 2, 10, 9, 0);
  const session: ClockSession = {
    projectId: 'p1', startedAt: start.toISOString(), hourlyRate: 40, description: '', user: 'Ada', totalPausedMs: 0, pauseStartedAt: null,
  };

  it('clocking out 90 minutes after clocking in at 40 saves 60.00 and 90 minutes', () => {
    const out = entryFromSession(session, new Date(start.getTime() + 90 * 60000), 'e1');
    expect(out).toEqual({
      id: 'e1', date: '2026-03-10', user: 'Ada', description: 'Time entry', startTime: '09:00', endTime: '10:30', hourlyRate: 40,
      pausedMinutes: 0, billableMinutes: 90, total: 60,
    });
  });

  it('a pause still running at clock-out counts as paused', () => {
    const paused = { ...session, totalPausedMs: 10 * 60000, pauseStartedAt: new Date(start.getTime() + 60 * 60000).toISOString() };
    const now = new Date(start.getTime() + 90 * 60000);
    expect(elapsedBillableMs(paused, now)).toBe(50 * 60000);
    expect(entryFromSession(paused, now, 'e').pausedMinutes).toBe(40);
  });

  it.each([
    [45 * 60000, '45m'],
    [65 * 60000 + 59000, '1h 5m'],
    [0, '0m'],
  ])('%d ms shows %s', (ms, text) => expect(elapsedText(ms)).toBe(text));

  it('takes only a readable session of this project', () => {
    expect(readSession('p1', JSON.stringify(session))).toEqual(session);
    expect(readSession('p2', JSON.stringify(session))).toBeNull();
    expect(readSession('p1', '{broken')).toBeNull();
    expect(readSession('p1', JSON.stringify({ ...session, startedAt: '' }))).toBeNull();
  });
});

describe('ledger totals', () => {
  it('sums both kinds and buckets them by year, newest first, undated as Unknown', () => {
    const expenses = [
      { id: 'a', date: '2025-05-01', amount: 10 },
      { id: 'b', date: '', amount: 5 },
      { id: 'c', date: '2026-01-01' },
    ] as unknown as Expense[];
    const hourly = [{ id: 'h', date: '2026-02-02', total: 100 }] as unknown as HourlyEntry[];
    expect(ledgerTotals(expenses, hourly)).toEqual({ manual: 15, hourly: 100, total: 115, byYear: [['Unknown', 5], ['2026', 100], ['2025', 10]] });
  });

  it('sorts newest first with undated entries last', () => {
    const rows = [{ date: '2025-01-01' }, { date: '' }, { date: '2026-01-01' }];
    expect(newestFirst(rows).map((r) => r.date)).toEqual(['2026-01-01', '2025-01-01', '']);
  });

  it('a blank expense takes the UTC date and a blank hourly entry the local one', () => {
    const zone = process.env.TZ;
    process.env.TZ = 'Europe/Berlin';
    try {
      // 00:30 on 1 March in Berlin is still 28 February in UTC.
      const now = new Date('2026-02-28T23:30:00Z');
      expect(blankExpense(now).date).toBe('2026-02-28');
      expect(blankHourly('Ada', now)).toMatchObject({ date: '2026-03-01', user: 'Ada', startTime: '09:00', endTime: '17:00', billableMinutes: 480 });
    } finally {
      process.env.TZ = zone;
      if (zone === undefined) delete process.env.TZ;
    }
  });
});

describe('receipts', () => {
  const bytes = (...values: number[]) => new Uint8Array(values);
  const text = (s: string) => new TextEncoder().encode(s);
  it.each([
    ['PNG', bytes(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0), 'image/png'],
    ['JPEG', bytes(0xff, 0xd8, 0xff, 0xe0), 'image/jpeg'],
    ['GIF', text('GIF89a...'), 'image/gif'],
    ['WebP', text('RIFF\0\0\0\0WEBPVP8 '), 'image/webp'],
    ['PDF', text('%PDF-1.7'), 'application/pdf'],
    ['HTML named r.pdf', text('<html><script>'), null],
    ['RIFF without WEBP', text('RIFF\0\0\0\0WAVEfmt '), null],
    ['empty', bytes(), null],
  ])('%s is %s', (_name, head, kind) => expect(sniffViewable(head)).toBe(kind));

  it('views a data URL as a Blob of its real type, whatever the URL claims', () => {
    const pdf = `data:text/html;base64,${btoa('%PDF-1.4 x')}`;
    expect(viewableBlob(pdf)?.type).toBe('application/pdf');
    expect(viewableBlob(`data:image/png;base64,${btoa('<script>alert(1)</script>')}`)).toBeNull();
    expect(viewableBlob('data:image/png,plain')).toBeNull();
  });

  it('counts the decoded size of a data URL', () => {
    expect(dataUrlSize(`data:x;base64,${btoa('hello')}`)).toBe(5);
    expect(dataUrlSize(`data:x;base64,${btoa('hell')}`)).toBe(4);
  });
});

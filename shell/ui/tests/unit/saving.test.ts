import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Autosaver, SAVED_NOTICE_MS, type SaveStatus } from '../../src/state/autosave';
import { SerialWriter } from '../../src/state/serialWriter';

describe('autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function saver(save: (key: string, value: string) => Promise<unknown>) {
    const statuses: SaveStatus[] = [];
    const instance = new Autosaver<string>({ delayMs: 800, save, onStatus: (status) => statuses.push(status) });
    return { instance, statuses };
  }

  it('saves the newest text once the timer runs out, then shows Saved and later the time', async () => {
    const saves: Array<[string, string]> = [];
    const { instance, statuses } = saver(async (key, value) => void saves.push([key, value]));
    instance.schedule('a', 'h');
    await vi.advanceTimersByTimeAsync(500);
    instance.schedule('a', 'hello');
    await vi.advanceTimersByTimeAsync(799);
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toEqual([['a', 'hello']]);
    expect(statuses.map((s) => s.kind)).toEqual(['saving', 'saved']);
    await vi.advanceTimersByTimeAsync(SAVED_NOTICE_MS);
    expect(statuses.at(-1)?.kind).toBe('done');
  });

  it('a pending change belongs to its document: opening another saves it first', async () => {
    const saves: Array<[string, string]> = [];
    const { instance } = saver(async (key, value) => void saves.push([key, value]));
    instance.schedule('a', 'typed in a');
    instance.schedule('b', 'typed in b');
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toEqual([['a', 'typed in a']]);
    await vi.advanceTimersByTimeAsync(800);
    expect(saves).toEqual([['a', 'typed in a'], ['b', 'typed in b']]);
  });

  it('a failed save shows Not saved with the backend text and flush reports it', async () => {
    const { instance, statuses } = saver(async () => {
      throw new Error('Knowledge service is offline');
    });
    instance.schedule('a', 'x');
    expect(await instance.flush()).toBe(false);
    expect(statuses.at(-1)).toEqual({ kind: 'failed', message: 'Not saved: Knowledge service is offline' });
    await vi.advanceTimersByTimeAsync(SAVED_NOTICE_MS * 2);
    expect(statuses.some((s) => s.kind === 'saved' || s.kind === 'done')).toBe(false);
    expect(await instance.flush()).toBe(true);
  });
});

describe('serialised writer', () => {
  it('writes nothing before a load, then one at a time with the newest state next', async () => {
    const writes: number[] = [];
    let release: (() => void) | null = null;
    const results: Array<string | null> = [];
    const writer = new SerialWriter<number>({
      write: (state) => {
        writes.push(state);
        return new Promise<void>((resolve) => (release = resolve));
      },
      onResult: (failure) => results.push(failure),
    });
    expect(await writer.submit(1)).toBe(false);
    expect(writes).toEqual([]);
    writer.markLoaded();
    const first = writer.submit(2);
    const second = writer.submit(3);
    const third = writer.submit(4);
    expect(writes).toEqual([2]);
    release!();
    await first;
    await vi.waitFor(() => expect(writes).toEqual([2, 4]));
    release!();
    expect(await second).toBe(true);
    expect(await third).toBe(true);
    await writer.idle();
    expect(writes).toEqual([2, 4]);
  });

  it('reports a failed write and goes on with the next one', async () => {
    let fail = true;
    const results: Array<string | null> = [];
    const writer = new SerialWriter<string>({
      write: async () => {
        if (fail) throw new Error('disk full');
      },
      onResult: (failure) => results.push(failure),
    });
    writer.markLoaded();
    expect(await writer.submit('a')).toBe(false);
    fail = false;
    expect(await writer.submit('b')).toBe(true);
    expect(results).toEqual(['Not saved: disk full', null]);
  });
});

import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePolling, type PollingOptions } from '../../src/state/usePolling';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Poll = (signal: AbortSignal) => unknown;

function Poller({ poll, intervalMs, options }: { poll: Poll; intervalMs: number; options?: PollingOptions }) {
  usePolling(poll, intervalMs, options);
  return null;
}

let root: Root | null = null;

function render(poll: Poll, intervalMs: number, options?: PollingOptions) {
  if (!root) root = createRoot(document.createElement('div'));
  const r = root;
  act(() => r.render(<Poller poll={poll} intervalMs={intervalMs} options={options} />));
}

function unmount() {
  const r = root;
  root = null;
  act(() => r?.unmount());
}

/** A poll whose calls stay pending until resolved by hand, with the signals it was given. */
function pendingPoll() {
  const resolvers: Array<() => void> = [];
  const signals: AbortSignal[] = [];
  const poll = vi.fn((signal: AbortSignal) => {
    signals.push(signal);
    return new Promise<void>((resolve) => resolvers.push(resolve));
  });
  return { poll, signals, resolveAll: () => resolvers.splice(0).forEach((r) => r()) };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('usePolling', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    if (root) unmount();
    vi.useRealTimers();
  });

  it('calls at once, then once per interval', async () => {
    const poll = vi.fn();
    render(poll, 1000);
    expect(poll).toHaveBeenCalledTimes(1);
    await advance(999);
    expect(poll).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(poll).toHaveBeenCalledTimes(2);
    await advance(3000);
    expect(poll).toHaveBeenCalledTimes(5);
  });

  it('without `immediate` the first call comes one interval later', async () => {
    const poll = vi.fn();
    render(poll, 500, { immediate: false });
    expect(poll).not.toHaveBeenCalled();
    await advance(500);
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it('never overlaps: calls due while one runs are skipped, the next due one runs', async () => {
    const p = pendingPoll();
    render(p.poll, 100);
    await advance(1000);
    expect(p.poll).toHaveBeenCalledTimes(1);
    p.resolveAll();
    await advance(0);
    expect(p.poll).toHaveBeenCalledTimes(1);
    await advance(100);
    expect(p.poll).toHaveBeenCalledTimes(2);
  });

  it('stops when unmounted and aborts the signal of the running call', async () => {
    const p = pendingPoll();
    render(p.poll, 100);
    expect(p.signals[0].aborted).toBe(false);
    unmount();
    expect(p.signals[0].aborted).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    p.resolveAll();
    await advance(1000);
    expect(p.poll).toHaveBeenCalledTimes(1);
  });

  it('polls only while enabled', async () => {
    const poll = vi.fn();
    render(poll, 100, { enabled: false });
    await advance(1000);
    expect(poll).not.toHaveBeenCalled();

    render(poll, 100, { enabled: true });
    expect(poll).toHaveBeenCalledTimes(1);
    await advance(200);
    expect(poll).toHaveBeenCalledTimes(3);
    const signal = poll.mock.calls[2][0] as AbortSignal;

    render(poll, 100, { enabled: false });
    expect(signal.aborted).toBe(true);
    await advance(1000);
    expect(poll).toHaveBeenCalledTimes(3);
  });

  it('a failed call, thrown or rejected, does not stop polling', async () => {
    let n = 0;
    const poll = vi.fn(() => {
      n += 1;
      if (n === 1) throw new Error('thrown');
      if (n === 2) return Promise.reject(new Error('rejected'));
      return undefined;
    });
    render(poll, 100);
    await advance(300);
    expect(poll).toHaveBeenCalledTimes(4);
  });

  it('a new function takes over without restarting the timer', async () => {
    const first = vi.fn();
    const second = vi.fn();
    render(first, 100);
    await advance(50);
    render(second, 100);
    expect(second).not.toHaveBeenCalled();
    await advance(50);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(1);
  });
});

describe('usePolling with a key', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    if (root) unmount();
    vi.useRealTimers();
  });

  it('a new key aborts the running call, calls at once and keeps the interval from then on', async () => {
    const p = pendingPoll();
    render(p.poll, 1500, { key: 'job-a' });
    expect(p.poll).toHaveBeenCalledTimes(1);
    await advance(700);
    render(p.poll, 1500, { key: 'job-b' });
    // The call for job-a is still pending: its answer must be dropped, and job-b is asked at once.
    expect(p.signals[0].aborted).toBe(true);
    expect(p.poll).toHaveBeenCalledTimes(2);
    expect(p.signals[1].aborted).toBe(false);
    p.resolveAll();
    await advance(1499);
    expect(p.poll).toHaveBeenCalledTimes(2);
    await advance(1);
    expect(p.poll).toHaveBeenCalledTimes(3);
  });

  it('the same key on a new render changes nothing', async () => {
    const poll = vi.fn();
    render(poll, 1000, { key: 'job-a' });
    await advance(500);
    render(poll, 1000, { key: 'job-a' });
    expect(poll).toHaveBeenCalledTimes(1);
    await advance(500);
    expect(poll).toHaveBeenCalledTimes(2);
  });
});

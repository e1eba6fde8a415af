import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { useLoadedList, type LoadedList } from '../../src/state/useLoadedList';
import { useNodeList } from '../../src/state/vekState';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let seen: LoadedList<string> | null = null;

/** Starts a reload, with the state it sets at once rendered; await the result to let it finish. */
function reloadNow(): () => Promise<void> {
  let running: Promise<void> = Promise.resolve();
  act(() => {
    running = seen!.load();
  });
  return () => act(async () => running);
}

function Lister({ read, of }: { read: () => Promise<string[]>; of?: string }) {
  seen = useLoadedList(read, 'Could not load the list', of);
  return null;
}

/** A read whose answers are given one call at a time by the test. */
function scriptedRead() {
  const pending: Array<{ resolve: (rows: string[]) => void; reject: (e: unknown) => void }> = [];
  const read = () => new Promise<string[]>((resolve, reject) => pending.push({ resolve, reject }));
  const next = () => {
    const call = pending.shift();
    if (!call) throw new Error('no read is waiting');
    return call;
  };
  return { read, next, waiting: () => pending.length };
}

afterEach(() => {
  const r = root;
  root = null;
  seen = null;
  act(() => r?.unmount());
});

describe('useLoadedList', () => {
  it('reads on mount, empties the list on a failed reload and clears the error on the next good one', async () => {
    const script = scriptedRead();
    root = createRoot(document.createElement('div'));
    act(() => root!.render(<Lister read={script.read} />));
    expect(seen).toMatchObject({ items: [], loading: true, error: '' });
    expect(script.waiting()).toBe(1);

    await act(async () => script.next().resolve(['alpha', 'beta']));
    expect(seen).toMatchObject({ items: ['alpha', 'beta'], loading: false, error: '' });

    // A failure with its own message shows that message and drops the stale rows.
    let finish = reloadNow();
    expect(seen!.loading).toBe(true);
    script.next().reject(new Error('backend answered 503'));
    await finish();
    expect(seen).toMatchObject({ items: [], loading: false, error: 'backend answered 503' });

    // While the next read runs the old error is gone; a failure without a message shows the fallback.
    finish = reloadNow();
    expect(seen!.error).toBe('');
    script.next().reject('refused');
    await finish();
    expect(seen).toMatchObject({ items: [], error: 'Could not load the list' });

    finish = reloadNow();
    script.next().resolve(['gamma']);
    await finish();
    expect(seen).toMatchObject({ items: ['gamma'], loading: false, error: '' });
  });

  it('keeps what the screen sets until the next read, which uses the latest read function', async () => {
    const first = scriptedRead();
    const second = scriptedRead();
    root = createRoot(document.createElement('div'));
    act(() => root!.render(<Lister read={first.read} />));
    await act(async () => first.next().resolve(['a', 'b']));

    act(() => {
      seen!.setItems((rows) => rows.filter((row) => row !== 'a'));
      seen!.setError('Remove failed');
    });
    expect(seen).toMatchObject({ items: ['b'], error: 'Remove failed' });

    act(() => root!.render(<Lister read={second.read} />));
    expect(first.waiting() + second.waiting()).toBe(0);
    const finish = reloadNow();
    expect(first.waiting()).toBe(0);
    second.next().resolve(['c']);
    await finish();
    expect(seen).toMatchObject({ items: ['c'], error: '' });
  });

  it('reads again, with the latest read function, when what the list is of changes, and only then', async () => {
    const reads: string[] = [];
    const readOf = (project: string) => async () => {
      reads.push(project);
      return [`${project}-channel`];
    };
    root = createRoot(document.createElement('div'));
    await act(async () => root!.render(<Lister read={readOf('p1')} of="p1" />));
    await act(async () => root!.render(<Lister read={readOf('p1')} of="p1" />));
    expect(reads).toEqual(['p1']);
    await act(async () => root!.render(<Lister read={readOf('p2')} of="p2" />));
    expect(reads).toEqual(['p1', 'p2']);
    expect(seen).toMatchObject({ items: ['p2-channel'], loading: false });
  });
});

describe('useNodeList', () => {
  let node: ReturnType<typeof useNodeList<string[]>> | null = null;
  function NodeLister({ read }: { read: () => Promise<Record<string, unknown>> }) {
    node = useNodeList(read, (answer) => (Array.isArray(answer.items) ? (answer.items as string[]) : []), []);
    return null;
  }

  it('shows the rows and the offline text of an ok answer; a failed or refused read keeps them and still ends the loading', async () => {
    const answers: Array<() => Promise<Record<string, unknown>>> = [
      async () => ({ status: 'ok', items: ['a', 'b'], vek_available: false, warning: 'VEK is starting' }),
      () => Promise.reject(new Error('backend down')),
      async () => ({ status: 'error', error: 'no' }),
      async () => ({ status: 'ok', items: ['c'] }),
    ];
    let call = 0;
    root = createRoot(document.createElement('div'));
    act(() => root!.render(<NodeLister read={() => answers[call++]()} />));
    expect(node).toMatchObject({ rows: [], offline: '', loaded: false });
    await act(async () => node!.load());
    expect(node).toMatchObject({ rows: ['a', 'b'], offline: 'VEK is starting', loaded: true });
    for (let i = 0; i < 2; i++) {
      await act(async () => node!.load());
      expect(node).toMatchObject({ rows: ['a', 'b'], offline: 'VEK is starting', loaded: true });
    }
    await act(async () => node!.load());
    expect(node).toMatchObject({ rows: ['c'], offline: '', loaded: true });
  });
});

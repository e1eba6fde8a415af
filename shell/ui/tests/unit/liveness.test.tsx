// Liveness in the desktop window: the probe asks only the backend the shell named, and a backend
// that has gone shows Offline within one poll.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkBackendReachable } from '../../src/api/system';
import { ConnectivityProvider, REACHABILITY_CONFIRM_MS, REACHABILITY_INTERVAL_MS, useConnectivity } from '../../src/state/connectivity';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DESKTOP_PAGE = 'http://tessaryn.localhost:4000/';
const UNIT_PAGE = 'http://127.0.0.1:5173/';

type Happy = { happyDOM: { setURL: (url: string) => void } };
const setPage = (url: string) => (window as unknown as Happy).happyDOM.setURL(url);

/** A network where only the given addresses answer /health; records every address asked. */
function network(answering: string[]) {
  const asked: string[] = [];
  vi.stubGlobal('fetch', async (url: string) => {
    asked.push(url);
    if (answering.some((base) => url === `${base}/health`)) return new Response('{"status":"healthy"}', { status: 200, headers: { 'Content-Type': 'application/json' } });
    throw new TypeError('Failed to fetch');
  });
  return asked;
}

describe('the reachability probe in the desktop window', () => {
  beforeEach(() => setPage(DESKTOP_PAGE));
  afterEach(() => {
    delete window.__TESSARYN_BACKEND_PORT__;
    vi.unstubAllGlobals();
    setPage(UNIT_PAGE);
  });

  it('with its own backend gone, another backend on the default address does not count', async () => {
    window.__TESSARYN_BACKEND_PORT__ = 45123;
    const asked = network(['http://localhost:8000', 'http://127.0.0.1:8000']);
    expect(await checkBackendReachable()).toBe(false);
    expect(asked).toEqual(['http://127.0.0.1:45123/health']);
  });

  it('finds its own backend', async () => {
    window.__TESSARYN_BACKEND_PORT__ = 45123;
    network(['http://127.0.0.1:45123']);
    expect(await checkBackendReachable()).toBe(true);
  });

  it('without an injected port falls back to the default address', async () => {
    window.__TESSARYN_BACKEND_PORT__ = 0;
    const asked = network(['http://localhost:8000']);
    expect(await checkBackendReachable()).toBe(true);
    expect(asked).toEqual(['http://localhost:8000/health']);
  });
});

describe('the reachability probe in a browser tab', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    localStorage.clear();
    setPage(UNIT_PAGE);
  });

  it('with a chosen backend address, that address is the only one asked', async () => {
    setPage('http://localhost:3000/');
    localStorage.setItem('tessaryn_backend_url', 'http://127.0.0.1:9100');
    const asked = network(['http://localhost:8000', 'http://localhost:3000']);
    expect(await checkBackendReachable()).toBe(false);
    expect(asked).toEqual(['http://127.0.0.1:9100/health']);
  });
});

describe('the backend status in the desktop window', () => {
  let root: Root | null = null;
  let shown: boolean | null = null;
  const answers: boolean[] = [];

  function Status() {
    shown = useConnectivity().backendOnline;
    return null;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    setPage(DESKTOP_PAGE);
    window.__TESSARYN_BACKEND_PORT__ = 45123;
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
    delete window.__TESSARYN_BACKEND_PORT__;
    setPage(UNIT_PAGE);
  });

  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  /** Mounts the status with the backend's answers to successive probes (the last one repeats). */
  async function mount(sequence: boolean[]) {
    answers.splice(0, answers.length, ...sequence);
    vi.stubGlobal('fetch', async () => {
      const up = answers.length > 1 ? answers.shift()! : answers[0];
      if (!up) throw new TypeError('Failed to fetch');
      return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } });
    });
    root = createRoot(document.createElement('div'));
    const r = root;
    act(() =>
      r.render(
        <ConnectivityProvider>
          <Status />
        </ConnectivityProvider>,
      ),
    );
    await advance(0);
  }

  it('turns Offline within the poll after the backend died', async () => {
    await mount([true, false]);
    expect(shown).toBe(true);
    await advance(REACHABILITY_INTERVAL_MS);
    expect(shown).toBe(true); // one failed probe alone: not yet
    await advance(REACHABILITY_CONFIRM_MS);
    expect(shown).toBe(false);
  });

  it('stays Connected when the probe after a failure succeeds', async () => {
    await mount([true, false, true]);
    await advance(REACHABILITY_INTERVAL_MS + REACHABILITY_CONFIRM_MS);
    expect(shown).toBe(true);
    await advance(REACHABILITY_INTERVAL_MS);
    expect(shown).toBe(true);
  });
});

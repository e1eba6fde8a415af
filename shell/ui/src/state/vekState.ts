// The knowledge node's state as the header's VEK chip last saw it, for the screens whose records live
// in the node: the chip announces every change, and a screen refetches when the node turns connected.
import { useCallback, useEffect, useRef, useState } from 'react';

const EVENT = 'tessaryn:vek-state';

/** Called by the header's chip with each state it shows. */
export function announceVekState(state: string): void {
  window.dispatchEvent(new CustomEvent<string>(EVENT, { detail: state }));
}

/** Calls `onConnected` each time the node's state turns "connected" from another state. */
export function useVekConnected(onConnected: () => void): void {
  const latest = useRef(onConnected);
  useEffect(() => {
    latest.current = onConnected;
  });
  useEffect(() => {
    let last = '';
    const seen = (event: Event) => {
      const state = (event as CustomEvent<string>).detail;
      if (state === 'connected' && last !== '' && last !== 'connected') latest.current();
      last = state;
    };
    window.addEventListener(EVENT, seen);
    return () => window.removeEventListener(EVENT, seen);
  }, []);
}

/**
 * One read of a list the knowledge node keeps: an `ok` answer gives its rows and its offline text;
 * another answer or a failed read gives null, and the list on screen stays as it was.
 */
export async function readNodeList<T>(
  read: () => Promise<{ status?: unknown; vek_available?: unknown; warning?: unknown } & Record<string, unknown>>,
  rowsOf: (answer: Record<string, unknown>) => T,
): Promise<{ rows: T; offline: string } | null> {
  try {
    const answer = await read();
    return answer.status === 'ok' ? { rows: rowsOf(answer), offline: nodeOfflineText(answer) } : null;
  } catch {
    return null;
  }
}

/**
 * A list the knowledge node keeps, as a screen shows it: its rows (`initial` until a read gives them),
 * the node's offline text, whether a read has ended, and `load`, one read with `readNodeList` (a
 * failed read keeps what is shown). The latest `read` and `rowsOf` are the ones called.
 */
export function useNodeList<T>(
  read: () => Promise<{ status?: unknown; vek_available?: unknown; warning?: unknown } & Record<string, unknown>>,
  rowsOf: (answer: Record<string, unknown>) => T,
  initial: T,
) {
  const [rows, setRows] = useState<T>(initial);
  const [offline, setOffline] = useState('');
  const [loaded, setLoaded] = useState(false);
  const latest = useRef({ read, rowsOf });
  useEffect(() => {
    latest.current = { read, rowsOf };
  });
  const load = useCallback(async () => {
    const list = await readNodeList(latest.current.read, latest.current.rowsOf);
    if (list) {
      setRows(list.rows);
      setOffline(list.offline);
    }
    setLoaded(true);
  }, []);
  return { rows, offline, loaded, load };
}

/** The offline text of a list answer (`vek_available: false` beside a warning), else ''. */
export function nodeOfflineText(answer: { vek_available?: unknown; warning?: unknown }): string {
  if (answer.vek_available !== false) return '';
  return typeof answer.warning === 'string' && answer.warning ? answer.warning : 'The knowledge node is offline.';
}

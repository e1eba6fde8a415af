// The knowledge node's state as the header's VEK chip last saw it, for the screens whose records live
// in the node: the chip announces every change, and a screen refetches when the node turns connected.
import { useEffect, useRef } from 'react';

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

/** The offline text of a list answer (`vek_available: false` beside a warning), else ''. */
export function nodeOfflineText(answer: { vek_available?: unknown; warning?: unknown }): string {
  if (answer.vek_available !== false) return '';
  return typeof answer.warning === 'string' && answer.warning ? answer.warning : 'The knowledge node is offline.';
}

// The one polling hook of the page: every periodic check runs through it.
import { useEffect, useRef } from 'react';

export interface PollingOptions {
  /** Poll only while true (default true). Turning it off stops the timer and aborts the signal. */
  enabled?: boolean;
  /** Make the first call as soon as polling starts (default true), else one interval later. */
  immediate?: boolean;
  /**
   * What is being polled (a job id, a folder). A new key starts polling afresh: the running call's
   * signal is aborted, so its answer, which belongs to the old key, is dropped.
   */
  key?: string | number | null;
}

/**
 * Calls `poll` every `intervalMs` milliseconds while the component is mounted and polling is
 * enabled. Calls never overlap: a call that is due while the previous one still runs is skipped.
 * `poll` gets a signal that is aborted when polling stops or its key changes, so a late answer can
 * be dropped. A failed call is ignored and the next one runs on time. The latest `poll` is the one
 * called; passing a new function does not restart the timer.
 */
export function usePolling(poll: (signal: AbortSignal) => unknown, intervalMs: number, options: PollingOptions = {}): void {
  const { enabled = true, immediate = true, key = null } = options;
  const latest = useRef(poll);
  useEffect(() => {
    latest.current = poll;
  });

  useEffect(() => {
    if (!enabled) return;
    const controller = new AbortController();
    let running = false;
    const tick = () => {
      if (running || controller.signal.aborted) return;
      running = true;
      let result: unknown;
      try {
        result = latest.current(controller.signal);
      } catch {
        running = false;
        return;
      }
      Promise.resolve(result)
        .catch(() => {
          /* the next call runs on time */
        })
        .finally(() => {
          running = false;
        });
    };
    if (immediate) tick();
    const timer = setInterval(tick, intervalMs);
    return () => {
      controller.abort();
      clearInterval(timer);
    };
  }, [enabled, immediate, intervalMs, key]);
}

// Saving typed text by itself: each change restarts a timer; when it fires the newest text of that
// document is saved. A pending save belongs to the document it was typed in, and is flushed before
// another document opens or the screen is left.
import { useEffect, useMemo, useRef, useState } from 'react';
import { notSavedText } from '../projects/save';

export type SaveStatus =
  | { kind: 'idle' }
  | { kind: 'saving' }
  | { kind: 'saved' }
  | { kind: 'done'; at: Date }
  | { kind: 'failed'; message: string };

/** How long "Saved" shows before the time of the last save takes its place. */
export const SAVED_NOTICE_MS = 2500;

/** "Not saved: <the backend's text>". */
export const saveFailureText = notSavedText;

export interface AutosaverOptions<V> {
  delayMs: number;
  save: (documentKey: string, value: V) => Promise<unknown>;
  onStatus: (status: SaveStatus) => void;
}

export class Autosaver<V> {
  private pending: { key: string; value: V } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private running: Promise<boolean> = Promise.resolve(true);

  constructor(private readonly options: AutosaverOptions<V>) {}

  /** A change of `documentKey`: its newest value is saved once the timer runs out. */
  schedule(documentKey: string, value: V): void {
    if (this.pending && this.pending.key !== documentKey) void this.flush();
    this.pending = { key: documentKey, value };
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.options.delayMs);
  }

  /** Whether a change waits for its timer. */
  hasPending(): boolean {
    return this.pending !== null;
  }

  /**
   * Saves what is pending now and waits for every save in flight; true when all of them succeeded
   * (nothing pending counts as success).
   */
  flush(): Promise<boolean> {
    this.clearTimer();
    const next = this.pending;
    this.pending = null;
    const previous = this.running;
    const mine = previous.then(async (earlierOk) => {
      if (!next) return earlierOk;
      this.setStatus({ kind: 'saving' });
      try {
        await this.options.save(next.key, next.value);
        this.setStatus({ kind: 'saved' });
        this.clearNotice();
        this.noticeTimer = setTimeout(() => this.setStatus({ kind: 'done', at: new Date() }), SAVED_NOTICE_MS);
        return earlierOk;
      } catch (error) {
        this.clearNotice();
        this.setStatus({ kind: 'failed', message: saveFailureText(error) });
        return false;
      }
    });
    // A flush made while this one runs reports its failure too; once settled, the slate is clean.
    this.running = mine;
    void mine.finally(() => {
      if (this.running === mine) this.running = Promise.resolve(true);
    });
    return mine;
  }

  /** Drops a pending change without saving it (the document was deleted). */
  discard(): void {
    this.clearTimer();
    this.pending = null;
  }

  dispose(): void {
    this.clearTimer();
    this.clearNotice();
  }

  private setStatus(status: SaveStatus) {
    this.options.onStatus(status);
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private clearNotice() {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
  }
}

/**
 * The autosave of one editing screen. The latest `save` is the one called. Leaving the screen saves
 * what is pending.
 */
export function useAutosave<V>(delayMs: number, save: (documentKey: string, value: V) => Promise<unknown>) {
  const [status, setStatus] = useState<SaveStatus>({ kind: 'idle' });
  const latest = useRef(save);
  useEffect(() => {
    latest.current = save;
  });
  const saver = useMemo(
    () => new Autosaver<V>({ delayMs, save: (key, value) => latest.current(key, value), onStatus: setStatus }),
    [delayMs],
  );
  useEffect(
    () => () => {
      void saver.flush();
      saver.dispose();
    },
    [saver],
  );
  return { status, saver };
}

/** The text the status line shows: "Saving…", "Saved", the last save time, or the failure. */
export function saveStatusText(status: SaveStatus): string {
  switch (status.kind) {
    case 'saving':
      return 'Saving…';
    case 'saved':
      return 'Saved';
    case 'done':
      return `Saved at ${status.at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`;
    case 'failed':
      return status.message;
    default:
      return '';
  }
}

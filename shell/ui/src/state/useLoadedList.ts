// The list a screen shows from the backend: read when the screen opens and on every `load()`.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { errorText } from '../api/request';

export interface LoadedList<T> {
  items: T[];
  /** Changes the list shown, for example after a row was removed. */
  setItems: Dispatch<SetStateAction<T[]>>;
  loading: boolean;
  /** Why the last read failed, or what the screen put there since; '' for nothing to show. */
  error: string;
  setError: Dispatch<SetStateAction<string>>;
  /** Reads the list again; the error line is cleared while it runs. */
  load: () => Promise<void>;
}

/**
 * Reads a list with `read`: a failed read empties the list, so no stale rows stay on screen, and
 * shows the error's own message, else `failure`. The latest `read` is the one called; it is read again
 * whenever `of` (what the list is of, a project for example) changes.
 */
export function useLoadedList<T>(read: () => Promise<T[]>, failure: string, of: unknown = null): LoadedList<T> {
  const [items, setItems] = useState<T[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const latest = useRef({ read, failure });
  useEffect(() => {
    latest.current = { read, failure };
  });

  const load = useCallback(async () => {
    setError('');
    setLoading(true);
    try {
      setItems(await latest.current.read());
    } catch (e) {
      setItems([]);
      setError(errorText(e, latest.current.failure));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load, of]);

  return { items, setItems, loading, error, setError, load };
}

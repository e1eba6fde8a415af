// One list kept under one key of the profiles document: loaded on opening and again whenever the
// document changes, written whole through a serialised writer. After a failed load the list is not
// shown as empty and nothing is written until a load succeeds, so stored lists are never replaced.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { fetchProfiles, onDeployProfilesUpdated, saveProfileFieldsReporting } from '../api/deploy/profiles';
import { SerialWriter } from './serialWriter';

export interface ProfileList<T> {
  items: T[];
  loaded: boolean;
  loadError: string | null;
  saveError: string | null;
  retry: () => void;
  /** Shows `next` at once and writes it; ignored before a successful load. */
  update: (next: T[]) => void;
  /** Drops the item with this id, as `update` does. */
  remove: (id: string) => void;
}

/** Reads the document's list at `key`, keeping the entries `keep` accepts. */
export async function readProfileList<T>(key: string, keep: (value: unknown) => value is T): Promise<T[]> {
  const answer = await fetchProfiles(['dash_image']);
  const profiles = answer.profiles;
  if (answer.status !== 'ok' || !profiles || typeof profiles !== 'object' || Array.isArray(profiles)) {
    throw new Error(typeof answer.message === 'string' && answer.message ? answer.message : 'The profiles document could not be read');
  }
  const list = (profiles as Record<string, unknown>)[key];
  return Array.isArray(list) ? list.filter(keep) : [];
}

export function useProfileList<T extends { id: string }>(key: string, keep: (value: unknown) => value is T): ProfileList<T> {
  const [items, setItems] = useState<T[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const keepRef = useRef(keep);
  keepRef.current = keep;
  const writer = useMemo(
    () =>
      new SerialWriter<T[]>({
        write: async (list) => {
          const failure = await saveProfileFieldsReporting({ [key]: list });
          if (failure) throw new Error(failure);
        },
        onResult: setSaveError,
      }),
    [key],
  );
  const busy = useRef(0);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const list = await readProfileList(key, (value): value is T => keepRef.current(value));
      // A load that an own write overtook, or a newer load, does not replace what is shown.
      if (mine !== generation.current || busy.current > 0) return;
      writer.markLoaded();
      setItems(list);
      setLoaded(true);
      setLoadError(null);
    } catch (error) {
      if (mine !== generation.current) return;
      if (!writer.isLoaded()) setLoadError(`Could not read your saved list: ${error instanceof Error ? error.message : String(error)}`);
    }
  }, [key, writer]);

  useEffect(() => {
    void load();
    return onDeployProfilesUpdated(() => void load());
  }, [load]);

  const update = useCallback(
    (next: T[]) => {
      if (!writer.isLoaded()) return;
      setItems(next);
      busy.current++;
      void writer.submit(next).finally(() => {
        busy.current--;
        // The change event of the last write came while writes were still going: read once more.
        if (busy.current === 0) void load();
      });
    },
    [writer, load],
  );

  const remove = useCallback((id: string) => update(items.filter((item) => item.id !== id)), [items, update]);

  return { items, loaded, loadError, saveError, retry: () => void load(), update, remove };
}

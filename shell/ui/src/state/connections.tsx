// The saved server connections, as the backend keeps them.
import { createContext, useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { useRequired } from './useRequired';
import { getConnections, saveConnections } from '../api';
import { ApiError, errorText, fieldErrorsOf } from '../api/request';
import type { SavedConnection } from '../widgets/util';

export type ConnectionMap = Record<string, SavedConnection>;

export interface ConnectionsState {
  connections: ConnectionMap;
  /** Reads the saved connections from the backend; a failure keeps what is shown. */
  loadConnections: (signal?: AbortSignal) => Promise<void>;
  /**
   * Shows the new map at once, saves it and shows what the backend kept. A record under the empty key
   * is a new connection whose id the backend makes: the promise gives that id. A refused or failed save
   * puts back the map shown before and rejects with a ConnectionSaveError (the backend's reason).
   */
  updateConnections: (connections: ConnectionMap) => Promise<string | undefined>;
}

/** A connection save the backend refused: its message and the fields it named (the form's names). */
export class ConnectionSaveError extends Error {
  fields: Record<string, string[]>;
  constructor(message: string, fields: Record<string, string[]> = {}) {
    super(message);
    this.name = 'ConnectionSaveError';
    this.fields = fields;
  }
}

/** A failed save as the connection dialog shows it. */
export function saveRefusalOf(error: unknown): { message: string; fields: Record<string, string[]> } {
  if (error instanceof ConnectionSaveError) return { message: error.message, fields: error.fields };
  return { message: errorText(error, 'The connection could not be saved.'), fields: {} };
}

/** The refusal's fields by the form's names: "<id>.port" and "port" both become "port". */
function formFields(body: unknown): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [key, rules] of Object.entries(fieldErrorsOf(body))) {
    const name = key.split('.').pop() ?? key;
    out[name] = [...(out[name] ?? []), ...rules];
  }
  return out;
}

const ConnectionsContext = createContext<ConnectionsState | null>(null);

export function useConnections(): ConnectionsState {
  return useRequired(ConnectionsContext, 'useConnections must be used within a ConnectionsProvider');
}

export function ConnectionsProvider({ children }: { children: ReactNode }) {
  const [connections, setShown] = useState<ConnectionMap>({});
  const shown = useRef<ConnectionMap>({});
  const setConnections = useCallback((map: ConnectionMap) => {
    shown.current = map;
    setShown(map);
  }, []);

  const loadConnections = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const answer = await getConnections();
        if (!signal?.aborted && answer.status === 'ok' && answer.connections) setConnections(answer.connections as ConnectionMap);
      } catch {
        /* ignored */
      }
    },
    [setConnections],
  );

  const updateConnections = useCallback(
    async (map: ConnectionMap) => {
      const before = shown.current;
      const { ['']: unnamed, ...named } = map;
      setConnections(named);
      let answer;
      try {
        answer = await saveConnections(map);
      } catch (error) {
        setConnections(before);
        if (error instanceof ApiError) throw new ConnectionSaveError(error.message, formFields(error.responseData));
        throw new ConnectionSaveError(errorText(error, 'The connection could not be saved.'));
      }
      if (answer.status !== 'ok') {
        setConnections(before);
        throw new ConnectionSaveError(typeof answer.error === 'string' && answer.error ? answer.error : 'The connection could not be saved.', formFields(answer));
      }
      if (answer.connections && typeof answer.connections === 'object') setConnections(answer.connections as ConnectionMap);
      return unnamed && typeof answer.id === 'string' ? answer.id : undefined;
    },
    [setConnections],
  );

  const value = useMemo<ConnectionsState>(() => ({ connections, loadConnections, updateConnections }), [connections, loadConnections, updateConnections]);
  return <ConnectionsContext.Provider value={value}>{children}</ConnectionsContext.Provider>;
}

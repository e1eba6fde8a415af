// The saved server connections, as the backend keeps them.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { getConnections, saveConnections } from '../api';
import type { SavedConnection } from '../widgets/util';

export type ConnectionMap = Record<string, SavedConnection>;

export interface ConnectionsState {
  connections: ConnectionMap;
  /** Reads the saved connections from the backend; a failure keeps what is shown. */
  loadConnections: (signal?: AbortSignal) => Promise<void>;
  /**
   * Shows the new map at once, saves it and shows what the backend kept. A record under the empty key
   * is a new connection whose id the backend makes: the promise gives that id (none when the save failed).
   */
  updateConnections: (connections: ConnectionMap) => Promise<string | undefined>;
}

const ConnectionsContext = createContext<ConnectionsState | null>(null);

export function useConnections(): ConnectionsState {
  const value = useContext(ConnectionsContext);
  if (!value) throw new Error('useConnections must be used within a ConnectionsProvider');
  return value;
}

export function ConnectionsProvider({ children }: { children: ReactNode }) {
  const [connections, setConnections] = useState<ConnectionMap>({});

  const loadConnections = useCallback(async (signal?: AbortSignal) => {
    try {
      const answer = await getConnections();
      if (!signal?.aborted && answer.status === 'ok' && answer.connections) setConnections(answer.connections as ConnectionMap);
    } catch {
      /* ignored */
    }
  }, []);

  const updateConnections = useCallback(async (map: ConnectionMap) => {
    const { ['']: unnamed, ...named } = map;
    setConnections(named);
    try {
      const answer = await saveConnections(map);
      if (answer.status === 'ok' && answer.connections && typeof answer.connections === 'object') {
        setConnections(answer.connections as ConnectionMap);
      }
      if (unnamed && answer.status === 'ok' && typeof answer.id === 'string') return answer.id;
    } catch (error) {
      console.error('Failed to sync connections to backend:', error instanceof Error ? error.message : error);
    }
    return undefined;
  }, []);

  const value = useMemo<ConnectionsState>(() => ({ connections, loadConnections, updateConnections }), [connections, loadConnections, updateConnections]);
  return <ConnectionsContext.Provider value={value}>{children}</ConnectionsContext.Provider>;
}

// The page's state after sign-in, as focused providers (preferences, connectivity, connections,
// projects), and the first load that fills them.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { ConnectionsProvider, useConnections } from './connections';
import { ConnectivityProvider, waitForBackend } from './connectivity';
import { importLegacyBrowserData } from './legacyImport';
import { PreferencesProvider } from './preferences';
import { ProjectsProvider, useProjects } from './projects';

const LoadingContext = createContext<boolean>(true);

/** True until the first load has read the connections and the projects. */
export function useInitialLoading(): boolean {
  return useContext(LoadingContext);
}

/**
 * The first load: the one-time import of old browser data, a wait for the backend, then the saved
 * connections and the projects, in this order.
 */
function InitialLoad({ children }: { children: ReactNode }) {
  const { loadConnections } = useConnections();
  const { loadProjects } = useProjects();
  const [isLoading, setIsLoading] = useState(true);

  useEffect(() => {
    const controller = new AbortController();
    const { signal } = controller;
    (async () => {
      await importLegacyBrowserData();
      await waitForBackend(signal);
      if (signal.aborted) return;
      await loadConnections(signal);
      await loadProjects(signal);
      if (!signal.aborted) setIsLoading(false);
    })();
    return () => controller.abort();
  }, [loadConnections, loadProjects]);

  return <LoadingContext.Provider value={isLoading}>{children}</LoadingContext.Provider>;
}

export function AppStateProvider({ children }: { children: ReactNode }) {
  return (
    <PreferencesProvider>
      <ConnectivityProvider>
        <ConnectionsProvider>
          <ProjectsProvider>
            <InitialLoad>{children}</InitialLoad>
          </ProjectsProvider>
        </ConnectionsProvider>
      </ConnectivityProvider>
    </PreferencesProvider>
  );
}

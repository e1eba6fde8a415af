// The page's state after sign-in, as focused providers (preferences, connectivity, connections,
// projects), and the first load that fills them.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { ConnectionsProvider, useConnections } from './connections';
import { ConnectivityProvider, useConnectivity, waitForBackend } from './connectivity';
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

  return (
    <LoadingContext.Provider value={isLoading}>
      {!isLoading && <ReloadWhenConnected />}
      {children}
    </LoadingContext.Provider>
  );
}

/**
 * After the first load: the connections and the projects read again each time the backend answers
 * again after being gone, and the projects read as soon as the backend answers while they could not
 * be read yet (a first load that met no backend).
 */
function ReloadWhenConnected() {
  const { backendOnline, reconnects } = useConnectivity();
  const { loadConnections } = useConnections();
  const { loaded, loadProjects } = useProjects();

  useEffect(() => {
    if (reconnects === 0) return;
    const controller = new AbortController();
    void (async () => {
      await loadConnections(controller.signal);
      await loadProjects(controller.signal);
    })();
    return () => controller.abort();
  }, [reconnects, loadConnections, loadProjects]);

  useEffect(() => {
    if (!backendOnline || loaded) return;
    const controller = new AbortController();
    void (async () => {
      await loadConnections(controller.signal);
      await loadProjects(controller.signal);
    })();
    return () => controller.abort();
  }, [backendOnline, loaded, loadConnections, loadProjects]);
  return null;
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

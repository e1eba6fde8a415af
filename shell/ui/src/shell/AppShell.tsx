// The application shell: sidebar, header and the routed content area.
import { getBackendBase } from '../api/address';
import { useInitialLoading } from '../state/AppStateProvider';
import { useConnectivity } from '../state/connectivity';
import { Spinner } from '../widgets/Spinner';
import { Header } from './Header';
import { AppRoutes } from './routes';
import { RouteTransition } from './RouteTransition';
import { Sidebar } from './Sidebar';

/** What every page says while the backend does not answer: what it shows may be out of date or empty. */
export function BackendUnreachableNotice() {
  const { backendUnreachable } = useConnectivity();
  if (!backendUnreachable) return null;
  return (
    <div role="alert" data-testid="backend-unreachable" className="mb-6 rounded-xl border border-red-400/30 bg-red-400/10 px-4 py-3 text-sm text-red-700 dark:text-red-200">
      The Tessaryn backend cannot be reached at <code className="font-mono">{getBackendBase()}</code>. What this page shows may be
      out of date; it reconnects by itself once the backend answers again.
    </div>
  );
}

export function AppShell() {
  const isLoading = useInitialLoading();
  // A screen mounted afresh when the backend is back reads its data again (see Connectivity.reconnects).
  const { reconnects } = useConnectivity();
  return (
    <div className="pallox-shell flex min-h-screen h-screen w-full">
      <Sidebar />
      <div className="flex-1 min-w-0 flex flex-col h-screen">
        <Header />
        <main className="flex-1 overflow-y-auto no-scrollbar pallox-scrollbar p-4 md:p-8">
          <div className="mx-auto w-full max-w-[72rem] pb-12">
            <BackendUnreachableNotice />
            {isLoading ? <Spinner label="Loading..." /> : <RouteTransition key={reconnects} render={(location) => <AppRoutes location={location} />} />}
          </div>
        </main>
      </div>
    </div>
  );
}

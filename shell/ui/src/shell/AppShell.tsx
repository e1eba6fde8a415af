// The application shell: sidebar, header and the routed content area.
import { useInitialLoading } from '../state/AppStateProvider';
import { Spinner } from '../widgets/Spinner';
import { Header } from './Header';
import { AppRoutes } from './routes';
import { RouteTransition } from './RouteTransition';
import { Sidebar } from './Sidebar';

export function AppShell() {
  const isLoading = useInitialLoading();
  return (
    <div className="pallox-shell flex min-h-screen h-screen w-full">
      <Sidebar />
      <div className="flex-1 min-w-0 flex flex-col h-screen">
        <Header />
        <main className="flex-1 overflow-y-auto no-scrollbar pallox-scrollbar p-4 md:p-8">
          <div className="mx-auto w-full max-w-[72rem] pb-12">
            {isLoading ? <Spinner label="Loading..." /> : <RouteTransition render={(location) => <AppRoutes location={location} />} />}
          </div>
        </main>
      </div>
    </div>
  );
}

// The route table, built from the screen registry: every screen and where it is reached.
import type { ReactNode } from 'react';
import { Navigate, useParams, useRoutes, type Location, type RouteObject } from 'react-router';
import { NotFound } from '../screens/NotFound';
import { Placeholder } from '../screens/Placeholder';
import { PROJECT_BASE, REDIRECTS, SCREENS, isProjectPath, type Redirect, type Screen } from '../screens/registry';
import { useProjects } from '../state/projects';
import { AdminRouteGuard } from './AdminRouteGuard';
import { ProjectLayout } from './ProjectLayout';

function RedirectTo({ to }: { to: Redirect['to'] }) {
  const params = useParams();
  const { activeProject } = useProjects();
  return <Navigate to={to(params, activeProject)} replace />;
}

function screenElement(screen: Screen) {
  const element = screen.component ? (
    <screen.component />
  ) : (
    <Placeholder title={screen.title} purpose={screen.purpose} inProject={isProjectPath(screen.path)} />
  );
  return screen.adminOnly ? <AdminRouteGuard>{element}</AdminRouteGuard> : element;
}

/** A registry path relative to its parent route: the project layout's, or the root. */
function relative(path: string): string {
  return isProjectPath(path) ? path.slice(PROJECT_BASE.length + 1) : path.replace(/^\//, '');
}

function routeOf(path: string, element: ReactNode): RouteObject {
  return path === '/' ? { index: true, element } : { path: relative(path), element };
}

/** Routes of the registry's screens and redirects: top-level ones, then those inside the project layout. */
export function routeTable(screens: Screen[] = SCREENS, redirects: Redirect[] = REDIRECTS): RouteObject[] {
  const entries = [
    ...screens.map((s) => ({ path: s.path, element: screenElement(s) })),
    ...redirects.map((r) => ({ path: r.path, element: <RedirectTo to={r.to} /> })),
  ];
  return [
    ...entries.filter((e) => !isProjectPath(e.path)).map((e) => routeOf(e.path, e.element)),
    {
      path: relative(PROJECT_BASE),
      element: <ProjectLayout />,
      children: entries.filter((e) => isProjectPath(e.path)).map((e) => routeOf(e.path, e.element)),
    },
    { path: '*', element: <NotFound /> },
  ];
}

const ROUTES = routeTable();

export function AppRoutes({ location }: { location?: Location }) {
  return useRoutes(ROUTES, location);
}

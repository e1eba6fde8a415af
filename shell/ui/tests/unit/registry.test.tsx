import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation, type RouteObject } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NAV_FOLDERS, PROJECT_BASE, REDIRECTS, SCREENS, isProjectPath, type Screen } from '../../src/screens/registry';
import { navGroup, navPaths, sidebarSections, type NavContext, type NavLink, type NavNode } from '../../src/shell/navigation';
import { AppRoutes, routeTable } from '../../src/shell/routes';
import { Sidebar } from '../../src/shell/Sidebar';

// The screens read the page's state through these hooks; the tests set what they answer.
const auth = { authRequired: true, user: { is_admin: true } as { is_admin: boolean } | null };
const PROJECT = { id: 'p1', slug: 'myapp', name: 'My App' };
let activeProject: typeof PROJECT | null = PROJECT;

vi.mock('../../src/auth/AuthProvider', () => ({ useAuth: () => auth }));
vi.mock('../../src/state/projects', () => ({
  useProjects: () => ({ projects: [PROJECT], activeProject, selectProject: () => {} }),
}));
vi.mock('../../src/state/connections', () => ({ useConnections: () => ({ connections: {} }) }));
vi.mock('../../src/state/connectivity', () => ({ useConnectivity: () => ({ backendOnline: true, setBackendOnline: () => {} }) }));
// No network: the project layout warms the deploy history and the sidebar asks for updates.
vi.mock('../../src/api', async (original) => ({
  ...(await original<typeof import('../../src/api')>()),
  prefetchDeployHistory: async () => true,
  checkForUpdate: async () => undefined,
}));
vi.mock('../../src/state/preferences', () => ({ usePreferences: () => ({ sidebarOpen: true, setSidebarOpen: () => {} }) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ADMIN: NavContext = { project: PROJECT, isAdmin: true };
const withNav = SCREENS.filter((s) => s.nav);

/** Every link of a list of sidebar nodes, children and folder entries included. */
function links(nodes: NavNode[]): NavLink[] {
  return nodes.flatMap((n) => (n.kind === 'link' ? [n, ...links(n.children)] : links(n.children)));
}

/** The addresses a route table matches, as absolute patterns. */
function routePaths(routes: RouteObject[], base = ''): string[] {
  return routes.flatMap((r) => {
    const own = r.index ? base || '/' : r.path === '*' ? '*' : `${base}/${r.path}`;
    return [own, ...routePaths(r.children ?? [], own)];
  });
}

/** The address a registry pattern has for the test project and an item id. */
function concrete(path: string): string {
  return path.replace(':slug', PROJECT.slug).replace(/:(\w+)/g, 'item-1');
}

describe('screen registry', () => {
  it('ids and addresses are unique, absolute, and project screens are in the project group', () => {
    const paths = [...SCREENS.map((s) => s.path), ...REDIRECTS.map((r) => r.path)];
    expect(new Set(SCREENS.map((s) => s.id)).size).toBe(SCREENS.length);
    expect(new Set(paths).size).toBe(paths.length);
    for (const path of paths) expect(path.startsWith('/'), path).toBe(true);
    for (const s of withNav) expect(s.nav!.group === 'project', s.id).toBe(isProjectPath(s.path));
  });

  it('children name a parent with an entry in their group, folder entries a folder of their group', () => {
    for (const s of withNav) {
      if (s.nav!.parent) expect(SCREENS.find((p) => p.id === s.nav!.parent)?.nav?.group, s.id).toBe(s.nav!.group);
      if (s.nav!.folder) expect(NAV_FOLDERS.find((f) => f.id === s.nav!.folder)?.group, s.id).toBe(s.nav!.group);
    }
  });

  it('the route table has every screen and redirect exactly once, project screens inside the project layout', () => {
    const table = routeTable();
    const paths = routePaths(table);
    const expected = [...SCREENS.map((s) => s.path), ...REDIRECTS.map((r) => r.path), PROJECT_BASE, '*'];
    expect([...paths].sort()).toEqual([...expected].sort());
    const layout = table.find((r) => `/${r.path}` === PROJECT_BASE)!;
    expect(routePaths(layout.children ?? [], PROJECT_BASE).sort()).toEqual(expected.filter(isProjectPath).sort());
  });

  it('the sidebar has every entry of the registry exactly once, in order, and no screen without one', () => {
    const shown = [...links(sidebarSections(ADMIN).flatMap((s) => s.nodes)), ...links(navGroup('footer', ADMIN))];
    expect(shown.map((l) => l.id).sort()).toEqual(withNav.map((s) => s.id).sort());
    const byId = new Map(SCREENS.map((s) => [s.id, s]));
    for (const link of shown) {
      const screen = byId.get(link.id) as Screen;
      expect(link.label).toBe(screen.nav!.label);
      expect(link.icon).toBe(screen.icon);
      expect(link.path).toBe(screen.path.replace(':slug', PROJECT.slug));
    }
    expect(new Set(navPaths(sidebarSections(ADMIN))).size).toBe(navPaths(sidebarSections(ADMIN)).length);
  });

  it('keeps the sidebar as it was: sections, labels, order, folders and nesting', () => {
    const tree = (nodes: NavNode[]): unknown[] => nodes.map((n) => (n.children.length ? { [n.label]: tree(n.children) } : n.label));
    const sections = sidebarSections(ADMIN);
    expect(sections.map((s) => s.title)).toEqual(['Main', 'My App', 'Manage']);
    expect(tree(sections[0].nodes)).toEqual(['Dashboard', 'Projects', 'Services', 'Notepad', 'Knowledge Base', 'Chunks', 'Commands', 'Olvanor Library']);
    expect(links(sections[1].nodes).map((l) => l.path)).toEqual(
      ['overview', 'info', 'deploy', 'scripts', 'tasks', 'terminal', 'backups', 'expenses', 'docs', 'release-notes'].map((s) => `/projects/myapp/${s}`),
    );
    expect(tree(sections[1].nodes)).toEqual(['Overview', 'Project Info', 'Deploy', 'Scripts', 'Tasks', 'Terminal', 'Backups', 'Expenses', 'Docs', 'Release Notes']);
    expect(tree(sections[2].nodes)).toEqual([
      'Accounts', 'Service Compare', 'Servers', 'Plugins', 'Install Server', 'ZOM Sync', 'Built-in Agents',
      { 'Agent roles': ['Cursor, Claude Code & Codex'] },
      { 'Instructions & Guides': ['Git Setup Guide', 'Plugin Development Guide', 'VEK Guide', 'Agent Roles Guide'] },
      'Users', 'Settings',
    ]);
    expect(links(navGroup('footer', ADMIN)).map((l) => [l.label, l.path])).toEqual([['Release notes', '/release-notes']]);
  });

  it('administrator-only entries and the project section depend on the context', () => {
    const plain = sidebarSections({ project: null, isAdmin: false });
    expect(plain.map((s) => s.id)).toEqual(['main', 'manage']);
    const ids = links(plain.flatMap((s) => s.nodes)).map((l) => l.id);
    for (const s of withNav) expect(ids.includes(s.id), s.id).toBe(s.nav!.group !== 'project' && s.nav!.group !== 'footer' && !s.adminOnly);
    expect(sidebarSections({ project: { slug: 'x' }, isAdmin: false })[1].title).toBe('x');
  });
});

describe('the registry in the page', () => {
  let root: Root;
  let container: HTMLElement;
  let where = '';

  function Where() {
    where = useLocation().pathname;
    return null;
  }

  let shown = 0;
  function show(path: string, element: ReactNode) {
    shown += 1;
    act(() =>
      root.render(
        <MemoryRouter key={shown} initialEntries={[path]}>
          {element}
          <Where />
        </MemoryRouter>,
      ),
    );
  }

  beforeEach(() => {
    container = document.createElement('div');
    document.body.appendChild(container);
    root = createRoot(container);
    auth.user = { is_admin: true };
    activeProject = PROJECT;
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  it.each(SCREENS.map((s) => [s.path, s] as const))('%s shows its screen', (_path, screen) => {
    show(concrete(screen.path), <AppRoutes />);
    if (screen.component) {
      expect(container.querySelector('[data-testid="placeholder-screen"]')).toBeNull();
      expect(container.querySelector('[data-testid="not-found"]')).toBeNull();
    } else {
      const heading = container.querySelector('[data-testid="placeholder-screen"] h1')?.textContent;
      expect(heading).toBe(isProjectPath(screen.path) ? `${screen.title} · ${PROJECT.name}` : screen.title);
      expect(container.textContent).toContain(screen.purpose);
    }
  });

  it('redirects and guards work as before', () => {
    show('/projects/myapp/development', <AppRoutes />);
    expect(where).toBe('/projects/myapp/scripts');
    show('/deploy', <AppRoutes />);
    expect(where).toBe('/projects/myapp/deploy');
    activeProject = null;
    show('/deploy', <AppRoutes />);
    expect(where).toBe('/projects');
    auth.user = { is_admin: false };
    show('/settings/users', <AppRoutes />);
    expect(where).toBe('/settings');
    show('/no/such/address', <AppRoutes />);
    expect(container.querySelector('[data-testid="not-found"]')).not.toBeNull();
  });

  it('the sidebar shows every entry once and leads to its screen', () => {
    show('/', <Sidebar />);
    const click = (el: Element) => act(() => el.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    for (const label of ['Expand agent roles menu', 'Expand instructions menu']) click(container.querySelector(`button[aria-label="${label}"]`)!);

    const buttons = [...container.querySelectorAll('aside button')];
    const shown = [...links(sidebarSections(ADMIN).flatMap((s) => s.nodes)), ...links(navGroup('footer', ADMIN))];
    const footer = new Set(links(navGroup('footer', ADMIN)).map((l) => l.id));
    for (const link of shown) {
      const matching = buttons.filter((b) => b.textContent === link.label);
      expect(matching.length, link.label).toBe(1);
      click(matching[0]);
      expect(where, link.label).toBe(link.path);
      if (footer.has(link.id)) continue;
      const current = [...container.querySelectorAll('aside button[aria-current="page"]')].map((b) => b.textContent);
      expect(current, link.label).toContain(link.label);
    }
  });
});

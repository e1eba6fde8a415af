// The sidebar's navigation, built from the screen registry, and the rule that marks an item active.
import type { LucideIcon } from 'lucide-react';
import { NAV_FOLDERS, PROJECT_BASE, SCREENS, isProjectPath, type NavFolder, type NavGroupId, type Screen } from '../screens/registry';

/** A sidebar entry that leads to a screen; `children` are shown indented under it behind a toggle. */
export interface NavLink {
  kind: 'link';
  id: string;
  label: string;
  path: string;
  icon: LucideIcon;
  children: NavLink[];
  menuName?: string;
}

/** A sidebar heading whose entries are shown indented behind a toggle. */
export interface NavFolderNode {
  kind: 'folder';
  id: string;
  label: string;
  icon: LucideIcon;
  pathPrefix: string;
  menuName: string;
  children: NavLink[];
}

export type NavNode = NavLink | NavFolderNode;

export interface NavSection {
  id: NavGroupId;
  title: string;
  nodes: NavNode[];
}

/** What the sidebar depends on besides the registry. */
export interface NavContext {
  /** The active project: its section is shown with the project screens' addresses. */
  project: { slug?: string; name?: string } | null;
  /** A signed-in administrator (sees the entries of administrator-only screens). */
  isAdmin: boolean;
}

const byOrder = (a: { order: number }, b: { order: number }) => a.order - b.order;

/** A screen's address in the sidebar: the active project's slug fills the project screens' pattern. */
export function navPath(screen: Screen, context: NavContext): string {
  if (!isProjectPath(screen.path)) return screen.path;
  const slug = context.project?.slug ?? '';
  return `/projects/${slug}${screen.path.slice(PROJECT_BASE.length)}`;
}

function visible(screen: Screen, context: NavContext): boolean {
  return screen.nav !== undefined && (!screen.adminOnly || context.isAdmin);
}

function linkOf(screen: Screen, context: NavContext, entries: Screen[]): NavLink {
  const children = entries
    .filter((s) => s.nav?.parent === screen.id)
    .sort((a, b) => byOrder(a.nav!, b.nav!))
    .map((s) => linkOf(s, context, entries));
  return { kind: 'link', id: screen.id, label: screen.nav!.label, path: navPath(screen, context), icon: screen.icon, children, menuName: screen.nav!.menuName };
}

function folderOf(folder: NavFolder, context: NavContext, entries: Screen[]): NavFolderNode {
  const children = entries
    .filter((s) => s.nav?.folder === folder.id)
    .sort((a, b) => byOrder(a.nav!, b.nav!))
    .map((s) => linkOf(s, context, entries));
  return { kind: 'folder', id: folder.id, label: folder.label, icon: folder.icon, pathPrefix: folder.pathPrefix, menuName: folder.menuName, children };
}

/** The entries of one sidebar group, in order, with their children and folders. */
export function navGroup(group: NavGroupId, context: NavContext, screens: Screen[] = SCREENS, folders: NavFolder[] = NAV_FOLDERS): NavNode[] {
  const entries = screens.filter((s) => visible(s, context));
  const top: Array<{ order: number; node: () => NavNode }> = [
    ...entries
      .filter((s) => s.nav!.group === group && !s.nav!.parent && !s.nav!.folder)
      .map((s) => ({ order: s.nav!.order, node: (): NavNode => linkOf(s, context, entries) })),
    ...folders.filter((f) => f.group === group).map((f) => ({ order: f.order, node: (): NavNode => folderOf(f, context, entries) })),
  ];
  return top.sort(byOrder).map((t) => t.node());
}

/** The sidebar's sections: Main, the active project's (when there is one) and Manage. */
export function sidebarSections(context: NavContext, screens: Screen[] = SCREENS, folders: NavFolder[] = NAV_FOLDERS): NavSection[] {
  const sections: NavSection[] = [{ id: 'main', title: 'Main', nodes: navGroup('main', context, screens, folders) }];
  if (context.project) {
    sections.push({ id: 'project', title: context.project.name || context.project.slug || '', nodes: navGroup('project', context, screens, folders) });
  }
  sections.push({ id: 'manage', title: 'Manage', nodes: navGroup('manage', context, screens, folders) });
  return sections;
}

/** Every address the sections lead to, children and folder entries included. */
export function navPaths(sections: NavSection[]): string[] {
  const out: string[] = [];
  const add = (link: NavLink) => {
    out.push(link.path);
    link.children.forEach(add);
  };
  for (const section of sections) for (const node of section.nodes) node.kind === 'link' ? add(node) : node.children.forEach(add);
  return out;
}

/** Whether the address is the item's or lies under it ("/services" is not active on "/services-compare"). */
export function isItemActive(itemPath: string, currentPath: string): boolean {
  if (itemPath === '/') return currentPath === '/';
  return currentPath === itemPath || currentPath.startsWith(itemPath.endsWith('/') ? itemPath : `${itemPath}/`);
}

/** The longest of the paths that is active for the current address: the one entry highlighted. */
export function longestActive(paths: string[], current: string): string | null {
  let best: string | null = null;
  for (const p of paths) if (isItemActive(p, current) && (best === null || p.length > best.length)) best = p;
  return best;
}

/** Whether a path is one of the Knowledge Base pages, which share one surface. */
export function isKnowledgePath(path: string): boolean {
  return path.startsWith('/knowledge');
}

/** Whether a route change between two paths skips the exit animation. */
export function isKnowledgeHop(fromPath: string, toPath: string): boolean {
  return isKnowledgePath(fromPath) && isKnowledgePath(toPath);
}

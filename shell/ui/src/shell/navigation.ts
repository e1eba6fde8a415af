// Sidebar items and the rule that marks one as active.

export interface NavItem {
  label: string;
  path: string;
}

export const MAIN_ITEMS: NavItem[] = [
  { label: 'Dashboard', path: '/' },
  { label: 'Projects', path: '/projects' },
  { label: 'Services', path: '/services' },
  { label: 'Notepad', path: '/notepad' },
  { label: 'Knowledge Base', path: '/knowledge' },
  { label: 'Chunks', path: '/chunks' },
  { label: 'Commands', path: '/commands' },
  { label: 'Olvanor Library', path: '/library' },
];

export const PROJECT_ITEMS: Array<{ label: string; segment: string }> = [
  { label: 'Overview', segment: 'overview' },
  { label: 'Project Info', segment: 'info' },
  { label: 'Deploy', segment: 'deploy' },
  { label: 'Scripts', segment: 'scripts' },
  { label: 'Tasks', segment: 'tasks' },
  { label: 'Terminal', segment: 'terminal' },
  { label: 'Backups', segment: 'backups' },
  { label: 'Expenses', segment: 'expenses' },
  { label: 'Docs', segment: 'docs' },
  { label: 'Release Notes', segment: 'release-notes' },
];

export const MANAGE_ITEMS: NavItem[] = [
  { label: 'Accounts', path: '/accounts' },
  { label: 'Service Compare', path: '/services-compare' },
  { label: 'Servers', path: '/servers' },
  { label: 'Plugins', path: '/plugins' },
  { label: 'Install Server', path: '/server-install' },
  { label: 'ZOM Sync', path: '/zom-sync' },
  { label: 'Built-in Agents', path: '/settings/built-in-agents' },
];

export const INSTRUCTION_ITEMS: NavItem[] = [
  { label: 'Git Setup Guide', path: '/instructions/git-setup' },
  { label: 'Plugin Development Guide', path: '/instructions/plugin-development' },
  { label: 'VEK Guide', path: '/instructions/vek' },
  { label: 'Agent Roles Guide', path: '/instructions/agent-roles' },
];

export function isItemActive(itemPath: string, currentPath: string): boolean {
  if (itemPath === '/') return currentPath === '/';
  return currentPath.startsWith(itemPath);
}

/** Whether a route change between two paths skips the exit animation. */
export function isKnowledgeHop(fromPath: string, toPath: string): boolean {
  return fromPath.startsWith('/knowledge') && toPath.startsWith('/knowledge');
}

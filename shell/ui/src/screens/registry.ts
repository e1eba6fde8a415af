// The screen registry: every screen of the application in one table. The route table
// (shell/routes.tsx), the navigation lists (shell/navigation.ts) and the sidebar read it; adding a
// screen is adding one entry here.
import type { ComponentType } from 'react';
import type { Params } from 'react-router';
import {
  Archive, Boxes, Bot, BookOpen, Brain, Code2, FileText, FolderKanban, GitCompare, HardDriveDownload, History, Info,
  LayoutDashboard, Library, ListTodo, NotebookPen, Package, Puzzle, Receipt, RefreshCw, Rocket, ScrollText, Server,
  Settings, Shield, SquareTerminal, Terminal, Users, Wallet, Wrench, type LucideIcon,
} from 'lucide-react';
import { AccountsScreen } from './accounts/AccountsScreen';
import { ServiceComparisonScreen } from './accounts/ServiceComparisonScreen';
import { CommandsScreen } from './commands/CommandsScreen';
import { ChunksScreen } from './chunks/ChunksScreen';
import { Dashboard } from './Dashboard';
import { NotepadScreen } from './notepad/NotepadScreen';
import { ServerDetailScreen } from './servers/ServerDetailScreen';
import { AgentRolesScreen } from './roles/AgentRolesScreen';
import { BuiltInAgentsScreen } from './roles/BuiltInAgentsScreen';
import { PluginScreen } from './plugins/PluginScreen';
import { PluginsScreen } from './plugins/PluginsScreen';
import { ServersScreen } from './servers/ServersScreen';
import { UsersScreen } from './users/UsersScreen';
import { IdeAgentsGuide } from './guides/IdeAgentsGuide';
import { AgentRolesGuide, GitSetupGuide, PluginDevelopmentGuide, VekGuide } from './guides/InstructionGuides';
import { SettingsScreen } from './settings/SettingsScreen';
import { ProductReleaseNotes } from './ProductReleaseNotes';
import { BackupsScreen } from './project/BackupsScreen';
import { DocsScreen } from './project/docs/DocsScreen';
import { DeployScreen } from './project/deploy/DeployScreen';
import { ExpensesScreen } from './project/expenses/ExpensesScreen';
import { KnowledgeScreen } from './knowledge/KnowledgeScreen';
import { InfoScreen } from './project/InfoScreen';
import { OverviewScreen } from './project/OverviewScreen';
import { ReleaseNotesScreen } from './project/ReleaseNotesScreen';
import { ScriptsTasksScreen } from './project/ScriptsTasksScreen';
import { TerminalScreen } from './project/TerminalScreen';
import { ProjectsScreen } from './projects/ProjectsScreen';
import { LibraryScreen } from './library/LibraryScreen';
import { ServicesScreen } from './services/ServicesScreen';
import { ZomSyncScreen } from './zomsync/ZomSyncScreen';
import { ServerInstallScreen } from './serverInstall/ServerInstallScreen';

/** Where a screen's entry shows in the sidebar. */
export type NavGroupId = 'main' | 'project' | 'manage' | 'footer';

export interface NavEntry {
  group: NavGroupId;
  label: string;
  /** Position within its group, its folder or under its parent; smaller first. */
  order: number;
  /** Shown indented under the entry of this screen (by id), which gets a toggle. */
  parent?: string;
  /** Shown indented inside this folder of NAV_FOLDERS (by id). */
  folder?: string;
  /** Name of the menu of this entry's children in the toggle's label ("Expand agent roles menu"). */
  menuName?: string;
}

interface ScreenBase {
  id: string;
  /** Address pattern. Screens under PROJECT_BASE are shown inside the project layout. */
  path: string;
  /** The sidebar entry, or none. */
  nav?: NavEntry;
  icon: LucideIcon;
  title: string;
  /** Only a signed-in administrator reaches the screen (and sees its entry); others go to /settings. */
  adminOnly?: boolean;
}

/** A built screen, or a placeholder that says what the screen will be. */
export type Screen = ScreenBase & ({ component: ComponentType; purpose?: never } | { purpose: string; component?: never });

/** A sidebar heading that holds entries without being a screen itself. */
export interface NavFolder {
  id: string;
  group: NavGroupId;
  label: string;
  icon: LucideIcon;
  order: number;
  /** Addresses inside the folder: the folder opens when the address enters it. */
  pathPrefix: string;
  menuName: string;
}

/** An address that is replaced by another (an old one, or one that depends on the active project). */
export interface Redirect {
  path: string;
  to: (params: Params, activeProject: { slug?: string } | null) => string;
}

export const PROJECT_BASE = '/projects/:slug';

export function isProjectPath(path: string): boolean {
  return path.startsWith(`${PROJECT_BASE}/`);
}

export const NAV_FOLDERS: NavFolder[] = [
  { id: 'guides', group: 'manage', label: 'Instructions & Guides', icon: BookOpen, order: 90, pathPrefix: '/instructions', menuName: 'instructions' },
];

export const SCREENS: Screen[] = [
  // Main.
  { id: 'dashboard', path: '/', title: 'Dashboard', icon: LayoutDashboard, nav: { group: 'main', label: 'Dashboard', order: 10 }, component: Dashboard },
  { id: 'projects', path: '/projects', title: 'Projects', icon: FolderKanban, nav: { group: 'main', label: 'Projects', order: 20 }, component: ProjectsScreen },
  {
    id: 'services', path: '/services', title: 'Services', icon: Boxes, nav: { group: 'main', label: 'Services', order: 30 },
    component: ServicesScreen,
  },
  {
    id: 'notepad', path: '/notepad', title: 'Notepad', icon: NotebookPen, nav: { group: 'main', label: 'Notepad', order: 40 },
    component: NotepadScreen,
  },
  { id: 'knowledge', path: '/knowledge', title: 'Knowledge Base', icon: Brain, nav: { group: 'main', label: 'Knowledge Base', order: 50 }, component: KnowledgeScreen },
  { id: 'knowledge-entry', path: '/knowledge/:entryId', title: 'Knowledge Base', icon: Brain, component: KnowledgeScreen },
  { id: 'chunks', path: '/chunks', title: 'Chunks', icon: Code2, nav: { group: 'main', label: 'Chunks', order: 60 }, component: ChunksScreen },
  { id: 'commands', path: '/commands', title: 'Commands', icon: Terminal, nav: { group: 'main', label: 'Commands', order: 70 }, component: CommandsScreen },
  {
    id: 'library', path: '/library', title: 'My Library', icon: Library, nav: { group: 'main', label: 'Olvanor Library', order: 80 },
    component: LibraryScreen,
  },

  // The active project.
  {
    id: 'project-overview', path: `${PROJECT_BASE}/overview`, title: 'Overview', icon: LayoutDashboard, nav: { group: 'project', label: 'Overview', order: 10 },
    component: OverviewScreen,
  },
  {
    id: 'project-info', path: `${PROJECT_BASE}/info`, title: 'Project Info', icon: Info, nav: { group: 'project', label: 'Project Info', order: 20 },
    component: InfoScreen,
  },
  {
    id: 'project-deploy', path: `${PROJECT_BASE}/deploy`, title: 'Deploy', icon: Rocket, nav: { group: 'project', label: 'Deploy', order: 30 },
    component: DeployScreen,
  },
  { id: 'project-scripts', path: `${PROJECT_BASE}/scripts`, title: 'Scripts', icon: ScrollText, nav: { group: 'project', label: 'Scripts', order: 40 }, component: ScriptsTasksScreen },
  { id: 'project-tasks', path: `${PROJECT_BASE}/tasks`, title: 'Tasks', icon: ListTodo, nav: { group: 'project', label: 'Tasks', order: 50 }, component: ScriptsTasksScreen },
  {
    id: 'project-terminal', path: `${PROJECT_BASE}/terminal`, title: 'Terminal', icon: SquareTerminal, nav: { group: 'project', label: 'Terminal', order: 60 },
    component: TerminalScreen,
  },
  {
    id: 'project-backups', path: `${PROJECT_BASE}/backups`, title: 'Backups', icon: Archive, nav: { group: 'project', label: 'Backups', order: 70 },
    component: BackupsScreen,
  },
  {
    id: 'project-expenses', path: `${PROJECT_BASE}/expenses`, title: 'Expenses', icon: Receipt, nav: { group: 'project', label: 'Expenses', order: 80 },
    component: ExpensesScreen,
  },
  {
    id: 'project-docs', path: `${PROJECT_BASE}/docs`, title: 'Docs', icon: FileText, nav: { group: 'project', label: 'Docs', order: 90 },
    component: DocsScreen,
  },
  {
    id: 'project-release-notes', path: `${PROJECT_BASE}/release-notes`, title: 'Release Notes', icon: History,
    nav: { group: 'project', label: 'Release Notes', order: 100 }, component: ReleaseNotesScreen,
  },

  // Manage.
  {
    id: 'accounts', path: '/accounts', title: 'Accounts', icon: Wallet, nav: { group: 'manage', label: 'Accounts', order: 10 },
    component: AccountsScreen,
  },
  {
    id: 'services-compare', path: '/services-compare', title: 'Service Compare', icon: GitCompare, nav: { group: 'manage', label: 'Service Compare', order: 20 },
    component: ServiceComparisonScreen,
  },
  {
    id: 'servers', path: '/servers', title: 'Servers', icon: Server, nav: { group: 'manage', label: 'Servers', order: 30 },
    component: ServersScreen,
  },
  { id: 'server', path: '/servers/:serverId', title: 'Server', icon: Server, component: ServerDetailScreen },
  { id: 'server-inspect', path: '/servers/:serverId/inspect', title: 'Server', icon: Server, component: ServerDetailScreen },
  { id: 'plugins', path: '/plugins', title: 'Plugins', icon: Puzzle, nav: { group: 'manage', label: 'Plugins', order: 40 }, component: PluginsScreen },
  { id: 'plugin', path: '/plugins/:pluginId', title: 'Plugin', icon: Puzzle, component: PluginScreen },
  {
    id: 'server-install', path: '/server-install', title: 'Install Server', icon: HardDriveDownload, nav: { group: 'manage', label: 'Install Server', order: 50 },
    component: ServerInstallScreen,
  },
  {
    id: 'zom-sync', path: '/zom-sync', title: 'ZOM Sync', icon: RefreshCw, nav: { group: 'manage', label: 'ZOM Sync', order: 60 },
    component: ZomSyncScreen,
  },
  {
    id: 'built-in-agents', path: '/settings/built-in-agents', title: 'Built-in Agents', icon: Bot, nav: { group: 'manage', label: 'Built-in Agents', order: 70 },
    component: BuiltInAgentsScreen,
  },
  {
    id: 'agent-roles', path: '/settings/agent-roles', title: 'Agent roles', icon: Shield,
    nav: { group: 'manage', label: 'Agent roles', order: 80, menuName: 'agent roles' },
    component: AgentRolesScreen,
  },
  {
    id: 'agent-roles-ides', path: '/settings/agent-roles/using-with-ides', title: 'Agent roles with Cursor, Claude Code & Codex', icon: Wrench,
    nav: { group: 'manage', label: 'Cursor, Claude Code & Codex', order: 10, parent: 'agent-roles' },
    component: IdeAgentsGuide,
  },
  {
    id: 'guide-git-setup', path: '/instructions/git-setup', title: 'Git Setup Guide', icon: Wrench,
    nav: { group: 'manage', label: 'Git Setup Guide', order: 10, folder: 'guides' },
    component: GitSetupGuide,
  },
  {
    id: 'guide-plugin-development', path: '/instructions/plugin-development', title: 'Plugin Development Guide', icon: Wrench,
    nav: { group: 'manage', label: 'Plugin Development Guide', order: 20, folder: 'guides' }, component: PluginDevelopmentGuide,
  },
  {
    id: 'guide-vek', path: '/instructions/vek', title: 'VEK: Local Intelligence Layer', icon: Wrench, nav: { group: 'manage', label: 'VEK Guide', order: 30, folder: 'guides' },
    component: VekGuide,
  },
  {
    id: 'guide-agent-roles', path: '/instructions/agent-roles', title: 'Agent Roles', icon: Wrench,
    nav: { group: 'manage', label: 'Agent Roles Guide', order: 40, folder: 'guides' }, component: AgentRolesGuide,
  },
  {
    id: 'users', path: '/settings/users', title: 'Users', icon: Users, nav: { group: 'manage', label: 'Users', order: 100 }, adminOnly: true,
    component: UsersScreen,
  },
  {
    id: 'settings', path: '/settings', title: 'Settings', icon: Settings, nav: { group: 'manage', label: 'Settings', order: 110 },
    component: SettingsScreen,
  },

  // Sidebar footer.
  {
    id: 'release-notes', path: '/release-notes', title: 'Release notes', icon: Package, nav: { group: 'footer', label: 'Release notes', order: 10 },
    component: ProductReleaseNotes,
  },
];

export const REDIRECTS: Redirect[] = [
  // The project's development screen became its scripts screen.
  { path: `${PROJECT_BASE}/development`, to: ({ slug }) => `/projects/${slug ?? ''}/scripts` },
  // The dashboard's deploy links: the active project's Deploy tab, else the projects screen.
  { path: '/deploy', to: (_params, active) => (active?.slug ? `/projects/${active.slug}/deploy` : '/projects') },
];

// Sidebar: sections of navigation items, the active highlight, the footer and the update offer.
import { useEffect, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { motion } from 'motion/react';
import {
  BookOpen, Boxes, Bot, Brain, ChevronDown, ChevronRight, Code2, Download, FileText, FolderKanban, GitCompare, HardDriveDownload,
  History, LayoutDashboard, Library, Loader2, NotebookPen, Package, Puzzle, Receipt, RefreshCw, Rocket, ScrollText,
  Server, Settings, Shield, SquareTerminal, Terminal, Users, Wallet, Wrench, ListTodo, Info, Archive, type LucideIcon,
} from 'lucide-react';
import { applyStagedUpdate, checkForUpdate, stageUpdate, type UpdateCheckAnswer } from '../api';
import { useAuth } from '../auth/AuthProvider';
import { PRODUCT_VERSION } from '../config';
import { usePreferences } from '../state/preferences';
import { useProjects } from '../state/projects';
import { INSTRUCTION_ITEMS, MAIN_ITEMS, MANAGE_ITEMS, PROJECT_ITEMS, isItemActive } from './navigation';

const ICONS: Record<string, LucideIcon> = {
  Dashboard: LayoutDashboard, Projects: FolderKanban, Services: Boxes, Notepad: NotebookPen, 'Knowledge Base': Brain,
  Chunks: Code2, Commands: Terminal, 'Olvanor Library': Library, Accounts: Wallet, 'Service Compare': GitCompare,
  Servers: Server, Plugins: Puzzle, 'Install Server': HardDriveDownload, 'ZOM Sync': RefreshCw, 'Built-in Agents': Bot,
  Overview: LayoutDashboard, 'Project Info': Info, Deploy: Rocket, Scripts: ScrollText, Tasks: ListTodo, Terminal: SquareTerminal,
  Backups: Archive, Expenses: Receipt, Docs: FileText, 'Release Notes': History, Users: Users, Settings: Settings,
};

function longestActive(paths: string[], current: string): string | null {
  let best: string | null = null;
  for (const p of paths) if (isItemActive(p, current) && (best === null || p.length > best.length)) best = p;
  return best;
}

interface ItemProps {
  label: string;
  path: string;
  icon: LucideIcon;
  open: boolean;
  active: boolean;
  highlighted: boolean;
  indent?: boolean;
  trailing?: ReactNode;
}

function NavButton({ label, path, icon: Icon, open, active, highlighted, indent, trailing }: ItemProps) {
  const navigate = useNavigate();
  return (
    <div className="relative flex items-center">
      {highlighted && (
        <motion.div
          layoutId="sidebar-active-highlight"
          className="absolute inset-0 rounded-lg bg-[var(--pallox-green-soft)] border border-[var(--pallox-green)]/20"
          transition={{ type: 'spring', stiffness: 420, damping: 34 }}
        />
      )}
      <button
        type="button"
        title={open ? undefined : label}
        aria-current={active ? 'page' : undefined}
        onClick={() => navigate(path)}
        className={`relative z-10 flex-1 flex items-center gap-3 rounded-lg py-2 text-sm transition-colors ${open ? (indent ? 'pl-9 pr-3' : 'px-3') : 'justify-center px-0'} ${
          active ? 'text-[var(--pallox-green)] font-medium' : 'text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.04]'
        }`}
      >
        <Icon size={indent ? 15 : 17} className="shrink-0" />
        {open && <span className="truncate">{label}</span>}
      </button>
      {trailing}
    </div>
  );
}

function Section({ title, open, children }: { title: string; open: boolean; children: ReactNode }) {
  return (
    <div className="mb-4">
      {open ? (
        <div className="px-3 mb-1.5 text-[10px] font-semibold uppercase tracking-[.18em] text-[var(--pallox-muted)]/80 truncate">{title}</div>
      ) : (
        <div className="mx-3 mb-2 h-px bg-[var(--pallox-border)]" />
      )}
      <div className="space-y-0.5">{children}</div>
    </div>
  );
}

type UpdatePhase = 'idle' | 'downloading' | 'applying';

function UpdateOffer() {
  const [offer, setOffer] = useState<UpdateCheckAnswer | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>('idle');

  useEffect(() => {
    let alive = true;
    checkForUpdate().then((answer) => {
      if (alive && answer && answer.available === true && answer.version) setOffer(answer);
    });
    return () => {
      alive = false;
    };
  }, []);

  if (!offer) return null;
  const run = async () => {
    try {
      setPhase('downloading');
      await stageUpdate(offer);
      setPhase('applying');
      await applyStagedUpdate();
    } catch (error) {
      setPhase('idle');
      window.alert((error instanceof Error && error.message) || 'Could not update Tessaryn');
    }
  };
  const label =
    phase === 'downloading' ? `Downloading v${offer.version}…` : phase === 'applying' ? 'Restarting to apply update…' : `Download v${offer.version}`;
  return (
    <button
      type="button"
      onClick={run}
      disabled={phase !== 'idle'}
      className="mt-2 w-full flex items-center justify-center gap-2 rounded-lg bg-[#22c55e] hover:bg-[#4ade80] text-[#07100b] text-xs font-semibold py-2 disabled:opacity-60"
    >
      {phase === 'idle' ? <Download size={13} /> : <Loader2 size={13} className="animate-spin" />}
      {label}
    </button>
  );
}

export function Sidebar() {
  const { sidebarOpen: open } = usePreferences();
  const { activeProject } = useProjects();
  const { authRequired, user } = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  const path = location.pathname;
  const [rolesOpen, setRolesOpen] = useState(() => path.startsWith('/settings/agent-roles'));
  const [guidesOpen, setGuidesOpen] = useState(() => path.startsWith('/instructions'));

  useEffect(() => {
    if (path.startsWith('/settings/agent-roles')) setRolesOpen(true);
    if (path.startsWith('/instructions')) setGuidesOpen(true);
  }, [path]);

  const showUsers = authRequired && user?.is_admin === true;
  const slug = activeProject?.slug ?? '';
  const projectItems = activeProject ? PROJECT_ITEMS.map((i) => ({ label: i.label, path: `/projects/${slug}/${i.segment}` })) : [];
  const allPaths = [
    ...MAIN_ITEMS.map((i) => i.path),
    ...projectItems.map((i) => i.path),
    ...MANAGE_ITEMS.map((i) => i.path),
    '/settings/agent-roles',
    '/settings/agent-roles/using-with-ides',
    ...INSTRUCTION_ITEMS.map((i) => i.path),
    ...(showUsers ? ['/settings/users'] : []),
    '/settings',
  ];
  const highlight = longestActive(allPaths, path);
  const item = (label: string, itemPath: string, indent = false) => (
    <NavButton
      key={itemPath}
      label={label}
      path={itemPath}
      icon={ICONS[label] ?? Wrench}
      open={open}
      indent={indent}
      active={isItemActive(itemPath, path)}
      highlighted={highlight === itemPath}
    />
  );

  const chevron = (isOpen: boolean, toggle: () => void, collapse: string, expand: string) => (
    <button
      type="button"
      onClick={toggle}
      aria-label={isOpen ? collapse : expand}
      className="relative z-10 p-1.5 mr-1 rounded text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]"
    >
      {isOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
    </button>
  );

  return (
    <aside
      className="h-screen sticky top-0 shrink-0 flex flex-col border-r border-[var(--pallox-border)] bg-[var(--pallox-panel)] transition-[width] duration-300 ease-out overflow-hidden"
      style={{ width: open ? 256 : 64 }}
      data-testid="sidebar"
    >
      <div className={`h-16 flex items-center gap-3 shrink-0 border-b border-[var(--pallox-border)] ${open ? 'px-5' : 'justify-center'}`}>
        <img src="/assets/logo.png" alt="Tessaryn" className="w-8 h-8 rounded-lg" />
        {open && <span className="text-base font-semibold tracking-tight">Tessaryn</span>}
      </div>
      <nav className={`flex-1 overflow-y-auto no-scrollbar py-4 ${open ? 'px-3' : 'px-2'}`}>
        <Section title="Main" open={open}>
          {MAIN_ITEMS.map((i) => item(i.label, i.path))}
        </Section>
        {activeProject && (
          <Section title={activeProject.name || slug} open={open}>
            {projectItems.map((i) => item(i.label, i.path))}
          </Section>
        )}
        <Section title="Manage" open={open}>
          {MANAGE_ITEMS.map((i) => item(i.label, i.path))}
          {open ? (
            <>
              <NavButton
                label="Agent roles"
                path="/settings/agent-roles"
                icon={Shield}
                open={open}
                active={isItemActive('/settings/agent-roles', path)}
                highlighted={highlight === '/settings/agent-roles'}
                trailing={chevron(rolesOpen, () => setRolesOpen((v) => !v), 'Collapse agent roles menu', 'Expand agent roles menu')}
              />
              {rolesOpen && item('Cursor, Claude Code & Codex', '/settings/agent-roles/using-with-ides', true)}
              <div className="relative flex items-center">
                <button
                  type="button"
                  onClick={() => setGuidesOpen((v) => !v)}
                  className="flex-1 flex items-center gap-3 rounded-lg px-3 py-2 text-sm text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.04]"
                >
                  <BookOpen size={17} className="shrink-0" />
                  <span className="truncate">Instructions &amp; Guides</span>
                </button>
                {chevron(guidesOpen, () => setGuidesOpen((v) => !v), 'Collapse instructions menu', 'Expand instructions menu')}
              </div>
              {guidesOpen && INSTRUCTION_ITEMS.map((i) => item(i.label, i.path, true))}
            </>
          ) : (
            <>
              <NavButton
                label="Agent roles"
                path="/settings/agent-roles"
                icon={Shield}
                open={false}
                active={path.startsWith('/settings/agent-roles')}
                highlighted={highlight === '/settings/agent-roles' || highlight === '/settings/agent-roles/using-with-ides'}
              />
              <button
                type="button"
                title="Instructions & Guides"
                onClick={() => navigate('/instructions/git-setup')}
                className={`w-full flex justify-center py-2 rounded-lg ${path.startsWith('/instructions') ? 'text-[var(--pallox-green)]' : 'text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]'}`}
              >
                <BookOpen size={17} />
              </button>
            </>
          )}
          {showUsers && item('Users', '/settings/users')}
          {item('Settings', '/settings')}
        </Section>
      </nav>
      <div className={`shrink-0 border-t border-[var(--pallox-border)] py-4 ${open ? 'px-4' : 'px-2'}`}>
        <div className={`flex items-center gap-3 ${open ? '' : 'justify-center'}`}>
          <img src="/logo_olvanor.png" alt="Olvanor" className="w-7 h-7 rounded-md opacity-90" />
          {open && (
            <div className="min-w-0 flex-1">
              <div className="text-xs font-semibold">Olvanor</div>
              <div className="text-[11px] text-[var(--pallox-muted)]">{`Tessaryn v${PRODUCT_VERSION}`}</div>
            </div>
          )}
        </div>
        {open && (
          <button
            type="button"
            onClick={() => navigate('/release-notes')}
            className="mt-3 w-full flex items-center gap-2 rounded-lg px-2 py-1.5 text-xs text-[var(--pallox-muted)] hover:text-[var(--pallox-green)] hover:bg-black/[.04] dark:hover:bg-white/[.04]"
          >
            <Package size={13} />
            Release notes
          </button>
        )}
        {open && <UpdateOffer />}
      </div>
    </aside>
  );
}

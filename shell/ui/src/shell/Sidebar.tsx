// Sidebar: the sections of the screen registry's entries, the active highlight, the footer and the update offer.
import { Fragment, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { motion } from 'motion/react';
import { ChevronDown, ChevronRight, Download, Loader2, type LucideIcon } from 'lucide-react';
import { applyStagedUpdate, checkForUpdate, stageUpdate, type UpdateCheckAnswer } from '../api';
import { errorText } from '../api/request';
import { useAuth } from '../auth/AuthProvider';
import { PRODUCT_VERSION } from '../config';
import { usePreferences } from '../state/preferences';
import { useProjects } from '../state/projects';
import { isItemActive, longestActive, navGroup, navPaths, sidebarSections, type NavFolderNode, type NavLink, type NavNode } from './navigation';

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
      window.alert(errorText(error, 'Could not update Tessaryn'));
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

/** Where a toggled entry's children live: its own address, or its folder's. */
function expandPrefix(node: NavNode): string {
  return node.kind === 'link' ? node.path : node.pathPrefix;
}

function expandable(nodes: NavNode[]): NavNode[] {
  return nodes.filter((n) => n.kind === 'folder' || n.children.length > 0);
}

export function Sidebar() {
  const { sidebarOpen: open } = usePreferences();
  const { activeProject } = useProjects();
  const { authRequired, user } = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  const path = location.pathname;

  const isAdmin = authRequired && user?.is_admin === true;
  const context = useMemo(() => ({ project: activeProject, isAdmin }), [activeProject, isAdmin]);
  const sections = useMemo(() => sidebarSections(context), [context]);
  const footer = useMemo(() => navGroup('footer', context).filter((n): n is NavLink => n.kind === 'link'), [context]);
  const toggles = useMemo(() => sections.flatMap((s) => expandable(s.nodes)), [sections]);

  // An entry with children starts open when the address is inside it, and opens when the address enters it.
  const [expanded, setExpanded] = useState<Record<string, boolean>>(() =>
    Object.fromEntries(toggles.map((n) => [n.id, path.startsWith(expandPrefix(n))])),
  );
  const latestToggles = useRef(toggles);
  useEffect(() => {
    latestToggles.current = toggles;
  });
  useEffect(() => {
    const inside = latestToggles.current.filter((n) => path.startsWith(expandPrefix(n)));
    if (inside.length > 0) setExpanded((e) => ({ ...e, ...Object.fromEntries(inside.map((n) => [n.id, true])) }));
  }, [path]);
  const toggle = (id: string) => setExpanded((e) => ({ ...e, [id]: !e[id] }));

  const highlight = longestActive(navPaths(sections), path);
  // A link's button; a parent link says when it counts as highlighted and what follows its label.
  const item = (link: NavLink, more: Pick<ItemProps, 'indent' | 'trailing'> & { highlighted?: boolean } = {}) => (
    <NavButton
      key={link.path}
      label={link.label}
      path={link.path}
      icon={link.icon}
      open={open}
      active={isItemActive(link.path, path)}
      highlighted={highlight === link.path}
      {...more}
    />
  );

  const chevron = (isOpen: boolean, onToggle: () => void, menuName: string) => (
    <button
      type="button"
      onClick={onToggle}
      aria-label={isOpen ? `Collapse ${menuName} menu` : `Expand ${menuName} menu`}
      className="relative z-10 p-1.5 mr-1 rounded text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]"
    >
      {isOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
    </button>
  );

  const parentLink = (link: NavLink) => {
    const menuName = link.menuName ?? link.label.toLowerCase();
    if (!open) {
      const paths = [link.path, ...link.children.map((c) => c.path)];
      return item(link, { highlighted: highlight !== null && paths.includes(highlight) });
    }
    return (
      <Fragment key={link.path}>
        {item(link, { trailing: chevron(!!expanded[link.id], () => toggle(link.id), menuName) })}
        {expanded[link.id] && link.children.map((c) => item(c, { indent: true }))}
      </Fragment>
    );
  };

  const folder = (node: NavFolderNode) => {
    const Icon = node.icon;
    if (!open) {
      return (
        <button
          key={node.id}
          type="button"
          title={node.label}
          onClick={() => node.children[0] && navigate(node.children[0].path)}
          className={`w-full flex justify-center py-2 rounded-lg ${path.startsWith(node.pathPrefix) ? 'text-[var(--pallox-green)]' : 'text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]'}`}
        >
          <Icon size={17} />
        </button>
      );
    }
    return (
      <Fragment key={node.id}>
        <div className="relative flex items-center">
          <button
            type="button"
            onClick={() => toggle(node.id)}
            className="flex-1 flex items-center gap-3 rounded-lg px-3 py-2 text-sm text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.04]"
          >
            <Icon size={17} className="shrink-0" />
            <span className="truncate">{node.label}</span>
          </button>
          {chevron(!!expanded[node.id], () => toggle(node.id), node.menuName)}
        </div>
        {expanded[node.id] && node.children.map((c) => item(c, { indent: true }))}
      </Fragment>
    );
  };

  const entry = (node: NavNode) => (node.kind === 'folder' ? folder(node) : node.children.length > 0 ? parentLink(node) : item(node));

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
        {sections.map((section) => (
          <Section key={section.id} title={section.title} open={open}>
            {section.nodes.map(entry)}
          </Section>
        ))}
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
        {open &&
          footer.map((link) => {
            const Icon = link.icon;
            return (
              <button
                key={link.path}
                type="button"
                onClick={() => navigate(link.path)}
                className="mt-3 w-full flex items-center gap-2 rounded-lg px-2 py-1.5 text-xs text-[var(--pallox-muted)] hover:text-[var(--pallox-green)] hover:bg-black/[.04] dark:hover:bg-white/[.04]"
              >
                <Icon size={13} />
                {link.label}
              </button>
            );
          })}
        {open && <UpdateOffer />}
      </div>
    </aside>
  );
}

// Profile menu at the right end of the header: who is working, theme, sign-out and versions.
import { useEffect, useRef, useState } from 'react';
import { ChevronDown, LogOut, Moon, Sun, User } from 'lucide-react';
import { useAuth } from '../auth/AuthProvider';
import { PRODUCT_VERSION } from '../config';
import { usePreferences } from '../state/preferences';

export function initialsOf(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase())
    .slice(0, 2)
    .join('');
}

export function ProfileMenu() {
  const { user, logout } = useAuth();
  const { darkMode, setDarkMode } = usePreferences();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const name = (user?.name as string) || (user?.username as string) || '';
  const initials = initialsOf(name);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const avatar = (size: number) =>
    user?.avatar_url ? (
      <img src={user.avatar_url} alt="" className="rounded-full object-cover" style={{ width: size, height: size }} />
    ) : initials ? (
      <span className="rounded-full bg-[#22c55e] text-[#07100b] font-semibold flex items-center justify-center text-xs" style={{ width: size, height: size }}>
        {initials}
      </span>
    ) : (
      <span className="rounded-full bg-black/[.06] dark:bg-white/[.08] flex items-center justify-center text-[var(--pallox-muted)]" style={{ width: size, height: size }}>
        <User size={size / 2} />
      </span>
    );

  return (
    <div ref={ref} className="relative">
      <button type="button" onClick={() => setOpen((v) => !v)} className="flex items-center gap-2 rounded-full pl-1 pr-2 py-1 hover:bg-black/[.04] dark:hover:bg-white/[.05]" aria-label="Profile menu">
        {name && <span className="hidden md:block max-w-[120px] truncate text-sm">{name}</span>}
        {avatar(32)}
        <ChevronDown size={14} className="text-[var(--pallox-muted)]" />
      </button>
      {open && (
        <div className="absolute right-0 top-full mt-2 w-64 z-50 rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] shadow-2xl text-sm overflow-hidden">
          <div className="flex items-center gap-3 p-4 border-b border-[var(--pallox-border)]">
            {avatar(40)}
            <div className="min-w-0">
              <div className="font-semibold truncate">{name || 'Set up profile'}</div>
              {user?.email && <div className="text-xs text-[var(--pallox-muted)] truncate">{user.email}</div>}
            </div>
          </div>
          <button type="button" onClick={() => setDarkMode(!darkMode)} className="w-full flex items-center gap-3 px-4 py-2.5 hover:bg-[var(--pallox-panel-hover)]">
            {darkMode ? <Sun size={15} /> : <Moon size={15} />}
            {darkMode ? 'Light mode' : 'Dark mode'}
          </button>
          {user && (
            <button
              type="button"
              onClick={() => {
                setOpen(false);
                logout().catch(() => {});
              }}
              className="w-full flex items-center gap-3 px-4 py-2.5 text-red-500 hover:bg-[var(--pallox-panel-hover)]"
            >
              <LogOut size={15} /> Sign out
            </button>
          )}
          <div className="px-4 py-2 text-[11px] text-[var(--pallox-muted)] border-t border-[var(--pallox-border)]">{`UI v${PRODUCT_VERSION}`}</div>
        </div>
      )}
    </div>
  );
}

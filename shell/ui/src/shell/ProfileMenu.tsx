// Profile menu at the right end of the header: who is working, the profile editor, the theme,
// sign-out and the versions of the page and of the backend.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ChevronDown, LogOut, Moon, Pencil, Sun, User } from 'lucide-react';
import { fetchHealthSummary, fetchProfiles, onDeployProfilesUpdated, saveProfileFields, storeAccessToken, updateProfile, type HealthSummary } from '../api';
import { errorText } from '../api/request';
import { useAuth } from '../auth/AuthProvider';
import { PRODUCT_VERSION } from '../config';
import { usePreferences } from '../state/preferences';
import { Button } from '../widgets/Button';
import { ErrorLine } from '../widgets/ErrorLine';
import { Modal } from '../widgets/Modal';
import { readPictureFile, safeImageSrc } from '../widgets/pictures';
import { accountChanges, apiVersionText, EMPTY_PROFILE, initialsOf, profileFromBlob, profileOfUser, shownName, type Profile } from './profile';

export { initialsOf };

function Avatar({ src, initials, size }: { src?: string | null; initials: string; size: number }) {
  const safe = safeImageSrc(src);
  if (safe) return <img src={safe} alt="" className="rounded-full object-cover shrink-0" style={{ width: size, height: size }} />;
  if (initials) {
    return (
      <span className="rounded-full bg-[#22c55e] text-[#07100b] font-semibold flex items-center justify-center text-xs shrink-0" style={{ width: size, height: size }}>
        {initials}
      </span>
    );
  }
  return (
    <span className="rounded-full bg-black/[.06] dark:bg-white/[.08] flex items-center justify-center text-[var(--pallox-muted)] shrink-0" style={{ width: size, height: size }}>
      <User size={size / 2} />
    </span>
  );
}

const FIELDS: { key: 'displayName' | 'company' | 'companyDomain' | 'email'; label: string; placeholder: string; type?: string }[] = [
  { key: 'displayName', label: 'Display Name', placeholder: 'Ada Lovelace' },
  { key: 'company', label: 'Company', placeholder: 'Olvanor Labs' },
  { key: 'companyDomain', label: 'Company Domain', placeholder: 'olvanor.example' },
  { key: 'email', label: 'Email', placeholder: 'ada@olvanor.example', type: 'email' },
];

export function ProfileMenu() {
  const { user, logout, refreshUser, appMode, isAuthReady } = useAuth();
  const { darkMode, setDarkMode } = usePreferences();
  const [profile, setProfile] = useState<Profile>(EMPTY_PROFILE);
  const [edited, setEdited] = useState<Profile>(EMPTY_PROFILE);
  const [open, setOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const [health, setHealth] = useState<HealthSummary | undefined>();
  const [healthRead, setHealthRead] = useState(false);
  const healthAsked = useRef(false);
  const ref = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const profileRef = useRef(profile);
  profileRef.current = profile;
  const editingRef = useRef(editing);
  editingRef.current = editing;

  const name = shownName(user, profile);
  const initials = initialsOf(name);
  const avatar = (user?.avatar_url as string | undefined) || profile.avatar;

  const loadProfile = useCallback(async () => {
    let blob: Profile | null = null;
    let failed = false;
    try {
      const answer = await fetchProfiles(['dash_image']);
      const stored = answer.status === 'ok' && answer.profiles && typeof answer.profiles === 'object' ? (answer.profiles as Record<string, unknown>).user : undefined;
      if (stored && typeof stored === 'object') blob = profileFromBlob(stored);
    } catch {
      failed = true;
    }
    if (user) {
      const next = profileOfUser(user, failed ? null : blob, profileRef.current);
      setProfile(next);
      if (!failed) setEdited(next);
    } else if (blob) {
      setProfile(blob);
      setEdited(blob);
    }
  }, [user]);

  useEffect(() => {
    if (isAuthReady) void loadProfile();
  }, [isAuthReady, appMode, loadProfile]);

  useEffect(
    () =>
      onDeployProfilesUpdated(() => {
        if (!editingRef.current) void loadProfile();
      }),
    [loadProfile],
  );

  useEffect(() => {
    if (!open) return;
    if (!healthAsked.current) {
      healthAsked.current = true;
      fetchHealthSummary()
        .then(setHealth)
        .finally(() => setHealthRead(true));
    }
    const onDown = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  useEffect(() => {
    if (editing) setTimeout(() => nameRef.current?.focus(), 0);
  }, [editing]);

  const startEditing = () => {
    setOpen(false);
    setEdited({ ...profile });
    setSaveError('');
    setEditing(true);
  };

  const pickAvatar = async (file: File | undefined) => {
    if (fileRef.current) fileRef.current.value = '';
    if (!file) return;
    try {
      const data = await readPictureFile(file);
      setEdited((e) => ({ ...e, avatar: data }));
      setSaveError('');
    } catch (error) {
      setSaveError(error instanceof Error ? error.message : 'Could not read the picture');
    }
  };

  const save = async () => {
    setSaveError('');
    setSaving(true);
    try {
      if (user) {
        const changes = accountChanges(edited, user, profile.avatar);
        if (Object.keys(changes).length > 0) {
          const answer = await updateProfile(changes);
          if (typeof answer.access_token === 'string' && answer.access_token) storeAccessToken(answer.access_token);
          const record = answer.success && answer.user && typeof answer.user === 'object' ? (answer.user as typeof user) : undefined;
          await refreshUser(record);
        }
      }
      setProfile(edited);
      void saveProfileFields({ user: { ...edited } });
      setEditing(false);
    } catch (error) {
      setSaveError(errorText(error, 'Could not save profile'));
    } finally {
      setSaving(false);
    }
  };

  const itemClass = 'w-full flex items-center gap-3 px-4 py-2.5 hover:bg-[var(--pallox-panel-hover)] focus:bg-[var(--pallox-panel-hover)] outline-none';
  const email = (user?.email as string | undefined) || profile.email;
  return (
    <div ref={ref} className="relative">
      <button
        type="button"
        onClick={() => setOpen((v) => !v)}
        aria-expanded={open}
        aria-haspopup="menu"
        className="flex items-center gap-2 rounded-full pl-1 pr-2 py-1 hover:bg-black/[.04] dark:hover:bg-white/[.05]"
        aria-label="Profile menu"
        data-testid="profile-menu-button"
      >
        {name && <span className="hidden md:block max-w-[120px] truncate text-sm">{name}</span>}
        <Avatar src={avatar} initials={initials} size={32} />
        <ChevronDown size={14} className="text-[var(--pallox-muted)]" />
      </button>
      {open && (
        <div role="menu" className="absolute right-0 top-full mt-2 w-64 z-50 rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] shadow-2xl text-sm overflow-hidden">
          <div className="flex items-center gap-3 p-4 border-b border-[var(--pallox-border)]">
            <Avatar src={avatar} initials={initials} size={40} />
            <div className="min-w-0">
              <div className="font-semibold truncate">{name || 'Set up profile'}</div>
              {profile.company && <div className="text-xs text-[var(--pallox-muted)] truncate">{profile.company}</div>}
              {email && <div className="text-xs text-[var(--pallox-muted)] truncate">{email}</div>}
            </div>
          </div>
          <button type="button" role="menuitem" onClick={startEditing} className={itemClass}>
            <Pencil size={15} /> Edit Profile
          </button>
          <button type="button" role="menuitem" onClick={() => setDarkMode(!darkMode)} className={itemClass}>
            {darkMode ? <Sun size={15} /> : <Moon size={15} />}
            {darkMode ? 'Light mode' : 'Dark mode'}
          </button>
          {user && (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                logout().catch(() => {});
              }}
              className={`${itemClass} text-red-500`}
            >
              <LogOut size={15} /> Sign out
            </button>
          )}
          <div className="px-4 py-2 font-mono text-[11px] text-[var(--pallox-muted)] border-t border-[var(--pallox-border)]" data-testid="profile-versions">
            {`UI ${PRODUCT_VERSION} · API ${apiVersionText(healthRead, health)}`}
          </div>
        </div>
      )}
      <Modal open={editing} onClose={() => !saving && setEditing(false)} title="Edit Profile">
        <div className="space-y-4">
          <div className="flex items-center gap-4">
            <button
              type="button"
              title="Upload avatar"
              onClick={() => fileRef.current?.click()}
              className="rounded-full w-16 h-16 flex items-center justify-center overflow-hidden border border-dashed border-[var(--pallox-border)]"
            >
              {safeImageSrc(edited.avatar) ? <img src={safeImageSrc(edited.avatar)} alt="" className="w-16 h-16 object-cover" /> : <User size={24} className="text-[var(--pallox-muted)]" />}
            </button>
            <div className="flex flex-col items-start gap-1 text-sm">
              <button type="button" className="text-[var(--pallox-green)] font-semibold hover:underline" onClick={() => fileRef.current?.click()}>
                Upload photo
              </button>
              {edited.avatar && (
                <button type="button" className="text-red-500 text-xs hover:underline" onClick={() => setEdited((e) => ({ ...e, avatar: null }))}>
                  Remove
                </button>
              )}
            </div>
            <input ref={fileRef} type="file" accept="image/*" className="hidden" onChange={(e) => void pickAvatar(e.target.files?.[0])} />
          </div>
          {FIELDS.map((f) => (
            <label key={f.key} className="block">
              <span className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{f.label}</span>
              <input
                ref={f.key === 'displayName' ? nameRef : undefined}
                type={f.type ?? 'text'}
                value={edited[f.key]}
                placeholder={f.placeholder}
                onChange={(e) => setEdited((p) => ({ ...p, [f.key]: e.target.value }))}
                className="w-full rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 py-2 text-sm outline-none focus:border-[#22c55e]/60"
              />
            </label>
          ))}
          <ErrorLine text={saveError} />
          <div className="flex justify-end gap-2 pt-2">
            <Button variant="ghost" onClick={() => setEditing(false)} disabled={saving}>
              Cancel
            </Button>
            <Button onClick={save} loading={saving}>
              Save
            </Button>
          </div>
        </div>
      </Modal>
    </div>
  );
}

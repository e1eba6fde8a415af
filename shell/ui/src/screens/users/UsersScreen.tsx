// Users: an administrator's list of this instance's accounts, with approval, verification, creation,
// editing, new passwords and deletion.
import { memo, useMemo, useRef, useState } from 'react';
import { KeyRound, Pencil, Plus, RefreshCw, Shield, Trash2, Users } from 'lucide-react';
import { createUser, deleteUser, listUsers, updateUser } from '../../api/admin';
import { errorText } from '../../api/request';
import { useAuth } from '../../auth/AuthProvider';
import { useLoadedList } from '../../state/useLoadedList';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions } from '../../widgets/DialogActions';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SubmitForm } from '../../widgets/SubmitForm';
import { TextField } from '../../widgets/TextField';
import { VirtualRows } from '../../widgets/VirtualRows';
import { createBody, editBody, lastLoginText, storageText, userStatus, type EditFields, type UserSummary } from './rules';

const BLANK_NEW = { username: '', password: '', email: '', display_name: '', is_admin: false };

function Tick({ checked, onChange, label }: { checked: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <label className="flex items-center gap-2 text-sm">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// Rows share one column template; a long table creates only the rows near the view (`VirtualRows`).
// No content-visibility on the rows: a row skipped by it has no rendered text (innerText, copy).
const ROW_GRID = 'grid grid-cols-[minmax(7rem,1fr)_minmax(10rem,1.4fr)_5.5rem_8.5rem_10rem_5rem_minmax(17rem,1.6fr)] items-center';
const ROW_ESTIMATE_PX = 52;
const userKey = (u: UserSummary) => u.username;
const readUsers = async () => (await listUsers()) as unknown as UserSummary[];

interface RowActions {
  act: (username: string, work: () => Promise<unknown>) => void;
  edit: (u: UserSummary) => void;
  password: (username: string) => void;
}

const UserRow = memo(function UserRow({ user: u, busy, actions }: { user: UserSummary; busy: boolean; actions: RowActions }) {
  return (
    <div role="row" className={`${ROW_GRID} border-b border-[var(--pallox-border)] last:border-0`} data-testid="user-row">
      <div role="cell" className="min-w-0 px-3 py-2">
        <div className="break-words font-medium">{u.username}</div>
        {u.display_name && <div className="break-words text-xs text-[var(--pallox-muted)]">{u.display_name}</div>}
      </div>
      <div role="cell" className="min-w-0 break-words px-3 py-2">
        {u.email || '—'}
      </div>
      <div role="cell" className="px-3 py-2">
        {u.is_admin ? (
          <span className="inline-flex items-center gap-1">
            <Shield size={13} /> Admin
          </span>
        ) : (
          'Member'
        )}
      </div>
      <div role="cell" className="px-3 py-2">
        <span className="rounded bg-black/5 px-1.5 py-0.5 text-xs dark:bg-white/10" data-testid="user-status">
          {userStatus(u)}
        </span>
      </div>
      <div role="cell" className="px-3 py-2">
        {lastLoginText(u.last_login)}
      </div>
      <div role="cell" className="px-3 py-2">
        {storageText(u.storage_bytes)}
      </div>
      <div role="cell" className="px-3 py-2">
        <div className="flex flex-wrap justify-end gap-1">
          {u.pending_signup_approval && (
            <Button variant="success" className="!px-2 !py-1 text-xs" disabled={busy} loading={busy} onClick={() => actions.act(u.username, () => updateUser(u.username, { signup_approved: true }))}>
              Approve signup
            </Button>
          )}
          {u.email && !u.email_verified && (
            <Button variant="secondary" className="!px-2 !py-1 text-xs" disabled={busy} onClick={() => actions.act(u.username, () => updateUser(u.username, { email_verified: true }))}>
              Verify email
            </Button>
          )}
          <Button variant="ghost" className="!px-2 !py-1 text-xs" disabled={busy} onClick={() => actions.edit(u)}>
            <Pencil size={13} /> Edit
          </Button>
          <Button variant="ghost" className="!px-2 !py-1 text-xs" disabled={busy} onClick={() => actions.password(u.username)}>
            <KeyRound size={13} /> Password
          </Button>
          <Button
            variant="ghost"
            className="!px-2 !py-1 text-xs text-red-500"
            aria-label={`Delete ${u.username}`}
            disabled={busy}
            onClick={() => {
              if (window.confirm(`Delete user "${u.username}" and their stored data? This cannot be undone.`)) actions.act(u.username, () => deleteUser(u.username));
            }}
          >
            <Trash2 size={13} />
          </Button>
        </div>
      </div>
    </div>
  );
});

export function UsersScreen() {
  const { user: me, logout } = useAuth();
  const { items: users, loading, error, setError, load } = useLoadedList(readUsers, 'Failed to load users');
  const [acting, setActing] = useState<string | null>(null);
  const [adding, setAdding] = useState<typeof BLANK_NEW | null>(null);
  const [addBusy, setAddBusy] = useState(false);
  const [editing, setEditing] = useState<{ user: string; fields: EditFields } | null>(null);
  const [editBusy, setEditBusy] = useState(false);
  const [password, setPassword] = useState<{ user: string; value: string } | null>(null);
  const [passwordBusy, setPasswordBusy] = useState(false);


  const act = async (username: string, work: () => Promise<unknown>) => {
    setActing(username);
    setError('');
    try {
      await work();
      await load();
    } catch (e) {
      setError(errorText(e, 'Action failed'));
    } finally {
      setActing(null);
    }
  };

  // The rows get one object whose functions always call the screen's latest handlers, so that a
  // change of one row (its action running) re-renders that row only.
  const latestAct = useRef(act);
  latestAct.current = act;
  const rowActions = useMemo<RowActions>(
    () => ({
      act: (username, work) => void latestAct.current(username, work),
      edit: (u) => setEditing({ user: u.username, fields: { username: u.username, email: u.email ?? '', display_name: u.display_name ?? '', is_admin: u.is_admin === true } }),
      password: (username) => setPassword({ user: username, value: '' }),
    }),
    [],
  );

  // One dialog's save with its busy flag set; a failure is shown in the screen's error line.
  const saveWith = async (setBusy: (busy: boolean) => void, failure: string, work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorText(e, failure));
    } finally {
      setBusy(false);
    }
  };

  const create = async () => {
    if (!adding) return;
    setError('');
    if (!adding.username.trim() || !adding.password) {
      setError('Username and password are required.');
      return;
    }
    await saveWith(setAddBusy, 'Could not create user', async () => {
      await createUser(createBody(adding));
      setAdding(null);
      await load();
    });
  };

  const saveEdit = async () => {
    if (!editing) return;
    await saveWith(setEditBusy, 'Could not update user', async () => {
      const body = editBody(editing.user, editing.fields);
      await updateUser(editing.user, body);
      setEditing(null);
      if (body.username !== undefined && me?.username === editing.user) {
        await logout();
        return;
      }
      await load();
    });
  };

  const savePassword = async () => {
    if (!password) return;
    if (password.value.length < 6) {
      setError('Password must be at least 6 characters.');
      return;
    }
    await saveWith(setPasswordBusy, 'Could not change password', async () => {
      await updateUser(password.user, { password: password.value });
      setPassword(null);
      await load();
    });
  };

  return (
    <div className="p-8" data-testid="users-screen">
      <PageHeader
        title="Users"
        icon={<Users size={26} />}
        actions={
          <>
            <Button variant="secondary" disabled={loading} onClick={() => void load()}>
              <RefreshCw size={15} className={loading ? 'animate-spin' : ''} /> Refresh
            </Button>
            <Button onClick={() => setAdding({ ...BLANK_NEW })}>
              <Plus size={15} /> Add user
            </Button>
          </>
        }
      />
      <p className="-mt-6 mb-1 text-sm text-[var(--pallox-muted)]">Manage who can access this Tessaryn instance.</p>
      <p className="mb-4 text-sm text-[var(--pallox-muted)]">Each user's deploys and git pushes are attributed to their account.</p>
      {error && (
        <div role="alert" className="mb-4 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
          {error}
        </div>
      )}
      <Card className="overflow-x-auto">
        {loading && users.length === 0 ? (
          <p className="p-5 text-sm text-[var(--pallox-muted)]">Loading users…</p>
        ) : users.length === 0 && !error ? (
          <p className="p-5 text-sm text-[var(--pallox-muted)]">No users found.</p>
        ) : (
          <div role="table" aria-label="Users" aria-rowcount={users.length + 1} className="min-w-[63rem] text-sm">
            <div role="rowgroup">
              <div role="row" aria-rowindex={1} className={`${ROW_GRID} border-b border-[var(--pallox-border)] text-left text-xs font-bold uppercase text-[var(--pallox-muted)]`}>
                {['User', 'Email', 'Role', 'Status', 'Last login', 'Storage'].map((h) => (
                  <div role="columnheader" key={h} className="px-3 py-2">
                    {h}
                  </div>
                ))}
                <div role="columnheader" className="px-3 py-2 text-right">
                  Actions
                </div>
              </div>
            </div>
            <VirtualRows
              role="rowgroup"
              items={users}
              rowKey={userKey}
              estimate={ROW_ESTIMATE_PX}
              positions="table"
              firstRowIndex={2}
              renderRow={(u) => <UserRow user={u} busy={acting === u.username} actions={rowActions} />}
            />
          </div>
        )}
      </Card>

      <Modal open={adding !== null} onClose={() => !addBusy && setAdding(null)} title="Add user">
        {adding && (
          <SubmitForm noValidate className="flex flex-col gap-4" onSubmit={() => void create()}>
            <p className="text-sm text-[var(--pallox-muted)]">Creates an account that can sign in immediately (no signup approval step).</p>
            <TextField label="Username" required minLength={3} autoComplete="off" value={adding.username} onChange={(e) => setAdding({ ...adding, username: e.target.value })} />
            <TextField label="Password" type="password" required minLength={6} autoComplete="new-password" value={adding.password} onChange={(e) => setAdding({ ...adding, password: e.target.value })} />
            <TextField label="Email (optional)" type="email" value={adding.email} onChange={(e) => setAdding({ ...adding, email: e.target.value })} />
            <TextField label="Display name (optional)" value={adding.display_name} onChange={(e) => setAdding({ ...adding, display_name: e.target.value })} />
            <Tick label="Administrator" checked={adding.is_admin} onChange={(is_admin) => setAdding({ ...adding, is_admin })} />
            <DialogActions onCancel={() => setAdding(null)} busy={addBusy}>
              <Button type="submit" loading={addBusy}>
                Create user
              </Button>
            </DialogActions>
          </SubmitForm>
        )}
      </Modal>

      <Modal open={editing !== null} onClose={() => !editBusy && setEditing(null)} title={editing ? `Edit ${editing.user}` : ''}>
        {editing && (
          <SubmitForm noValidate className="flex flex-col gap-4" onSubmit={() => void saveEdit()}>
            <TextField label="Username" required minLength={3} maxLength={64} value={editing.fields.username} onChange={(e) => setEditing({ ...editing, fields: { ...editing.fields, username: e.target.value } })} />
            <TextField label="Email" type="email" value={editing.fields.email} onChange={(e) => setEditing({ ...editing, fields: { ...editing.fields, email: e.target.value } })} />
            <TextField label="Display name" value={editing.fields.display_name} onChange={(e) => setEditing({ ...editing, fields: { ...editing.fields, display_name: e.target.value } })} />
            <Tick label="Administrator" checked={editing.fields.is_admin} onChange={(is_admin) => setEditing({ ...editing, fields: { ...editing.fields, is_admin } })} />
            <DialogActions onCancel={() => setEditing(null)} busy={editBusy}>
              <Button type="submit" loading={editBusy}>
                Save
              </Button>
            </DialogActions>
          </SubmitForm>
        )}
      </Modal>

      <Modal open={password !== null} onClose={() => !passwordBusy && setPassword(null)} title={password ? `New password — ${password.user}` : ''}>
        {password && (
          <SubmitForm noValidate className="flex flex-col gap-4" onSubmit={() => void savePassword()}>
            <TextField label="New password" type="password" required minLength={6} autoComplete="new-password" placeholder="At least 6 characters" value={password.value} onChange={(e) => setPassword({ ...password, value: e.target.value })} />
            <DialogActions onCancel={() => setPassword(null)} busy={passwordBusy}>
              <Button type="submit" loading={passwordBusy}>
                Update password
              </Button>
            </DialogActions>
          </SubmitForm>
        )}
      </Modal>
    </div>
  );
}

// Accounts: the outside services the user has accounts with, and what they cost each month.
import { useState } from 'react';
import { ExternalLink as LinkIcon, Pencil, Plus, Trash2, Wallet } from 'lucide-react';
import { useProfileList } from '../../state/profileList';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions } from '../../widgets/DialogActions';
import { ExternalLink } from '../../widgets/ExternalLink';
import { LoadFailure, SaveFailure } from '../../widgets/LoadFailure';
import { ConfirmRemoveOf } from '../../widgets/ConfirmRemoveDialog';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SubmitForm } from '../../widgets/SubmitForm';
import { TextArea, TextField } from '../../widgets/TextField';
import { accountFromForm, accountHref, isAccountRecord, money, sumOf, upsert, type AccountForm, type AccountRecord } from './rules';

const EMPTY_FORM: AccountForm = { service: '', email: '', loginInfo: '', cost: '', url: '', notes: '' };

function formOf(record: AccountRecord): AccountForm {
  return {
    service: record.service ?? '',
    email: record.email ?? '',
    loginInfo: record.loginInfo ?? '',
    cost: typeof record.costMonthly === 'number' ? String(record.costMonthly) : '',
    url: record.url ?? '',
    notes: record.notes ?? '',
  };
}

export function AccountsScreen() {
  const list = useProfileList<AccountRecord>('accounts', isAccountRecord);
  const [editing, setEditing] = useState<{ id: string | null; form: AccountForm } | null>(null);
  const [removing, setRemoving] = useState<AccountRecord | null>(null);
  const total = sumOf(list.items, (item) => item.costMonthly);

  const save = () => {
    if (!editing || !editing.form.service.trim()) return;
    const record = accountFromForm(editing.form, editing.id ?? `acc_${Date.now()}`);
    list.update(upsert(list.items, record));
    setEditing(null);
  };
  const set = (key: keyof AccountForm) => (event: { target: { value: string } }) =>
    setEditing((current) => (current ? { ...current, form: { ...current.form, [key]: event.target.value } } : current));

  return (
    <div className="p-8">
      <PageHeader
        title="Accounts"
        icon={<Wallet size={26} />}
        actions={
          <Button onClick={() => setEditing({ id: null, form: EMPTY_FORM })} disabled={!list.loaded}>
            <Plus size={16} /> Add Account
          </Button>
        }
      />
      {list.loadError && !list.loaded ? (
        <LoadFailure message={list.loadError} onRetry={list.retry} />
      ) : (
        <>
          <SaveFailure message={list.saveError} />
          <Card className="mb-6 p-5">
            <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Total Monthly</p>
            <p className="mt-1 text-2xl font-bold" data-testid="accounts-total">
              ${money(total)} <span className="text-sm font-normal text-[var(--pallox-muted)]">/ month</span>
            </p>
          </Card>
          <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-3">
            {list.items.map((account) => (
              <Card key={account.id} className="group relative p-5" data-testid="account-card">
                <div className="flex items-start justify-between gap-2">
                  <h2 className="font-semibold">{account.service}</h2>
                  <div className="flex gap-1 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
                    <Button variant="ghost" className="!px-2 !py-1" aria-label={`Edit ${account.service}`} onClick={() => setEditing({ id: account.id, form: formOf(account) })}>
                      <Pencil size={14} /> Edit
                    </Button>
                    <Button variant="ghost" className="!px-2 !py-1" aria-label={`Remove ${account.service}`} onClick={() => setRemoving(account)}>
                      <Trash2 size={14} /> Remove
                    </Button>
                  </div>
                </div>
                {account.email && <p className="mt-1 text-sm text-[var(--pallox-muted)]">{account.email}</p>}
                {account.loginInfo && <p className="mt-1 font-mono text-xs">{account.loginInfo}</p>}
                <p className="mt-2 font-semibold">${money(typeof account.costMonthly === 'number' ? account.costMonthly : 0)}/mo</p>
                {account.url && (
                  <ExternalLink href={accountHref(account.url)} className="mt-2 inline-flex items-center gap-1 text-sm text-indigo-500 hover:underline">
                    <LinkIcon size={13} /> Open URL
                  </ExternalLink>
                )}
                {account.notes && <p className="mt-2 line-clamp-2 text-sm text-[var(--pallox-muted)]">{account.notes}</p>}
              </Card>
            ))}
            <button
              type="button"
              onClick={() => setEditing({ id: null, form: EMPTY_FORM })}
              disabled={!list.loaded}
              className="flex min-h-32 items-center justify-center gap-2 rounded-xl border-2 border-dashed border-[var(--pallox-border)] text-[var(--pallox-muted)] hover:border-[#22c55e]/40 hover:text-inherit disabled:opacity-50"
            >
              <Plus size={16} /> Add Account
            </button>
          </div>
        </>
      )}

      <Modal open={editing !== null} onClose={() => setEditing(null)} title={editing?.id ? 'Edit Account' : 'Add Account'} wide>
        {editing && (
          <SubmitForm className="flex flex-col gap-4" onSubmit={() => save()}>
            <TextField label="Service" required autoFocus value={editing.form.service} onChange={set('service')} placeholder="e.g. OpenAI, Claude, Vercel" />
            <TextField label="Email" type="email" value={editing.form.email} onChange={set('email')} placeholder="you@example.com" />
            <TextField label="Login info" value={editing.form.loginInfo} onChange={set('loginInfo')} placeholder="Username, 2FA notes, etc." />
            <TextField label="Cost / month ($)" inputMode="decimal" value={editing.form.cost} onChange={set('cost')} placeholder="0" />
            <TextField label="URL" value={editing.form.url} onChange={set('url')} placeholder="https://..." />
            <TextArea label="Notes" rows={3} value={editing.form.notes} onChange={set('notes')} placeholder="Reminders, billing cycle, etc." />
            <DialogActions onCancel={() => setEditing(null)}>
              <Button type="submit" disabled={!editing.form.service.trim()}>
                {editing.id ? 'Save Changes' : 'Add Account'}
              </Button>
            </DialogActions>
          </SubmitForm>
        )}
      </Modal>

      <ConfirmRemoveOf item={removing} title="Remove Account" onClose={() => setRemoving(null)} onRemove={(item) => list.remove(item.id)}>
        <p>Remove {removing?.service} from your accounts?</p>
      </ConfirmRemoveOf>
    </div>
  );
}

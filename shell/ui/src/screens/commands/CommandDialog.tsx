// The dialog that creates a command or changes one of the user's own.
import type { FormEvent } from 'react';
import { Button } from '../../widgets/Button';
import { DialogActions } from '../../widgets/DialogActions';
import { ErrorLine } from '../../widgets/ErrorLine';
import { Modal } from '../../widgets/Modal';
import { SelectField, TextArea, TextField } from '../../widgets/TextField';
import { CONTEXTS, formReady, type CommandContext, type CommandForm } from './rules';

export interface CommandDialogProps {
  open: boolean;
  title: string;
  form: CommandForm;
  onForm: (form: CommandForm) => void;
  busy: boolean;
  error: string;
  submitLabel: string;
  busyLabel: string;
  /** The new-command dialog shows example texts in its fields and names the lists "(comma-sep)". */
  placeholders?: boolean;
  onSubmit: () => void;
  onClose: () => void;
}

export function CommandDialog({ open, title, form, onForm, busy, error, submitLabel, busyLabel, placeholders, onSubmit, onClose }: CommandDialogProps) {
  const set = (changes: Partial<CommandForm>) => onForm({ ...form, ...changes });
  const hint = (text: string) => (placeholders ? text : undefined);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!busy && formReady(form)) onSubmit();
  };
  return (
    <Modal open={open} onClose={onClose} title={title} wide>
      <form onSubmit={submit} className="flex flex-col gap-4" aria-label={title}>
        <div className="grid gap-4 sm:grid-cols-2">
          <TextField label="Title" required value={form.title} onChange={(e) => set({ title: e.target.value })} placeholder={hint('e.g. Git Status')} disabled={busy} />
          <TextField label="Category" value={form.category} onChange={(e) => set({ category: e.target.value })} placeholder={hint('git, docker, python…')} disabled={busy} />
        </div>
        <TextField label="Command" required mono value={form.command} onChange={(e) => set({ command: e.target.value })} placeholder={hint('e.g. git status')} disabled={busy} />
        <TextField
          label="Description"
          value={form.description}
          onChange={(e) => set({ description: e.target.value })}
          placeholder={hint('What does this command do?')}
          disabled={busy}
        />
        <div className="grid gap-4 sm:grid-cols-3">
          <SelectField
            id="command-context"
            label="Runs on"
            value={form.context}
            disabled={busy}
            onChange={(context) => set({ context: context as CommandContext })}
            options={CONTEXTS}
          />
          <TextField
            label={placeholders ? 'Requires (comma-sep)' : 'Requires'}
            value={form.requires}
            onChange={(e) => set({ requires: e.target.value })}
            placeholder={hint('git, node…')}
            disabled={busy}
          />
          <TextField
            label={placeholders ? 'Tags (comma-sep)' : 'Tags'}
            value={form.tags}
            onChange={(e) => set({ tags: e.target.value })}
            placeholder={hint('deploy, debug…')}
            disabled={busy}
          />
        </div>
        <label className="inline-flex items-center gap-2 text-sm">
          <input type="checkbox" checked={form.dangerous} disabled={busy} onChange={(e) => set({ dangerous: e.target.checked })} />
          Mark as destructive / dangerous
        </label>
        <TextArea
          label="Notes (markdown)"
          mono
          rows={4}
          value={form.notes}
          onChange={(e) => set({ notes: e.target.value })}
          placeholder={hint('Caveats, flags, examples…')}
          disabled={busy}
        />
        <ErrorLine text={error} className="text-sm text-red-600 dark:text-red-300" />
        <DialogActions onCancel={onClose} variant="ghost" busy={busy}>
          <Button type="submit" disabled={busy || !formReady(form)}>
            {busy ? busyLabel : submitLabel}
          </Button>
        </DialogActions>
      </form>
    </Modal>
  );
}

// A dialog that asks for one name: the field (Enter submits), optional fields above it, "Cancel" and
// the submit button, disabled while `canSubmit` is false.
import { useEffect, useRef, type ReactNode } from 'react';
import { Button } from './Button';
import { DialogActions } from './DialogActions';
import { Modal } from './Modal';
import { TextField } from './TextField';

export interface NameDialogProps {
  open: boolean;
  title: string;
  label: string;
  placeholder?: string;
  hint?: string;
  value: string;
  onChange: (value: string) => void;
  onCancel: () => void;
  onSubmit: () => void;
  canSubmit: boolean;
  submitLabel: string;
  busy?: boolean;
  /** The refusal of the last submit, shown under the field. */
  error?: string;
  /** Fields shown above the name. */
  children?: ReactNode;
}

export function NameDialog({
  open, title, label, placeholder, hint, value, onChange, onCancel, onSubmit, canSubmit, submitLabel, busy, error, children,
}: NameDialogProps) {
  // The field takes focus once the dialog is shown (the dialog's own effect runs before this one).
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);
  const submit = () => {
    if (canSubmit && !busy) onSubmit();
  };
  return (
    <Modal open={open} onClose={onCancel} title={title}>
      <div className="flex flex-col gap-4">
        {children}
        <TextField
          ref={field}
          label={label}
          placeholder={placeholder}
          hint={hint}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            // Handled here: the key must not also press the button that gets focus back.
            e.preventDefault();
            submit();
          }}
          error={error || undefined}
        />
        <DialogActions onCancel={onCancel} variant="ghost">
          <Button onClick={submit} disabled={!canSubmit} loading={busy}>
            {submitLabel}
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}

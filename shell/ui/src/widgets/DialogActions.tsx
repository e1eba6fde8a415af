// The buttons at a dialog's foot, on the right: the one that leaves the dialog ("Cancel" unless named),
// then the dialog's own.
import type { ReactNode } from 'react';
import { Button, type ButtonVariant } from './Button';
import { ErrorLine } from './ErrorLine';

export interface DialogActionsProps {
  onCancel: () => void;
  /** The leaving button's text; "Cancel" unless given. */
  cancelLabel?: string;
  /** The leaving button's look; "secondary" unless given. */
  variant?: ButtonVariant;
  /** While true the leaving button is disabled (the dialog's work is under way). */
  busy?: boolean;
  children?: ReactNode;
}

export function DialogActions({ onCancel, cancelLabel = 'Cancel', variant = 'secondary', busy, children }: DialogActionsProps) {
  return (
    <div className="flex justify-end gap-2">
      <Button variant={variant} disabled={busy} onClick={onCancel}>
        {cancelLabel}
      </Button>
      {children}
    </div>
  );
}

export interface FormDialogFootProps extends Omit<DialogActionsProps, 'children'> {
  /** The last failure, in a red line above the buttons. */
  error: string | null | undefined;
  /** While true the submit button spins. */
  saving: boolean;
  /** The submit button's text; "Save" unless given. */
  submitLabel?: string;
  /** Leaves out the submit button (a dialog that only shows). */
  readOnly?: boolean;
  disabled?: boolean;
}

/** The foot of a form in a dialog: its failure, then the leaving button and the form's submit. */
export function FormDialogFoot({ error, saving, submitLabel = 'Save', readOnly, disabled, ...actions }: FormDialogFootProps) {
  return (
    <>
      <ErrorLine text={error} />
      <DialogActions {...actions}>
        {!readOnly && (
          <Button type="submit" loading={saving} disabled={disabled}>
            {submitLabel}
          </Button>
        )}
      </DialogActions>
    </>
  );
}

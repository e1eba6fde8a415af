// The buttons at a dialog's foot, on the right: the one that leaves the dialog ("Cancel" unless named),
// then the dialog's own.
import type { ReactNode } from 'react';
import { Button, type ButtonVariant } from './Button';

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

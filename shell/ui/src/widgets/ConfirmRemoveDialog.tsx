// The dialog that asks before something is removed: its question, "Cancel" and " Remove" (or the
// screen's own word for it). ConfirmRemoveOf is the same dialog about the item a screen holds for removal.
import type { ReactNode } from 'react';
import { Trash2 } from 'lucide-react';
import { Button } from './Button';
import { DialogActions } from './DialogActions';
import { Modal } from './Modal';

export interface ConfirmRemoveDialogProps {
  open: boolean;
  title: string;
  onCancel: () => void;
  onConfirm: () => void;
  children: ReactNode;
  /** The confirming button's text; "Remove" unless given. */
  confirmLabel?: string;
}

export function ConfirmRemoveDialog({ open, title, onCancel, onConfirm, children, confirmLabel = 'Remove' }: ConfirmRemoveDialogProps) {
  return (
    <Modal open={open} onClose={onCancel} title={title}>
      {open && (
        <div className="flex flex-col gap-4">
          {children}
          <DialogActions onCancel={onCancel}>
            <Button variant="danger" onClick={onConfirm}>
              <Trash2 size={14} /> {confirmLabel}
            </Button>
          </DialogActions>
        </div>
      )}
    </Modal>
  );
}

export interface ConfirmRemoveOfProps<T> extends Omit<ConfirmRemoveDialogProps, 'open' | 'onCancel' | 'onConfirm'> {
  /** The item asked about; null keeps the dialog closed. */
  item: T | null;
  /** Lets the item go: called by "Cancel", by closing and after onRemove. */
  onClose: () => void;
  onRemove: (item: T) => void;
}

export function ConfirmRemoveOf<T>({ item, onClose, onRemove, ...dialog }: ConfirmRemoveOfProps<T>) {
  return (
    <ConfirmRemoveDialog
      {...dialog}
      open={item !== null}
      onCancel={onClose}
      onConfirm={() => {
        if (item !== null) onRemove(item);
        onClose();
      }}
    />
  );
}

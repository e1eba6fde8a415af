// The dialog that asks before something is removed: its question, "Cancel" and "Remove" (or another word).
import type { ReactNode } from 'react';
import { Trash2 } from 'lucide-react';
import { Button } from './Button';
import { Modal } from './Modal';

export interface ConfirmRemoveDialogProps {
  open: boolean;
  title: string;
  onCancel: () => void;
  onConfirm: () => void;
  children: ReactNode;
  /** The confirming button's text ("Remove" unless given). */
  confirmText?: string;
}

export function ConfirmRemoveDialog({ open, title, onCancel, onConfirm, children, confirmText = 'Remove' }: ConfirmRemoveDialogProps) {
  return (
    <Modal open={open} onClose={onCancel} title={title}>
      {open && (
        <div className="flex flex-col gap-4">
          {children}
          <div className="flex justify-end gap-2">
            <Button variant="secondary" onClick={onCancel}>
              Cancel
            </Button>
            <Button variant="danger" onClick={onConfirm}>
              <Trash2 size={14} /> {confirmText}
            </Button>
          </div>
        </div>
      )}
    </Modal>
  );
}

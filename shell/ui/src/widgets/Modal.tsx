// Modal dialog on the native dialog element, placed at the end of the document body.
import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  children?: ReactNode;
  wide?: boolean;
}

/** True when a click at these coordinates lies outside the box (keyboard activation reports 0,0). */
export function isBackdropClick(x: number, y: number, box: { left: number; right: number; top: number; bottom: number }): boolean {
  if (x === 0 && y === 0) return false;
  return x < box.left || x > box.right || y < box.top || y > box.bottom;
}

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]:not([tabindex="-1"])';

export function Modal({ open, onClose, title, children, wide }: ModalProps) {
  const ref = useRef<HTMLDialogElement>(null);

  // The control that opened the dialog gets the focus back when it closes, also when the dialog goes
  // with its screen part (the browser restores it only on close()).
  useEffect(() => {
    if (!open) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => {
      if (opener?.isConnected && opener !== document.body) opener.focus();
    };
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open) {
      if (!dialog.open) {
        if (typeof dialog.showModal === 'function') dialog.showModal();
        else dialog.setAttribute('open', '');
      }
      document.body.style.overflow = 'hidden';
    } else {
      if (dialog.open) dialog.close();
      document.body.style.overflow = '';
    }
    return () => {
      document.body.style.overflow = '';
    };
  }, [open]);

  const close = () => {
    document.body.style.overflow = '';
    onClose();
  };

  // Tab and Shift+Tab go round the dialog's own controls: past the last one the browser would move the
  // focus out of the page.
  const keepFocus = (event: React.KeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== 'Tab' || !ref.current) return;
    const controls = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('disabled') && el.getClientRects().length > 0);
    if (controls.length === 0) return;
    const first = controls[0];
    const last = controls[controls.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !ref.current.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !ref.current.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <dialog
      ref={ref}
      onKeyDown={keepFocus}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
      onClick={(event) => {
        if (event.target !== ref.current) return;
        const rect = ref.current.getBoundingClientRect();
        if (isBackdropClick(event.clientX, event.clientY, rect)) close();
      }}
      className={`m-auto p-0 w-full ${wide ? 'max-w-3xl' : 'max-w-xl'} max-w-[calc(100vw-3rem)] max-h-[calc(100vh-3rem)] rounded-2xl bg-[var(--pallox-panel)] text-[var(--pallox-text)] border border-[var(--pallox-border)] backdrop:bg-black/80 backdrop:backdrop-blur-sm`}
      style={{ maxWidth: `min(${wide ? '48rem' : '36rem'}, calc(100vw - 3rem))` }}
    >
      {open && (
        <div className="flex flex-col max-h-[calc(100vh-3rem)]">
          <div className="flex items-center justify-between px-6 py-4 border-b border-[var(--pallox-border)]">
            <h2 className="font-bold">{title}</h2>
            <button
              type="button"
              onClick={close}
              aria-label="Close"
              className="rounded-full p-1.5 text-[var(--pallox-muted)] hover:bg-white/10 hover:text-[var(--pallox-text)]"
            >
              <X size={16} />
            </button>
          </div>
          <div className="overflow-y-auto p-6">{children}</div>
        </div>
      )}
    </dialog>,
    document.body,
  );
}

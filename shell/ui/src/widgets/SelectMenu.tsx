// Drop-down select whose list floats above everything, also inside dialogs.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronDown } from 'lucide-react';

export interface SelectOption {
  value: string;
  label: string;
}

export interface ListPlacement {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
  upwards: boolean;
}

const GAP = 4;
const MAX_HEIGHT = 320;

/** Where the list goes for a button rectangle in a viewport of the given height. */
export function placeSelectList(rect: { top: number; bottom: number; left: number; width: number }, viewportHeight: number): ListPlacement {
  const below = viewportHeight - rect.bottom - GAP;
  const above = rect.top - GAP;
  const upwards = above > below && below < 180;
  let top: number;
  let maxHeight: number;
  if (!upwards) {
    maxHeight = Math.min(MAX_HEIGHT, below);
    top = rect.bottom + GAP;
  } else {
    maxHeight = Math.min(MAX_HEIGHT, above);
    top = rect.top - GAP - maxHeight;
    if (top < 8) {
      top = 8;
      maxHeight = Math.min(maxHeight, rect.top - GAP - 8);
    }
  }
  return { top, left: rect.left, width: rect.width, maxHeight: Math.max(1, maxHeight), upwards };
}

export interface SelectMenuProps {
  value: string;
  onChange: (value: string) => void;
  options: SelectOption[];
  placeholder?: string;
  className?: string;
  compact?: boolean;
}

export function SelectMenu({ value, onChange, options, placeholder = 'Select...', className = '', compact }: SelectMenuProps) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<ListPlacement | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const chosen = options.find((o) => o.value === value);

  useLayoutEffect(() => {
    if (!open || !buttonRef.current) return;
    setPlacement(placeSelectList(buttonRef.current.getBoundingClientRect(), window.innerHeight));
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (buttonRef.current?.contains(target) || listRef.current?.contains(target)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const host = (buttonRef.current?.closest('dialog') as HTMLElement | null) ?? document.body;
  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        onClick={() => setOpen((o) => !o)}
        className={`w-full flex items-center justify-between gap-2 rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 ${compact ? 'py-1 text-xs' : 'py-2 text-sm'} ${className}`}
      >
        <span className={chosen ? '' : 'text-zinc-500'}>{chosen ? chosen.label : placeholder}</span>
        <ChevronDown size={14} className={`transition-transform ${open ? 'rotate-180' : ''}`} />
      </button>
      {open &&
        placement &&
        createPortal(
          <ul
            ref={listRef}
            role="listbox"
            onWheel={(event) => event.stopPropagation()}
            style={{ position: 'fixed', top: placement.top, left: placement.left, width: placement.width, maxHeight: placement.maxHeight, overscrollBehavior: 'contain' }}
            className="z-[1000] overflow-y-auto rounded-lg border border-[var(--pallox-border)] bg-[var(--pallox-panel)] shadow-2xl py-1"
          >
            {options.map((o) => (
              <li key={o.value}>
                <button
                  type="button"
                  role="option"
                  aria-selected={o.value === value}
                  onClick={() => {
                    onChange(o.value);
                    setOpen(false);
                  }}
                  className={`w-full flex items-center justify-between px-3 py-1.5 text-sm text-left hover:bg-[var(--pallox-panel-hover)] ${o.value === value ? 'text-[#22c55e]' : ''}`}
                >
                  {o.label}
                  {o.value === value && <Check size={14} />}
                </button>
              </li>
            ))}
          </ul>,
          host,
        )}
    </>
  );
}

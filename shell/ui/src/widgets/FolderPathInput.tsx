// Folder-path input with optional Browse (backend folder chooser) and Pick (suggestions) actions.
import { useEffect, useRef, useState } from 'react';
import { Folder, Loader2 } from 'lucide-react';

/** Suggestions worth offering for the current value. */
export function matchingSuggestions(value: string, suggestions: string[] = []): string[] {
  const needle = value.toLowerCase();
  return suggestions.filter((s) => s && s !== value && (!value || s.toLowerCase().includes(needle)));
}

export interface FolderPathInputProps {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  label?: string;
  required?: boolean;
  hint?: string;
  suggestions?: string[];
  error?: string;
  onBrowse?: () => Promise<void> | void;
}

export function FolderPathInput({
  value,
  onChange,
  placeholder = '~/path/to/folder',
  label,
  required,
  hint,
  suggestions = [],
  error,
  onBrowse,
}: FolderPathInputProps) {
  const [open, setOpen] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const browsingRef = useRef(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const matches = matchingSuggestions(value, suggestions);

  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, []);

  const browse = async () => {
    if (!onBrowse || browsingRef.current) return;
    browsingRef.current = true;
    setBrowsing(true);
    try {
      await onBrowse();
    } finally {
      browsingRef.current = false;
      setBrowsing(false);
    }
  };

  const border = error ? 'border-amber-500' : 'border-[var(--pallox-border)]';
  return (
    <div ref={rootRef} className="relative">
      {label && (
        <label className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">
          {label}
          {required && <span className="text-red-500"> *</span>}
        </label>
      )}
      <div className={`flex items-center gap-2 rounded-lg border ${border} bg-black/[.03] dark:bg-white/[.03] px-3`}>
        <Folder size={16} className="text-[var(--pallox-muted)] shrink-0" />
        <input
          className="flex-1 min-w-0 bg-transparent py-2 text-sm outline-none font-mono"
          value={value}
          placeholder={placeholder}
          onChange={(event) => onChange(event.target.value)}
          onFocus={() => matches.length > 0 && setOpen(true)}
        />
        {onBrowse && (
          <button type="button" onClick={browse} className="text-xs font-semibold text-[#22c55e] flex items-center gap-1 py-1">
            {browsing ? (
              <>
                <Loader2 size={12} className="animate-spin" /> Opening…
              </>
            ) : (
              'Browse'
            )}
          </button>
        )}
        {matches.length > 0 && (
          <button type="button" onClick={() => setOpen((o) => !o)} className="text-xs font-semibold text-[var(--pallox-muted)] py-1">
            Pick
          </button>
        )}
      </div>
      {open && matches.length > 0 && (
        <ul className="absolute z-30 mt-1 w-full rounded-lg border border-[var(--pallox-border)] bg-[var(--pallox-panel)] shadow-xl py-1">
          {matches.map((s) => (
            <li key={s}>
              <button
                type="button"
                className="w-full text-left px-3 py-1.5 text-sm font-mono hover:bg-[var(--pallox-panel-hover)]"
                onClick={() => {
                  onChange(s);
                  setOpen(false);
                }}
              >
                {s}
              </button>
            </li>
          ))}
        </ul>
      )}
      {hint && <p className="mt-1 text-xs text-[var(--pallox-muted)]">{hint}</p>}
      {error && <p className="mt-1 text-xs text-amber-500">{error}</p>}
    </div>
  );
}

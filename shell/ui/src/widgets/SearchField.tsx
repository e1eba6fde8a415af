// A search box with the magnifier inside it on the left; `label` names it for screen readers.
import { Search } from 'lucide-react';

export interface SearchFieldProps {
  label: string;
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  /** The box's place in the screen (margins, width). */
  className?: string;
  /** The field's background (the input's look, or the panel's). */
  tone?: 'input' | 'panel';
  testId?: string;
}

const TONES = { input: 'bg-black/[.03] dark:bg-white/[.03]', panel: 'bg-[var(--pallox-panel)]' };

export function SearchField({ label, value, onChange, placeholder, className = '', tone = 'input', testId }: SearchFieldProps) {
  return (
    <label className={`relative block ${className}`}>
      <span className="sr-only">{label}</span>
      <Search size={16} aria-hidden className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-[var(--pallox-muted)]" />
      <input
        type="search"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        data-testid={testId}
        className={`w-full rounded-lg border border-[var(--pallox-border)] py-2 pl-9 pr-3 text-sm outline-none focus:border-[#22c55e]/60 ${TONES[tone]}`}
      />
    </label>
  );
}

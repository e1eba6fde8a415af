// A small on/off chip for a boolean option (deploy options and other switches that sit in a row).
import { Check } from 'lucide-react';

export interface OptionChipProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  title?: string;
  className?: string;
}

export function OptionChip({ label, checked, onChange, disabled, title, className = '' }: OptionChipProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      title={title}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium transition-colors disabled:opacity-50 disabled:cursor-not-allowed ${
        checked
          ? 'border-[#22c55e]/40 bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]'
          : 'border-[var(--pallox-border)] text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] hover:bg-black/[.04] dark:hover:bg-white/[.05]'
      } ${className}`}
    >
      <span
        aria-hidden="true"
        className={`flex items-center justify-center w-3.5 h-3.5 rounded-sm border ${checked ? 'border-transparent bg-[#22c55e] text-[#07100b]' : 'border-current'}`}
      >
        {checked && <Check size={10} strokeWidth={3} />}
      </span>
      {label}
    </button>
  );
}

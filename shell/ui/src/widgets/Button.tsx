// Button with the six variants every screen uses.
import type { ReactNode } from 'react';
import { Loader2 } from 'lucide-react';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'success' | 'outline';

const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-[#22c55e] hover:bg-[#4ade80] text-[#07100b] shadow-lg shadow-[#22c55e]/10',
  secondary:
    'bg-zinc-900/[.06] hover:bg-zinc-900/10 text-zinc-800 border border-zinc-900/10 dark:bg-white/[.07] dark:hover:bg-white/[.12] dark:text-zinc-200 dark:border-white/[.08]',
  ghost: 'bg-transparent hover:bg-zinc-900/5 text-zinc-500 hover:text-zinc-900 dark:hover:bg-white/[.06] dark:text-zinc-400 dark:hover:text-zinc-50',
  danger: 'bg-red-500/15 hover:bg-red-500/25 text-red-600 dark:text-red-300 border border-red-500/20',
  success: 'bg-[#22c55e]/15 hover:bg-[#22c55e]/25 text-[#16a34a] dark:text-[#22c55e] border border-[#22c55e]/20',
  outline:
    'border border-zinc-900/15 hover:bg-zinc-900/5 text-zinc-800 dark:border-white/[.12] dark:hover:bg-white/[.06] dark:text-zinc-200',
};

export interface ButtonProps {
  onClick?: (event: React.MouseEvent<HTMLButtonElement>) => void;
  children?: ReactNode;
  variant?: ButtonVariant;
  className?: string;
  disabled?: boolean;
  loading?: boolean;
  type?: 'button' | 'submit' | 'reset';
  title?: string;
  'aria-label'?: string;
}

export function Button({ onClick, children, variant = 'primary', className = '', disabled, loading, type = 'button', ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      onClick={onClick}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      className={`inline-flex items-center justify-center gap-2 px-4 py-2 rounded-md font-medium transition-all duration-150 active:scale-[.98] disabled:opacity-50 disabled:cursor-not-allowed ${VARIANTS[variant]} ${className}`}
      {...rest}
    >
      {loading ? <Loader2 size={18} className="animate-spin" data-testid="button-spinner" /> : children}
    </button>
  );
}

// Spinners: the full-area one with a caption, and the busy line within a screen.
import { Loader2 } from 'lucide-react';

export function Spinner({ label = 'Loading...', full = false }: { label?: string; full?: boolean }) {
  return (
    <div className={`flex flex-col items-center justify-center gap-3 text-[var(--pallox-muted)] ${full ? 'min-h-screen' : 'py-24'}`}>
      <Loader2 size={28} className="animate-spin text-[var(--pallox-green)]" />
      <span className="text-sm">{label}</span>
    </div>
  );
}

/** A muted line with a small spinner: what is running just now ("Loading backups..."). */
export function BusyLine({ text, small = false }: { text: string; small?: boolean }) {
  return (
    <p className={`flex items-center gap-2 ${small ? 'text-xs' : 'text-sm'} text-[var(--pallox-muted)]`}>
      <Loader2 size={small ? 12 : 14} className="animate-spin" /> {text}
    </p>
  );
}

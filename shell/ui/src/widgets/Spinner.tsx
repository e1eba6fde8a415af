// Full-area spinner with a caption.
import { Loader2 } from 'lucide-react';

export function Spinner({ label = 'Loading...', full = false }: { label?: string; full?: boolean }) {
  return (
    <div className={`flex flex-col items-center justify-center gap-3 text-[var(--pallox-muted)] ${full ? 'min-h-screen' : 'py-24'}`}>
      <Loader2 size={28} className="animate-spin text-[var(--pallox-green)]" />
      <span className="text-sm">{label}</span>
    </div>
  );
}

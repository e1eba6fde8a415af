// A titled section that opens and closes; its content is not rendered while closed.
import { useId, useState, type ReactNode } from 'react';
import { ChevronDown } from 'lucide-react';

export interface CollapsibleSectionProps {
  title: ReactNode;
  subtitle?: ReactNode;
  /** A short mark beside the title ("Ready", "Paired"). */
  badge?: ReactNode;
  defaultOpen?: boolean;
  children?: ReactNode;
  className?: string;
}

export function CollapsibleSection({ title, subtitle, badge, defaultOpen = false, children, className = '' }: CollapsibleSectionProps) {
  const [open, setOpen] = useState(defaultOpen);
  const bodyId = useId();
  return (
    <section className={`rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] ${className}`}>
      <button
        type="button"
        aria-expanded={open}
        aria-controls={bodyId}
        onClick={() => setOpen((o) => !o)}
        className="w-full flex items-center justify-between gap-3 px-4 py-3 text-left"
      >
        <span className="min-w-0">
          <span className="flex items-center gap-2 font-semibold text-sm">
            {title}
            {badge && (
              <span className="rounded-full bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] px-2 py-0.5 text-[10px] font-semibold uppercase tracking-wide">
                {badge}
              </span>
            )}
          </span>
          {subtitle && <span className="block mt-0.5 text-xs text-[var(--pallox-muted)]">{subtitle}</span>}
        </span>
        <ChevronDown size={16} className={`shrink-0 text-[var(--pallox-muted)] transition-transform ${open ? 'rotate-180' : ''}`} />
      </button>
      {open && (
        <div id={bodyId} className="px-4 pb-4">
          {children}
        </div>
      )}
    </section>
  );
}

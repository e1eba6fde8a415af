// The frame of a help page: a centred column with an icon, the title and the subtitle, then its
// sections, each a card with an optional icon and heading.
import type { ReactNode } from 'react';
import type { LucideIcon } from 'lucide-react';
import { Card } from '../../widgets/Card';

export function GuidePage({ icon: Icon, title, subtitle, children, testId }: { icon: LucideIcon; title: string; subtitle: ReactNode; children: ReactNode; testId: string }) {
  return (
    <div className="mx-auto max-w-3xl p-8" data-testid={testId}>
      <div className="mb-8 text-center">
        <Icon size={36} className="mx-auto mb-3 text-[var(--pallox-green)]" aria-hidden />
        <h1 className="pallox-page-heading">{title}</h1>
        <p className="mt-2 text-sm text-[var(--pallox-muted)]">{subtitle}</p>
      </div>
      <div className="flex flex-col gap-5">{children}</div>
    </div>
  );
}

export function GuideSection({ title, icon: Icon, children, testId }: { title?: ReactNode; icon?: LucideIcon; children: ReactNode; testId?: string }) {
  return (
    <Card className="p-6" data-testid={testId}>
      {title && (
        <h2 className="mb-3 flex items-center gap-2 text-lg font-semibold">
          {Icon && <Icon size={18} aria-hidden />}
          {title}
        </h2>
      )}
      <div className="flex flex-col gap-2 text-sm leading-relaxed">{children}</div>
    </Card>
  );
}

/** A numbered step: its number, its title, then what to do. */
export function GuideStep({ n, title, children }: { n: number; title: string; children: ReactNode }) {
  return (
    <li className="flex gap-3">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-[#22c55e]/15 text-xs font-bold text-[#16a34a] dark:text-[#22c55e]">{n}</span>
      <div>
        <p className="font-semibold">{title}</p>
        <div className="text-[var(--pallox-muted)]">{children}</div>
      </div>
    </li>
  );
}

export const code = 'rounded bg-black/[.05] px-1 font-mono text-xs dark:bg-white/[.06]';

export function C({ children }: { children: ReactNode }) {
  return <code className={code}>{children}</code>;
}

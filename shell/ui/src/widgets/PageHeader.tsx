// Page heading row with optional icon, subtitle and actions.
import type { ReactNode } from 'react';

export interface PageHeaderProps {
  title: ReactNode;
  icon?: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  headingClassName?: string;
  subtitle?: ReactNode;
}

export function PageHeader({ title, icon, children, actions, headingClassName = '', subtitle }: PageHeaderProps) {
  return (
    <div>
      <div className="flex flex-wrap items-start justify-between gap-4 mb-8">
        <div className="min-w-0">
          <h1 className={`pallox-page-heading flex items-center gap-3 ${headingClassName}`}>
            {icon}
            <span className="truncate">{title}</span>
          </h1>
          {subtitle && <p className="mt-2 text-sm text-[var(--pallox-muted)]">{subtitle}</p>}
        </div>
        {actions && <div className="flex items-center gap-2">{actions}</div>}
      </div>
      {children}
    </div>
  );
}

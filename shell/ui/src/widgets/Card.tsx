// Panel with the shared border, corner radius and hover look.
import type { CSSProperties, ReactNode } from 'react';

export interface CardProps {
  children?: ReactNode;
  className?: string;
  onClick?: () => void;
  style?: CSSProperties;
  'data-testid'?: string;
}

export function Card({ children, className = '', onClick, style, 'data-testid': testId }: CardProps) {
  const clickable = onClick
    ? 'cursor-pointer hover:bg-[var(--pallox-panel-hover)] hover:border-[#22c55e]/25'
    : '';
  return (
    <div
      onClick={onClick}
      style={style}
      data-testid={testId}
      className={`bg-[var(--pallox-panel)] border border-[var(--pallox-border)] rounded-xl overflow-hidden shadow-sm transition-colors ${clickable} ${className}`}
    >
      {children}
    </div>
  );
}

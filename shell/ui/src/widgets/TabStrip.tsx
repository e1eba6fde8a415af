// A row of tabs over a screen's panels, the chosen one underlined in green. With `panelIds` each tab is
// `tab-<id>` and names the panel `panel-<id>` it controls (the screen gives the panel those ids).
import type { ReactNode } from 'react';

export interface TabStripProps<T extends string> {
  /** The strip's accessible name. */
  label: string;
  tabs: ReadonlyArray<{ id: T; label: string }>;
  active: T;
  onChoose: (id: T) => void;
  panelIds?: boolean;
  /** Something shown after a tab's label (a running job's dot), or nothing. */
  mark?: (id: T) => ReactNode;
}

export function TabStrip<T extends string>({ label, tabs, active, onChoose, panelIds, mark }: TabStripProps<T>) {
  return (
    <div role="tablist" aria-label={label} className="mb-6 flex gap-1 border-b border-[var(--pallox-border)]">
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          id={panelIds ? `tab-${t.id}` : undefined}
          aria-selected={active === t.id}
          aria-controls={panelIds ? `panel-${t.id}` : undefined}
          onClick={() => onChoose(t.id)}
          className={`relative -mb-px flex items-center gap-2 border-b-2 px-4 py-2 text-sm font-medium ${
            active === t.id ? 'border-[#22c55e] text-[var(--pallox-text)]' : 'border-transparent text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]'
          }`}
        >
          {t.label}
          {mark?.(t.id)}
        </button>
      ))}
    </div>
  );
}

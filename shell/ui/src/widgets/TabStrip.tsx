// A row of tabs over a screen's panels, the chosen one underlined in green. With `panelIds` each tab is
// `tab-<id>` and names the panel `panel-<id>` it controls (the screen gives the panel those ids). With
// `focusIds` the tabs take focus one at a time: each is `<focusIds>-tab-<id>`, only the chosen one is in
// the Tab order, and the arrow keys choose the next or the previous one.
import type { KeyboardEvent, ReactNode } from 'react';

export interface TabStripProps<T extends string> {
  /** The strip's accessible name. */
  label: string;
  tabs: ReadonlyArray<{ id: T; label: ReactNode }>;
  active: T;
  onChoose: (id: T) => void;
  panelIds?: boolean;
  focusIds?: string;
  /** The space under the row. */
  spacing?: string;
  /** Something shown after a tab's label (a running job's dot), or nothing. */
  mark?: (id: T) => ReactNode;
}

export function TabStrip<T extends string>({ label, tabs, active, onChoose, panelIds, focusIds, spacing = 'mb-6', mark }: TabStripProps<T>) {
  const tabId = (id: T) => (focusIds ? `${focusIds}-tab-${id}` : panelIds ? `tab-${id}` : undefined);
  return (
    <div
      role="tablist"
      aria-label={label}
      className={`${spacing} flex gap-1 border-b border-[var(--pallox-border)]`}
      onKeyDown={focusIds ? arrowKeysOfTabs(tabs, active, onChoose, (id) => `${focusIds}-tab-${id}`) : undefined}
    >
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          id={tabId(t.id)}
          aria-selected={active === t.id}
          aria-controls={panelIds ? `panel-${t.id}` : undefined}
          tabIndex={focusIds ? (active === t.id ? 0 : -1) : undefined}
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

/**
 * The arrow keys of a tab row whose tabs take focus one at a time: Right and Left choose the next or
 * the previous tab (around the ends) and focus it by its id; other keys do nothing.
 */
export function arrowKeysOfTabs<T extends string>(
  tabs: ReadonlyArray<{ id: T }>,
  active: T,
  choose: (id: T) => void,
  tabId: (id: T) => string,
): (event: KeyboardEvent<HTMLElement>) => void {
  return (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    const at = tabs.findIndex((t) => t.id === active);
    const next = tabs[(at + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    choose(next.id);
    document.getElementById(tabId(next.id))?.focus();
  };
}

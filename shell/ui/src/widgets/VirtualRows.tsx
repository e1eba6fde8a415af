// A long list that creates only the rows in or near the view: the rows left out are spacers of their
// height (measured once a row has been on the page, estimated before), inside the page's scrolling
// container or the list's own. Lists up to `WINDOW_THRESHOLD` rows render whole.
//
// Keyboard and screen readers: the first and the last row and the row holding focus are always
// created; Tab or Shift+Tab from a row whose neighbour is not created creates it and moves focus there;
// focusing a row scrolls it into view, which creates the rows around it. A windowed list tells each
// row its place (`aria-posinset`/`aria-setsize`, or `aria-rowindex` in a table; the table itself
// carries `aria-rowcount`).
import { createElement, Fragment, useCallback, useLayoutEffect, useMemo, useReducer, useRef, useState, type FocusEvent, type HTMLAttributes, type KeyboardEvent, type ReactNode } from 'react';
import { rangeInView, rowsToCreate, rowTops, windowPieces, type RowRange } from './rowWindow';

/** Lists longer than this are windowed. */
export const WINDOW_THRESHOLD = 150;
/** How far above and below the view rows are still created, in pixels. */
const MARGIN_PX = 800;

/**
 * The style of a row whose layout the browser skips while it is out of view, holding the place of
 * `estimate` pixels (the estimate the list is given): one object per height.
 */
export function rowOutOfViewStyle(estimate: number): { contentVisibility: 'auto'; containIntrinsicSize: string } {
  return (ROW_STYLES[estimate] ??= { contentVisibility: 'auto', containIntrinsicSize: `auto ${estimate}px` });
}
const ROW_STYLES: Record<number, { contentVisibility: 'auto'; containIntrinsicSize: string }> = {};

export interface VirtualRowsProps<T> extends Omit<HTMLAttributes<HTMLElement>, 'children'> {
  items: readonly T[];
  rowKey: (item: T) => string;
  /** The row's element; its root must be one element (a `li` in a list). */
  renderRow: (item: T, index: number) => ReactNode;
  /** A row's height in pixels until it has been measured. */
  estimate: number;
  as?: 'div' | 'ul' | 'ol';
  /** Which place the rows of a windowed list are told: in a list, or in a table (`aria-rowindex`). */
  positions?: 'list' | 'table';
  /** The `aria-rowindex` of the first row (header rows come before it). */
  firstRowIndex?: number;
  /** When it changes (a new filter or search), a list scrolled past its top is scrolled back to it. */
  resetKey?: unknown;
  threshold?: number;
}

type Scroller = HTMLElement | Window;

const scrollable = (value: string) => value === 'auto' || value === 'scroll' || value === 'overlay';

// The nearest element from `start` up that scrolls vertically and has something to scroll, else the window.
function scrollerOf(start: HTMLElement): Scroller {
  for (let el: HTMLElement | null = start; el; el = el.parentElement) {
    if (scrollable(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1) return el;
  }
  return window;
}

const TABBABLE = 'a[href], button, input, select, textarea, [tabindex]';
function tabStops(row: Element): HTMLElement[] {
  const all = [row, ...row.querySelectorAll(TABBABLE)].filter((el): el is HTMLElement => el instanceof HTMLElement && el.matches(TABBABLE));
  return all.filter((el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled);
}

export function VirtualRows<T>({
  items, rowKey, renderRow, estimate, as = 'div', positions = 'list', firstRowIndex = 1, resetKey, threshold = WINDOW_THRESHOLD, ...rest
}: VirtualRowsProps<T>) {
  const count = items.length;
  const windowed = count > threshold;
  const box = useRef<HTMLElement | null>(null);
  const scroller = useRef<Scroller | null>(null);
  const heights = useRef(new Map<string, number>());
  const gap = useRef(0);
  const [measured, remeasure] = useReducer((n: number) => n + 1, 0);
  const [range, setRange] = useState<RowRange>(() => ({ start: 0, end: Math.ceil((window.innerHeight + MARGIN_PX) / Math.max(1, estimate)) }));
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  const [stepTo, setStepTo] = useState<string | null>(null);
  const pendingFocus = useRef<{ key: string; last: boolean } | null>(null);
  // The created row elements and their keys, as of the last render.
  const rowKeys = useRef(new WeakMap<Element, string>());
  const observed = useRef(new Set<Element>());
  const marked = useRef(false);

  const keyIndex = useMemo(() => {
    if (!windowed) return null;
    const map = new Map<string, number>();
    items.forEach((item, i) => map.set(rowKey(item), i));
    return map;
  }, [items, rowKey, windowed]);

  const tops = useMemo(
    () => (windowed ? rowTops(count, (i) => heights.current.get(rowKey(items[i])) ?? estimate, gap.current) : new Float64Array(1)),
    // `measured` stands for the heights read since the last render.
    [windowed, count, items, rowKey, estimate, measured],
  );
  const keep = [focusedKey, stepTo].map((k) => (k == null ? null : (keyIndex?.get(k) ?? null)));
  const rows = windowed ? rowsToCreate(count, range, keep) : [];
  const pieces = windowed ? windowPieces(tops, rows, gap.current) : [];

  // The rows in view for the scroller's position now.
  const rangeNow = useCallback((): RowRange | null => {
    const el = box.current;
    const s = scroller.current;
    if (!el || !s) return null;
    const top = el.getBoundingClientRect().top + el.clientTop + (parseFloat(getComputedStyle(el).paddingTop) || 0);
    const viewTop = s instanceof Window ? 0 : s.getBoundingClientRect().top + s.clientTop;
    const viewHeight = s instanceof Window ? window.innerHeight : s.clientHeight;
    return rangeInView(tops, viewTop - top, viewTop - top + viewHeight, MARGIN_PX);
  }, [tops]);
  const rangeNowRef = useRef(rangeNow);
  rangeNowRef.current = rangeNow;

  const follow = useCallback(() => {
    const next = rangeNowRef.current();
    if (next) setRange((r) => (r.start === next.start && r.end === next.end ? r : next));
  }, []);

  // The scroller: found once the list is windowed, followed while it scrolls or changes size.
  useLayoutEffect(() => {
    if (!windowed || !box.current) return;
    const s = scrollerOf(box.current);
    scroller.current = s;
    s.addEventListener('scroll', follow, { passive: true });
    const resized = new ResizeObserver(follow);
    if (s instanceof HTMLElement) resized.observe(s);
    window.addEventListener('resize', follow);
    return () => {
      s.removeEventListener('scroll', follow);
      window.removeEventListener('resize', follow);
      resized.disconnect();
      scroller.current = null;
    };
  }, [windowed, follow]);

  // Rows that change size after they were created (expanded, pictures loaded, the page resized).
  const sizes = useRef<ResizeObserver | null>(null);
  useLayoutEffect(() => {
    if (!windowed) return;
    const observer = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const key = rowKeys.current.get(entry.target);
        const height = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).getBoundingClientRect().height;
        if (key !== undefined && Math.abs((heights.current.get(key) ?? -1) - height) > 0.5) {
          heights.current.set(key, height);
          changed = true;
        }
      }
      if (changed) remeasure();
    });
    sizes.current = observer;
    const seen = observed.current;
    return () => {
      observer.disconnect();
      seen.clear();
      sizes.current = null;
    };
  }, [windowed]);

  // After each render: measure the created rows, tell them their place, move a pending focus, and
  // create the rows the view needs now.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!windowed) {
      if (marked.current) {
        for (const child of el.children) ['aria-posinset', 'aria-setsize', 'aria-rowindex'].forEach((a) => child.removeAttribute(a));
        marked.current = false;
      }
      return;
    }
    const style = getComputedStyle(el);
    const rowGap = parseFloat(style.rowGap) || 0;
    let changed = Math.abs(rowGap - gap.current) > 0.1;
    gap.current = rowGap;
    const rowElements = [...el.children].filter((child) => !child.hasAttribute('data-spacer'));
    const current = new Set<Element>();
    rowElements.forEach((child, n) => {
      const index = rows[n];
      if (index === undefined) return;
      const key = rowKey(items[index]);
      rowKeys.current.set(child, key);
      current.add(child);
      const height = child.getBoundingClientRect().height;
      if (Math.abs((heights.current.get(key) ?? -1) - height) > 0.5) {
        heights.current.set(key, height);
        changed = true;
      }
      if (positions === 'table') child.setAttribute('aria-rowindex', String(firstRowIndex + index));
      else {
        child.setAttribute('aria-posinset', String(index + 1));
        child.setAttribute('aria-setsize', String(count));
      }
      if (pendingFocus.current?.key === key) {
        const stops = tabStops(child);
        const target = pendingFocus.current.last ? stops[stops.length - 1] : stops[0];
        pendingFocus.current = null;
        target?.focus();
      }
    });
    marked.current = true;
    const observer = sizes.current;
    if (observer) {
      for (const child of observed.current) if (!current.has(child)) observer.unobserve(child);
      for (const child of current) if (!observed.current.has(child)) observer.observe(child);
      observed.current = current;
    }
    if (changed) remeasure();
    else follow();
  });

  // A new filter: back to the list's top if the view is past it. Once now and once more in the next
  // frame: the browser's scroll anchoring may move the view after this commit to keep a row that
  // stayed in the list (now elsewhere) where it was.
  const firstReset = useRef(true);
  useLayoutEffect(() => {
    if (firstReset.current) {
      firstReset.current = false;
      return;
    }
    const toTop = () => {
      const el = box.current;
      if (!el) return;
      // A list that has just become short enough to render whole has no scroller of its own yet.
      const s = scroller.current ?? scrollerOf(el);
      const viewTop = s instanceof Window ? 0 : s.getBoundingClientRect().top + s.clientTop;
      const above = el.getBoundingClientRect().top - viewTop;
      if (above >= 0) return;
      if (s instanceof Window) window.scrollBy(0, above);
      else s.scrollTop += above;
    };
    toTop();
    const frame = requestAnimationFrame(toTop);
    return () => cancelAnimationFrame(frame);
  }, [resetKey]);

  const rowOf = (target: EventTarget | null): Element | null => {
    const el = box.current;
    if (!el || !(target instanceof Node)) return null;
    for (let n: Node | null = target; n && n !== el; n = n.parentNode) if (n.parentNode === el) return n as Element;
    return null;
  };

  const onFocus = (e: FocusEvent<HTMLElement>) => {
    rest.onFocus?.(e);
    const row = rowOf(e.target);
    const key = row ? rowKeys.current.get(row) : undefined;
    if (windowed && key !== undefined) {
      setFocusedKey(key);
      setStepTo(null);
    }
  };
  const onBlur = (e: FocusEvent<HTMLElement>) => {
    rest.onBlur?.(e);
    if (!box.current?.contains(e.relatedTarget as Node | null)) setFocusedKey(null);
  };
  // Tab past the last stop of a row whose neighbour is a spacer: create the neighbour and focus it.
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    rest.onKeyDown?.(e);
    if (!windowed || e.key !== 'Tab' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const row = rowOf(e.target);
    const key = row ? rowKeys.current.get(row) : undefined;
    const index = key === undefined ? undefined : keyIndex?.get(key);
    if (!row || index === undefined) return;
    const next = index + (e.shiftKey ? -1 : 1);
    if (next < 0 || next >= count) return;
    const neighbour = e.shiftKey ? row.previousElementSibling : row.nextElementSibling;
    if (neighbour && !neighbour.hasAttribute('data-spacer')) return;
    const stops = tabStops(row);
    if (stops.length > 0 && stops[e.shiftKey ? 0 : stops.length - 1] !== e.target) return;
    e.preventDefault();
    const nextKey = rowKey(items[next]);
    pendingFocus.current = { key: nextKey, last: e.shiftKey };
    setStepTo(nextKey);
  };

  const spacerTag = as === 'div' ? 'div' : 'li';
  const children = windowed
    ? pieces.map((piece) =>
        'row' in piece ? (
          <Fragment key={rowKey(items[piece.row])}>{renderRow(items[piece.row], piece.row)}</Fragment>
        ) : (
          createElement(spacerTag, { key: `gap-${piece.from}`, 'data-spacer': '', 'aria-hidden': true, role: 'presentation', style: { height: piece.height } })
        ),
      )
    : items.map((item, i) => <Fragment key={rowKey(item)}>{renderRow(item, i)}</Fragment>);

  return createElement(
    as,
    {
      ...rest,
      ref: (el: HTMLElement | null) => {
        box.current = el;
      },
      'data-rows-total': count,
      onFocus,
      onBlur,
      onKeyDown,
    },
    children,
  );
}

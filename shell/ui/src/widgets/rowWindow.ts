// The arithmetic of a windowed list: where each row starts, which rows fall within the view and a
// margin around it, and the rows and spacers that stand for the whole list on the page.

/** The rows `start` to `end - 1` of a list. */
export interface RowRange {
  start: number;
  end: number;
}

/** One piece of a windowed list: a created row, or a spacer standing for rows `from` to `to - 1`. */
export type RowPiece = { row: number } | { from: number; to: number; height: number };

/**
 * The top of every row and the end of the list: `tops[i]` is where row i starts, `tops[count]` the
 * list's height plus one trailing gap. A row's height comes from `heightOf` (measured or estimated).
 */
export function rowTops(count: number, heightOf: (index: number) => number, gap: number): Float64Array {
  const tops = new Float64Array(count + 1);
  for (let i = 0; i < count; i += 1) tops[i + 1] = tops[i] + Math.max(0, heightOf(i)) + gap;
  return tops;
}

/** The list's height without the trailing gap. */
export const listHeight = (tops: Float64Array, gap: number) => (tops.length > 1 ? tops[tops.length - 1] - gap : 0);

// The first index in [lo, hi) whose value passes `test`, for a test that turns true once and stays so.
function firstWhere(lo: number, hi: number, test: (i: number) => boolean): number {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (test(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * The rows that overlap the view from `viewTop` to `viewBottom` (in the list's own coordinates, so
 * negative when the list starts below the view's top) widened by `margin` on both sides. Empty when
 * the list lies wholly outside that band.
 */
export function rangeInView(tops: Float64Array, viewTop: number, viewBottom: number, margin: number): RowRange {
  const count = tops.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const low = viewTop - margin;
  const high = Math.max(low, viewBottom) + margin;
  const start = firstWhere(0, count, (i) => tops[i + 1] > low);
  const end = firstWhere(start, count, (i) => tops[i] >= high);
  return { start, end };
}

/**
 * The rows to create: the range in view, the first and the last row (so that Tab from before the
 * list and Shift+Tab from after it land on them), and any row that must stay (the focused one).
 * Sorted, each once.
 */
export function rowsToCreate(count: number, range: RowRange, keep: Array<number | null | undefined>): number[] {
  if (count <= 0) return [];
  const start = Math.max(0, Math.min(range.start, count));
  const end = Math.max(start, Math.min(range.end, count));
  const extra = [0, count - 1, ...keep].filter((i): i is number => typeof i === 'number' && Number.isInteger(i) && i >= 0 && i < count && (i < start || i >= end));
  const rows = new Set<number>(extra);
  for (let i = start; i < end; i += 1) rows.add(i);
  return [...rows].sort((a, b) => a - b);
}

/**
 * The created rows in order with a spacer for every run of rows left out. A spacer is laid out like a
 * row (one gap after it), so its height is that of the rows it stands for with their gaps, less one.
 */
export function windowPieces(tops: Float64Array, rows: number[], gap: number): RowPiece[] {
  const count = tops.length - 1;
  const pieces: RowPiece[] = [];
  let next = 0;
  const spacer = (from: number, to: number) => {
    if (to > from) pieces.push({ from, to, height: Math.max(0, tops[to] - tops[from] - gap) });
  };
  for (const row of rows) {
    spacer(next, row);
    pieces.push({ row });
    next = row + 1;
  }
  spacer(next, count);
  return pieces;
}

// The window arithmetic of long lists: row tops, the rows for a scroll position, the rows kept for the
// keyboard, and the spacers that stand for the rest.
import { describe, expect, it } from 'vitest';
import { listHeight, rangeInView, rowsToCreate, rowTops, windowPieces } from '../../src/widgets/rowWindow';

const fixed = (count: number, height: number, gap = 0) => rowTops(count, () => height, gap);

describe('row tops', () => {
  it('adds heights and gaps; the list height leaves the trailing gap out', () => {
    const tops = rowTops(3, (i) => [10, 20, 30][i], 2);
    expect([...tops]).toEqual([0, 12, 34, 66]);
    expect(listHeight(tops, 2)).toBe(64);
    expect(listHeight(rowTops(0, () => 10, 2), 2)).toBe(0);
  });

  it('counts a negative measurement as zero', () => {
    expect([...rowTops(2, (i) => (i === 0 ? -5 : 10), 0)]).toEqual([0, 0, 10]);
  });
});

describe('rows for a scroll position', () => {
  // 1,000 rows of 50 px: the view is 500 px high, the margin 100 px.
  const tops = fixed(1000, 50);
  it.each([
    ['at the top', 0, { start: 0, end: 12 }],
    ['list starting 300 px below the view top', -300, { start: 0, end: 6 }],
    ['list wholly below the view and its margin', -700, { start: 0, end: 0 }],
    ['in the middle', 10_000, { start: 198, end: 212 }],
    ['part way into a row', 10_025, { start: 198, end: 213 }],
    ['scrolled to the end', 50_000 - 500, { start: 988, end: 1000 }],
    ['past the end (overscrolled)', 60_000, { start: 1000, end: 1000 }],
  ])('%s', (_name, viewTop, expected) => {
    expect(rangeInView(tops, viewTop, viewTop + 500, 100)).toEqual(expected);
  });

  it('an empty list has no rows; a list shorter than the view has all of them', () => {
    expect(rangeInView(fixed(0, 50), 0, 500, 100)).toEqual({ start: 0, end: 0 });
    expect(rangeInView(fixed(4, 50), 0, 500, 100)).toEqual({ start: 0, end: 4 });
  });

  it('follows a resize of the view: taller shows more, a zero-height view only the margin', () => {
    expect(rangeInView(tops, 1000, 2000, 0)).toEqual({ start: 20, end: 40 });
    expect(rangeInView(tops, 1000, 1000, 0)).toEqual({ start: 20, end: 20 });
    expect(rangeInView(tops, 1000, 1000, 100)).toEqual({ start: 18, end: 22 });
    // A view whose bottom is above its top (a collapsed box mid-resize) counts as zero height.
    expect(rangeInView(tops, 1000, 900, 0)).toEqual({ start: 20, end: 20 });
  });

  it('works over measured rows of different heights', () => {
    // Rows alternate 20 and 80 px with a gap of 10 px: row 2k starts at 120k.
    const mixed = rowTops(100, (i) => (i % 2 ? 80 : 20), 10);
    expect(rangeInView(mixed, 1200, 1300, 0)).toEqual({ start: 20, end: 22 });
    expect(rangeInView(mixed, 1229, 1231, 0)).toEqual({ start: 20, end: 22 });
  });
});

describe('rows created and the spacers between them', () => {
  it('adds the first, the last and the kept rows once, in order, and ignores indices out of the list', () => {
    expect(rowsToCreate(1000, { start: 200, end: 203 }, [])).toEqual([0, 200, 201, 202, 999]);
    expect(rowsToCreate(1000, { start: 200, end: 203 }, [5, 201, null, undefined, -1, 1000, 2.5])).toEqual([0, 5, 200, 201, 202, 999]);
    expect(rowsToCreate(1, { start: 0, end: 1 }, [0])).toEqual([0]);
    expect(rowsToCreate(0, { start: 0, end: 10 }, [3])).toEqual([]);
  });

  it('clamps a range left over from a longer list', () => {
    expect(rowsToCreate(5, { start: 180, end: 220 }, [])).toEqual([0, 4]);
    expect(rowsToCreate(5, { start: 2, end: 220 }, [])).toEqual([0, 2, 3, 4]);
  });

  it('spacers stand for the left-out rows with their gaps, one gap less (the spacer has its own)', () => {
    const tops = fixed(10, 50, 8);
    expect(windowPieces(tops, [0, 4, 5, 9], 8)).toEqual([
      { row: 0 },
      { from: 1, to: 4, height: 3 * 58 - 8 },
      { row: 4 },
      { row: 5 },
      { from: 6, to: 9, height: 3 * 58 - 8 },
      { row: 9 },
    ]);
    // Leading and trailing spacers, and a list with no rows created at all.
    expect(windowPieces(tops, [5], 8)).toEqual([{ from: 0, to: 5, height: 5 * 58 - 8 }, { row: 5 }, { from: 6, to: 10, height: 4 * 58 - 8 }]);
    expect(windowPieces(tops, [], 8)).toEqual([{ from: 0, to: 10, height: 10 * 58 - 8 }]);
    expect(windowPieces(fixed(0, 50), [], 0)).toEqual([]);
  });

  it('the pieces add up to the whole list', () => {
    const tops = rowTops(500, (i) => 30 + (i % 7) * 5, 6);
    const rows = rowsToCreate(500, rangeInView(tops, 4000, 4600, 300), [17]);
    const pieces = windowPieces(tops, rows, 6);
    const rowHeight = (i: number) => tops[i + 1] - tops[i] - 6;
    const total = pieces.reduce((sum, p) => sum + ('row' in p ? rowHeight(p.row) : p.height), 0) + 6 * (pieces.length - 1);
    expect(total).toBeCloseTo(listHeight(tops, 6));
  });
});

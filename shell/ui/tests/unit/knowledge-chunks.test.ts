import { describe, expect, it } from 'vitest';
import {
  chunkSummary,
  copyRefText,
  displayTitle,
  exportDescription,
  extensionCount,
  extensionsOf,
  filterChunks,
  lastSegments,
  rootChunks,
  tagChips,
  visibleTags,
  type Chunk,
} from '../../src/screens/chunks/rules';
import { entriesOfTab, fieldsOf, listableEntries, saveBody, statusLabel } from '../../src/screens/knowledge/rules';
import { readNodeList } from '../../src/state/vekState';
import { splitList } from '../../src/widgets/util';

describe('chunk display title', () => {
  it.each([
    ['Chunk: Sharp edges', 'Sharp edges'],
    ['chunk:Sharp edges', 'Sharp edges'],
    ['  CHUNK:   Sharp edges  ', 'Sharp edges'],
    ['Buttons (extension)', 'Buttons'],
    ['Chunk: Buttons   (Extension)', 'Buttons'],
    ['A chunk: not leading', 'A chunk: not leading'],
    ['', ''],
  ])('%j → %j', (title, shown) => {
    expect(displayTitle(title)).toBe(shown);
  });
});

describe('chunk summary', () => {
  it.each([
    ['the section under "## Summary" up to the next "## "', '# T\n\n## Summary\n\nShort one.\n### detail\nmore\n## Implementation\ncode', 'Short one.\n### detail\nmore'],
    ['the heading in any case, to the end', 'x\n## SUMMARY  \n  tail text  ', 'tail text'],
    ['without the heading: every heading line removed', '# Title\nBody line\n## Part\nsecond', 'Body line\n\nsecond'],
    ['a "#" followed by blanks inside a line is cut with the rest of it', 'use it # not this\nkeep', 'use it \nkeep'],
    ['"#tag" without a blank stays', '#tag stays', '#tag stays'],
    ['"## Summary of it" is no summary heading', '## Summary of it\nbody', 'body'],
    ['empty', '', ''],
  ])('%s', (_name, content, summary) => {
    expect(chunkSummary(content)).toBe(summary);
  });

  it('is cut to 320 characters', () => {
    expect(chunkSummary(`## Summary\n${'a'.repeat(400)}`)).toHaveLength(320);
    expect(chunkSummary('b'.repeat(400))).toHaveLength(320);
  });
});

const chunk = (id: string, extra: Partial<Chunk> = {}): Chunk => ({ id, ref: `ref-${id}`, title: id, tags: [], source: 'user', ...extra });

describe('root chunks, extensions and their count', () => {
  const chunks = [
    chunk('p', { ref: 'chk-0001' }),
    chunk('e1', { ref: 'chk-0001a', extends: 'p' }),
    chunk('e2', { ref: 'chk-0001b', extends: 'chk-0001' }),
    chunk('f', { source: 'factory' }),
    chunk('other', { extends: 'f' }),
  ];
  it('lists only chunks without a parent, per source', () => {
    expect(rootChunks(chunks, 'user').map((c) => c.id)).toEqual(['p']);
    expect(rootChunks(chunks, 'factory').map((c) => c.id)).toEqual(['f']);
  });
  it('shows extensions by id and by reference, counts only those by id', () => {
    expect(extensionsOf(chunks, chunks[0]).map((c) => c.id)).toEqual(['e1', 'e2']);
    expect(extensionCount(chunks, 'p')).toBe(1);
    expect(extensionCount(chunks, 'e1')).toBe(0);
  });
  it('copies the reference with the extensions on a second line', () => {
    expect(copyRefText(chunks[0], extensionsOf(chunks, chunks[0]))).toBe('chk-0001\nExtensions: chk-0001a, chk-0001b');
    expect(copyRefText({ id: 'x' }, [])).toBe('x');
  });
  it('names the extensions in the export sentence', () => {
    expect(exportDescription('Sharp edges', 2)).toBe(
      'Writes Sharp edges and 2 extensions into .tessaryn/chunks.md in the selected project. Existing entries are updated in place.',
    );
    expect(exportDescription('Sharp edges', 1)).toContain('Sharp edges and 1 extension into');
    expect(exportDescription('Sharp edges', 0)).toContain('Writes Sharp edges into');
  });
});

describe('chunk filters and tags', () => {
  const roots = [
    chunk('a', { title: 'Sharp edges', tags: ['chunk', 'css', 'ui'], content: 'corners' } as Partial<Chunk>),
    chunk('b', { title: 'Forms', tags: ['forms', 'UI'] }),
  ];
  it.each([
    ['', null, ['a', 'b']],
    ['sharp', null, ['a']],
    ['UI', null, ['a', 'b']],
    ['corners', null, []],
    ['', 'ui', ['a']],
    ['forms', 'ui', []],
  ])('search %j, tag %j', (search, tag, ids) => {
    expect(filterChunks(roots, search, tag).map((c) => c.id)).toEqual(ids);
  });
  it('never shows the hidden tag; chips are sorted and distinct', () => {
    expect(visibleTags(['chunk', 'css', 'Chunk '])).toEqual(['css']);
    expect(tagChips(roots)).toEqual(['UI', 'css', 'forms', 'ui']);
  });
  it('shows the last three segments of a destination', () => {
    expect(lastSegments('/home/me/shop/.tessaryn/chunks.md')).toBe('shop/.tessaryn/chunks.md');
    expect(lastSegments('C:\\x\\y')).toBe('C:/x/y');
    expect(lastSegments(undefined)).toBe('');
  });
});

describe('knowledge entries', () => {
  it('drops chunks and records without an id; a tab holds its source, anything but "factory" is the user\'s', () => {
    const entries = listableEntries([
      { id: 'a', category: 'Runbook' },
      { id: 'b', category: 'Chunk' },
      { title: 'no id' },
      null,
      { id: 'c', source: 'factory' },
      { id: 'd', source: 'reconcile_capture' },
    ]);
    expect(entries.map((e) => e.id)).toEqual(['a', 'c', 'd']);
    expect(entriesOfTab(entries, 'user').map((e) => e.id)).toEqual(['a', 'd']);
    expect(entriesOfTab(entries, 'factory').map((e) => e.id)).toEqual(['c']);
    expect(listableEntries(undefined)).toEqual([]);
  });
  it('splits tags at commas, trimmed, empty pieces dropped', () => {
    expect(splitList(' disk, deploy ,, ,x')).toEqual(['disk', 'deploy', 'x']);
    expect(splitList('')).toEqual([]);
  });
  it('fills the editor with defaults and saves all five fields', () => {
    const fields = fieldsOf({ id: 'e', title: 'T', tags: ['a', 'b'], content: 'c' });
    expect(fields).toEqual({ title: 'T', category: 'Troubleshooting', tags: 'a, b', content: 'c', status: 'unverified' });
    expect(saveBody({ ...fields, status: 'verified' })).toEqual({ title: 'T', category: 'Troubleshooting', tags: ['a', 'b'], content: 'c', status: 'verified' });
    expect(statusLabel('pending_verification')).toBe('Pending verification');
    expect(statusLabel('bogus')).toBe('Unverified');
  });
});

describe('a list the knowledge node keeps', () => {
  const rowsOf = (answer: Record<string, unknown>) => {
    if (!Array.isArray(answer.items)) throw new Error('no items');
    return answer.items as string[];
  };
  it.each([
    ['an ok answer', async () => ({ status: 'ok', items: ['a', 'b'] }), { rows: ['a', 'b'], offline: '' }],
    ['an ok answer with the node away', async () => ({ status: 'ok', items: [], vek_available: false, warning: 'VEK is starting' }), { rows: [], offline: 'VEK is starting' }],
    ['the node away without a warning', async () => ({ status: 'ok', items: [], vek_available: false }), { rows: [], offline: 'The knowledge node is offline.' }],
    ['an error answer', async () => ({ status: 'error', items: ['stale'] }), null],
    ['a failed read', () => Promise.reject(new Error('offline')), null],
    ['rows that cannot be read', async () => ({ status: 'ok', items: 'nope' }), null],
  ])('%s', async (_, read, expected) => {
    expect(await readNodeList(read, rowsOf)).toEqual(expected);
  });
});

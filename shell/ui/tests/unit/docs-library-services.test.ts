import { describe, expect, it } from 'vitest';
import { Folder, Brain, Boxes } from 'lucide-react';
import { childFolders, docsIn, fileIndent, folderIndent, folderLevel, newDocPath, topFolders, withParents } from '../../src/screens/project/docs/tree';
import { categoryIcon, importOutcome, previewConflicts, previewSummary } from '../../src/screens/library/rules';
import {
  DEFAULT_CATEGORIES, canAddCategory, countIn, finishedRecord, iconSize, loadedCategories, loadedServices, normalizeLink, servicesInView, withCategory,
  withService, type ServiceRecord,
} from '../../src/screens/services/rules';

describe('docs tree', () => {
  const folders = ['guides', 'guides/setup', 'guides/setup/linux', 'api', 'guides/ops', 'api\\odd'];
  const docs = [
    { path: 'README.md', name: 'README.md', folder: '', size: 1, modified: 1 },
    { path: 'guides/a.md', name: 'a.md', folder: 'guides', size: 1, modified: 1 },
    { path: 'guides/setup/b.md', name: 'b.md', folder: 'guides/setup', size: 1, modified: 1 },
  ];

  it('lists top folders sorted, then each folder its direct subfolders', () => {
    expect(topFolders(folders)).toEqual(['api', 'guides']);
    expect(childFolders(folders, 'guides')).toEqual(['guides/ops', 'guides/setup']);
    expect(childFolders(folders, 'guides/setup')).toEqual(['guides/setup/linux']);
    expect(childFolders(folders, 'api')).toEqual([]);
    expect(docsIn(docs, '').map((d) => d.path)).toEqual(['README.md']);
    expect(docsIn(docs, 'guides').map((d) => d.path)).toEqual(['guides/a.md']);
  });

  it.each([
    ['guides', 0, 16, 32],
    ['guides/setup', 1, 32, 48],
    ['guides/setup/linux', 2, 48, 64],
  ])('%s is at level %d: folder row %d px, its files %d px', (folder, level, folderPx, filePx) => {
    expect(folderLevel(folder)).toBe(level);
    expect(folderIndent(level)).toBe(folderPx);
    expect(fileIndent(level)).toBe(filePx);
  });

  it('expands a folder with every folder above it', () => {
    expect(withParents('guides/setup/linux')).toEqual(['guides', 'guides/setup', 'guides/setup/linux']);
  });

  it.each([
    ['my notes', 'guides', 'guides/my-notes'],
    ['  my   big\tnotes.md ', null, 'my-big-notes.md'],
    ['notes.txt', '', 'notes.txt'],
    ['x', 'a/b', 'a/b/x'],
  ])('a new document %j in %j is asked for as %j', (name, subfolder, path) => {
    expect(newDocPath(name, subfolder)).toBe(path);
  });
});

describe('library', () => {
  it('gives unknown categories the folder icon', () => {
    expect(categoryIcon('knowledge')).toBe(Brain);
    expect(categoryIcon('services')).toBe(Boxes);
    expect(categoryIcon('recipes')).toBe(Folder);
    expect(categoryIcon('constructor')).toBe(Folder);
  });

  it('summarises a preview and reports an import', () => {
    const preview = { files: [{ path: 'a' }, { path: 'b' }, { path: 'c' }], categories: { notes: 2, chunks: 1 }, conflicts: ['notes/a.md'] };
    expect(previewSummary(preview)).toBe('3 file(s) found across 2 categories.');
    expect(previewConflicts(preview)).toBe('1 conflict(s) will be preserved and skipped.');
    expect(previewConflicts({ ...preview, conflicts: [] })).toBe('');
    expect(importOutcome({ status: 'ok', imported: 2, conflicts: ['x'] })).toEqual({
      message: 'Imported 2 file(s) into My Library. 1 conflict(s) were preserved and skipped.',
      keepPreview: false,
    });
    expect(importOutcome({ status: 'ok', imported: 0 })).toEqual({ message: 'Imported 0 file(s) into My Library.', keepPreview: false });
  });
});

describe('services catalogue', () => {
  const service = (over: Partial<ServiceRecord>): ServiceRecord => ({
    id: 'x', name: '', company: '', link: '', description: '', notes: '', category: '', pinned: false, createdAt: '', ...over,
  });

  it('keeps only records with a text id (their other keys too) and non-blank categories', () => {
    const loaded = loadedServices([{ id: 's1', name: 'A', extra: 1 }, { id: 2 }, null, 'x', [1], { name: 'no id' }]);
    expect(loaded.map((s) => s.id)).toEqual(['s1']);
    expect(loaded[0].extra).toBe(1);
    expect(loaded[0].pinned).toBe(false);
    expect(loadedServices('nope')).toEqual([]);
    expect(loadedCategories(['Design', ' ', 3, 'API'])).toEqual(['Design', 'API']);
    expect(loadedCategories([' '])).toEqual(DEFAULT_CATEGORIES);
    expect(loadedCategories(null)).toEqual(DEFAULT_CATEGORIES);
  });

  it.each([
    ['example.com', 'https://example.com'],
    ['  example.com/x ', 'https://example.com/x'],
    ['http://example.com', 'http://example.com'],
    ['https://example.com', 'https://example.com'],
    ['', ''],
  ])('link %j is stored as %j', (typed, stored) => {
    expect(normalizeLink(typed)).toBe(stored);
  });

  it.each([
    [1024, 512, 128, 64],
    [512, 1024, 64, 128],
    [100, 50, 100, 50],
    [128, 128, 128, 128],
    [300, 299, 128, 128],
  ])('an icon of %d x %d is stored as %d x %d', (w, h, sw, sh) => {
    expect(iconSize(w, h)).toEqual({ width: sw, height: sh });
  });

  it('shows pinned services only in the strip, filtered like the rest, the grid by name', () => {
    const all = [
      service({ id: '1', name: 'zeta', category: 'API' }),
      service({ id: '2', name: 'Éclair', category: ' API ' }),
      service({ id: '3', name: 'alpha', category: 'Design', pinned: true }),
      service({ id: '4', name: 'beta', category: 'API', pinned: true }),
    ];
    expect(servicesInView(all, null)).toEqual({ pinned: [all[2], all[3]], rest: [all[1], all[0]] });
    expect(servicesInView(all, 'API')).toEqual({ pinned: [all[3]], rest: [all[1], all[0]] });
    expect(countIn(all, 'API')).toBe(3);
  });

  it('refuses a blank or existing category and sorts the new list', () => {
    expect(canAddCategory(['Design'], 'Design')).toBe(false);
    expect(canAddCategory(['Design'], ' Design ')).toBe(false);
    expect(canAddCategory(['Design'], '  ')).toBe(false);
    expect(canAddCategory(['Design'], 'Audio')).toBe(true);
    expect(withCategory(['Design', 'API'], ' Audio ')).toEqual(['API', 'Audio', 'Design']);
  });

  it('trims the saved record; an edit replaces it in place, an addition goes last', () => {
    const record = finishedRecord(service({ id: '2', name: ' Claude ', link: 'claude.ai', company: ' Anthropic ', notes: ' n ' }));
    expect(record).toMatchObject({ name: 'Claude', link: 'https://claude.ai', company: 'Anthropic', notes: 'n' });
    const list = [service({ id: '1' }), service({ id: '2', name: 'old' }), service({ id: '3' })];
    expect(withService(list, record).map((s) => s.name)).toEqual(['', 'Claude', '']);
    expect(withService(list, { ...record, id: '9' }).map((s) => s.id)).toEqual(['1', '2', '3', '9']);
  });
});

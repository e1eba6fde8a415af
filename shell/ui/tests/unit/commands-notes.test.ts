// Rules of the Commands and Notepad screens: which commands a tab shows, pins counted, the filter
// lists, the command form; folder counts, note keys, dates, sizes and the promote form.
import { describe, expect, it } from 'vitest';
import {
  BLANK_FORM, categoryOptions, countLine, emptyText, formBody, formOf, formReady, pinnedTabLabel, readCommands, visibleCommands,
  type Command, type CommandFilters,
} from '../../src/screens/commands/rules';
import {
  answerMessage, folderCounts, formatNoteDate, formatSize, noteChanged, noteKey, notesOf, promoteTitle, readFolders, readNote, readSummaries,
} from '../../src/screens/notepad/rules';
import { splitList } from '../../src/widgets/util';

const cmd = (id: string, over: Partial<Command> = {}): Command => ({
  id, title: id, command: `run ${id}`, description: '', context: 'local', category: 'general', requires: [], dangerous: false, source: 'user', tags: [], notes: '',
  ...over,
});

const COMMANDS = [
  cmd('f-git', { title: 'Git status', command: 'git status', source: 'factory', category: 'git', tags: ['vcs'] }),
  cmd('f-dock', { title: 'List containers', command: 'docker ps', source: 'factory', category: 'docker', context: 'server' }),
  cmd('f-Dock', { title: 'Compose up', command: 'docker compose up -d', source: 'factory', category: 'Docker', context: 'both', description: 'Start the stack' }),
  cmd('u-one', { title: 'Tail log', command: 'tail -f app.log', category: 'logs', context: 'server' }),
];

const base: CommandFilters = { tab: 'factory', pinned: [], category: 'all', context: 'all', search: '' };

describe('commands a tab shows', () => {
  it.each<[string, Partial<CommandFilters>, string[]]>([
    ['the pack tab: factory commands only', {}, ['f-git', 'f-dock', 'f-Dock']],
    ['my commands: user commands only', { tab: 'user' }, ['u-one']],
    ['pinned: pinned ids of every source, in list order', { tab: 'pinned', pinned: ['u-one', 'f-git'] }, ['f-git', 'u-one']],
    ['a pinned id whose command is gone is not listed', { tab: 'pinned', pinned: ['gone', 'f-dock'] }, ['f-dock']],
    ['category matches exactly (letter case counts)', { category: 'docker' }, ['f-dock']],
    ['runs-on matches the context exactly', { context: 'both' }, ['f-Dock']],
    ['a category name as search finds its commands', { search: 'DOCKER' }, ['f-dock', 'f-Dock']],
    ['search looks in the command line', { search: 'compose' }, ['f-Dock']],
    ['search looks in the description', { search: 'stack' }, ['f-Dock']],
    ['search looks in tags', { search: 'vcs' }, ['f-git']],
    ['filters and search combine', { category: 'Docker', context: 'server' }, []],
  ])('%s', (_name, over, ids) => {
    expect(visibleCommands(COMMANDS, { ...base, ...over }).map((c) => c.id)).toEqual(ids);
  });

  it('the Pinned tab counts stored pins, listed or not', () => {
    expect(pinnedTabLabel([])).toBe('Pinned');
    expect(pinnedTabLabel(['gone', 'f-dock'])).toBe('Pinned (2)');
  });

  it('category list: "all", then the tab\'s distinct categories sorted, case kept apart', () => {
    expect(categoryOptions(COMMANDS, 'factory', [])).toEqual(['all', 'Docker', 'docker', 'git']);
    expect(categoryOptions(COMMANDS, 'pinned', ['u-one', 'gone'])).toEqual(['all', 'logs']);
  });

  it.each<[number, Partial<CommandFilters>, string]>([
    [1, {}, '1 command'],
    [3, {}, '3 commands'],
    [0, { search: 'x' }, '0 commands matching filters'],
    [2, { category: 'git' }, '2 commands matching filters'],
    [1, { context: 'server' }, '1 command matching filters'],
  ])('count line for %i with %o', (n, over, text) => {
    expect(countLine(n, { ...base, ...over })).toBe(text);
  });

  it('empty texts per tab', () => {
    expect(emptyText('pinned')).toBe('No pinned commands yet. Click the pin icon on any command to pin it here.');
    expect(emptyText('user')).toBe('No commands yet. Create one above.');
    expect(emptyText('factory')).toBe('No commands match the current filters.');
  });

  it('reads the list answer with the backend defaults; entries without an id are dropped', () => {
    const list = readCommands([{ id: 'a', title: 'A', command: 'a' }, { title: 'no id' }, null, { id: 'b', requires: ['git', 3], dangerous: 'yes' }]);
    expect(list.map((c) => c.id)).toEqual(['a', 'b']);
    expect(list[0]).toMatchObject({ context: 'local', category: 'general', source: 'user', requires: [], tags: [], dangerous: false });
    expect(list[1].requires).toEqual(['git']);
    expect(list[1].dangerous).toBe(false);
  });
});

describe('the command form', () => {
  it('needs a title and a command that are not blank', () => {
    expect(formReady(BLANK_FORM)).toBe(false);
    expect(formReady({ ...BLANK_FORM, title: '  ', command: 'ls' })).toBe(false);
    expect(formReady({ ...BLANK_FORM, title: 'List', command: ' \t' })).toBe(false);
    expect(formReady({ ...BLANK_FORM, title: 'List', command: 'ls' })).toBe(true);
  });

  it('the body trims, defaults a blank category, splits lists and keeps the notes as typed', () => {
    const body = formBody({
      ...BLANK_FORM, title: ' List ', command: ' ls -la ', description: ' all files ', category: '  ', requires: ' coreutils, , bash ,', tags: 'fs,,  x ', notes: '  **keep**\n', dangerous: true, context: 'both',
    });
    expect(body).toEqual({
      title: 'List', command: 'ls -la', description: 'all files', context: 'both', category: 'general', requires: ['coreutils', 'bash'], dangerous: true, tags: ['fs', 'x'], notes: '  **keep**\n',
    });
    expect(splitList(' , ,')).toEqual([]);
  });

  it('the edit form joins the lists with ", " and round-trips through the body', () => {
    const c = cmd('u', { requires: ['git', 'ssh'], tags: ['a', 'b'], context: 'server', notes: 'n', description: 'd', category: 'ops' });
    const form = formOf(c);
    expect(form).toMatchObject({ requires: 'git, ssh', tags: 'a, b', context: 'server' });
    expect(formBody(form)).toMatchObject({ requires: ['git', 'ssh'], tags: ['a', 'b'], category: 'ops', context: 'server' });
    expect(formOf(cmd('x', { context: 'elsewhere' })).context).toBe('local');
  });
});

describe('notes', () => {
  const notes = readSummaries([
    { slug: 'a', title: 'A', folder: 'Work', modified: '2026-03-01T10:00:00Z', linkCount: 2 },
    { slug: 'b', title: 'B', folder: 'General' },
    { slug: 'c', title: 'C' },
    { title: 'no slug' },
    { slug: 'd', title: 'D', folder: 'Work', attachmentCount: 'x' },
  ]);

  it('counts every folder from the whole list; a note without a folder is in General', () => {
    expect(notes.map((n) => n.slug)).toEqual(['a', 'b', 'c', 'd']);
    expect(Object.fromEntries(folderCounts(notes))).toEqual({ Work: 2, General: 2 });
    expect(notes[3].attachmentCount).toBe(0);
  });

  it('a folder lists its notes in the backend order; no folder lists them all', () => {
    expect(notesOf(notes, 'Work').map((n) => n.slug)).toEqual(['a', 'd']);
    expect(notesOf(notes, null)).toHaveLength(4);
    expect(notesOf(notes, 'Empty')).toEqual([]);
  });

  it('folders: General first and once, blanks and repeats dropped', () => {
    expect(readFolders(['Work', 'General', '', 'Work', 'Archive'])).toEqual(['General', 'Work', 'Archive']);
    expect(readFolders(undefined)).toEqual(['General']);
  });

  it('note keys tell folder and slug apart even when they hold the separator', () => {
    expect(noteKey('a/b', 'c')).not.toBe(noteKey('a', 'b/c'));
    expect(JSON.parse(noteKey('Work', 'my-note'))).toEqual(['Work', 'my-note']);
  });

  it.each<[number, string]>([
    [0, '0 B'],
    [1024, '1024 B'],
    [1025, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1024.0 KB'],
    [1048577, '1.0 MB'],
    [5 * 1048576 + 524288, '5.5 MB'],
  ])('size %i reads "%s"', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('dates in US English with short month and two-digit minute; unreadable ones blank', () => {
    const text = formatNoteDate(new Date(2026, 2, 7, 9, 5));
    expect(text).toBe('Mar 7, 2026, 9:05 AM');
    expect(formatNoteDate('not a date')).toBe('');
  });

  it('a change is what differs from the stored note: title, content or any link', () => {
    const stored = { title: 'T', content: 'c', links: [{ label: 'L', url: 'https://x.test' }] };
    expect(noteChanged(stored, { ...stored, links: [...stored.links] })).toBe(false);
    expect(noteChanged(stored, { ...stored, title: 'T2' })).toBe(true);
    expect(noteChanged(stored, { ...stored, content: 'c ' })).toBe(true);
    expect(noteChanged(stored, { ...stored, links: [] })).toBe(true);
    expect(noteChanged(stored, { ...stored, links: [{ label: 'L', url: 'https://y.test' }] })).toBe(true);
  });

  it('reads an open note: attachments keep name, existence and size; links without either are dropped', () => {
    const note = readNote({
      slug: 's', title: 'T', folder: 'Work', content: 'x', links: [{ label: 'a', url: 'https://a.test' }, {}, 'junk'], attachments: [{ name: 'f.txt', size: 12, exists: false }, { size: 3 }],
    });
    expect(note?.links).toEqual([{ label: 'a', url: 'https://a.test' }]);
    expect(note?.attachments).toEqual([{ name: 'f.txt', size: 12, exists: false }]);
    expect(readNote({ title: 'no slug' })).toBeNull();
  });

  it('promote: tags split at commas, the title falls back to the edited one, then the note\'s', () => {
    expect(splitList(' docker, ,install ,')).toEqual(['docker', 'install']);
    expect(promoteTitle('  Runbook ', 'Edited', 'Stored')).toBe('Runbook');
    expect(promoteTitle(' ', ' Edited ', 'Stored')).toBe('Edited');
    expect(promoteTitle('', '  ', 'Stored')).toBe('Stored');
  });

  it('a refused write names the backend\'s text, else the fallback', () => {
    expect(answerMessage({ status: 'error', message: 'Folder already exists' }, 'x')).toBe('Folder already exists');
    expect(answerMessage({ detail: 'VEK service unavailable' }, 'x')).toBe('VEK service unavailable');
    expect(answerMessage(null, 'Could not create note.')).toBe('Could not create note.');
  });
});

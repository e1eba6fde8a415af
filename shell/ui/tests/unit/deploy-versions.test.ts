import { describe, expect, it, vi } from 'vitest';
import {
  bumpVersion, newerVersion, parseVersion, sameIssueCommitMsg, sameIssueNote, sharedReads, versionState, type VersionInputs,
} from '../../src/deploy/versions';

describe('parseVersion', () => {
  it.each([
    ['1.4', [1, 4, 0]],
    ['v2.0.9-beta', [2, 0, 9]],
    [' V3.1.2 ', [3, 1, 2]],
    ['10.20.30.40', [10, 20, 30]],
    ['1.x.7', [1, 0, 7]],
    ['7', [7, 0, 0]],
  ])('%j reads as %j', (text, parts) => {
    expect(parseVersion(text)).toEqual(parts);
  });

  it.each([[''], ['beta'], ['v'], [undefined], [null], [12]])('%j has no value', (text) => {
    expect(parseVersion(text)).toBeNull();
  });
});

describe('bumpVersion', () => {
  it.each([
    ['1.4', 'patch', '1.4.1'],
    ['1.4', 'minor', '1.5.0'],
    ['1.4', 'major', '2.0.0'],
    ['v2.0.9-beta', 'patch', '2.0.10'],
    ['v2.0.9-beta', 'minor', '2.1.0'],
    [undefined, 'patch', '0.0.1'],
    [undefined, 'major', '1.0.0'],
  ] as const)('%j with %s gives %s', (base, bump, next) => {
    expect(bumpVersion(base, bump)).toBe(next);
  });

  it('"No change" gives no next version', () => {
    expect(bumpVersion('1.4', 'none')).toBeUndefined();
  });
});

describe('newerVersion', () => {
  it.each([
    ['1.2.0', '1.10.0', '1.10.0'],
    ['2.0.0', '1.99.99', '2.0.0'],
    ['v1.0', '1.0.0', 'v1.0'], // a tie keeps the first
    ['1.0.0', 'next', '1.0.0'],
    ['next', '0.0.1', '0.0.1'],
    ['next', 'later', 'next'],
    [undefined, 'later', 'later'],
    [undefined, undefined, undefined],
  ])('%j and %j give %j', (a, b, out) => {
    expect(newerVersion(a, b)).toBe(out);
  });
});

describe('versionState', () => {
  const base: VersionInputs = { mode: 'direct_deploy', projectId: 'p1', records: [], versionLoading: false, historyLoading: false, bump: 'patch' };

  it('direct mode starts from the newest record of the project, not the highest', () => {
    const records = [{ version: '1.2.0', app_project_id: 'p1' }, { version: '3.0.0', app_project_id: 'p1' }];
    expect(versionState({ ...base, records, maxVersion: '3.0.0' })).toEqual({ base: '1.2.0', loadingWithoutBase: false, next: '1.2.1' });
  });

  it("another project's records do not count; records without a project do", () => {
    const records = [{ version: '9.0.0', app_project_id: 'other' }, { version: '1.0.0' }];
    expect(versionState({ ...base, records }).base).toBe('1.0.0');
  });

  it('direct mode without records falls back to max_version', () => {
    expect(versionState({ ...base, maxVersion: '4.1.0', bump: 'minor' }).next).toBe('4.2.0');
  });

  it('Git source mode takes the newer of the source version and the highest known', () => {
    const records = [{ version: '1.0.0', app_project_id: 'p1' }, { version: '2.5.0', app_project_id: 'p1' }];
    expect(versionState({ ...base, mode: 'git_source', records, currentVersion: '2.4.0' }).base).toBe('2.5.0');
    expect(versionState({ ...base, mode: 'git_source', records, currentVersion: '3.0.0' }).base).toBe('3.0.0');
  });

  it('while a read runs without a base there is no next version; once a base is known it is not waited for', () => {
    expect(versionState({ ...base, mode: 'git_source', versionLoading: true })).toEqual({ base: undefined, loadingWithoutBase: true, next: undefined });
    expect(versionState({ ...base, historyLoading: true, maxVersion: '1.0.0' })).toEqual({ base: '1.0.0', loadingWithoutBase: false, next: '1.0.1' });
  });

  it('nothing known and nothing loading gives 0.0.1 for a patch, nothing for "No change"', () => {
    expect(versionState({ ...base, mode: 'git_source' }).next).toBe('0.0.1');
    expect(versionState({ ...base, bump: 'none', maxVersion: '1.4' }).next).toBeUndefined();
  });
});

describe('same issue suggestions', () => {
  it.each([
    [['Fix login', 'Fix login (attempt 2)'], 'Fix login (attempt 3)'],
    [['Other', 'Fix login', 'Fix login (attempt 2)'], 'Other (attempt 2)'],
    [['Fix login (ATTEMPT 4)  ', '', 'Fix login', 'Other', 'Fix login'], 'Fix login (attempt 3)'],
    [['', '  '], undefined],
    [['(attempt 2)'], undefined],
  ])('notes %j suggest %j', (notes, suggestion) => {
    const records = notes.map((user_note) => ({ user_note, app_project_id: 'p1' }));
    expect(sameIssueNote(records, 'p1')).toBe(suggestion);
  });

  it("another project's notes are not counted", () => {
    const records = [
      { user_note: 'Fix login', app_project_id: 'p1' },
      { user_note: 'Fix login', app_project_id: 'p2' },
      { user_note: 'Fix login (attempt 2)', app_project_id: 'p1' },
    ];
    expect(sameIssueNote(records, 'p1')).toBe('Fix login (attempt 3)');
  });

  it.each([
    ['', ['Fix nav', 'Fix nav (attempt 2)', 'Init'], 'Fix nav (attempt 3)'],
    ['Fix nav (attempt 3)', ['Fix nav (attempt 3)', 'Fix nav (attempt 2)'], 'Fix nav (attempt 3)'],
    ['Push existing local commits', ['Push existing local commits', 'Add cart'], 'Add cart (attempt 2)'],
    ['', [], undefined],
  ])('commit messages: pushed %j, history %j suggest %j', (pushed, messages, suggestion) => {
    const records = messages.map((commit_message) => ({ commit_message }));
    expect(sameIssueCommitMsg(pushed, records, 'p1')).toBe(suggestion);
  });
});

describe('sharedReads', () => {
  it('a read asked for while the same one runs shares it; a later one reads again', async () => {
    const share = sharedReads<string>();
    let resolve: (v: string) => void = () => {};
    const read = vi.fn(() => new Promise<string>((r) => (resolve = r)));
    const first = share('git_source|c1|/opt/projects/shop', read);
    const second = share('git_source|c1|/opt/projects/shop', read);
    const other = share('git_source|c1|/opt/projects/other', () => Promise.resolve('other'));
    expect(read).toHaveBeenCalledTimes(1);
    resolve('1.4.0');
    await expect(Promise.all([first, second, other])).resolves.toEqual(['1.4.0', '1.4.0', 'other']);
    void share('git_source|c1|/opt/projects/shop', read);
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('a failed read is not kept', async () => {
    const share = sharedReads<string>();
    await expect(share('k', () => Promise.reject(new Error('ssh failed')))).rejects.toThrow('ssh failed');
    await expect(share('k', () => Promise.resolve('ok'))).resolves.toBe('ok');
  });
});

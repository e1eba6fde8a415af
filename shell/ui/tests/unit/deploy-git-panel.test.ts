import { describe, expect, it } from 'vitest';
import {
  aheadLine, ageText, behindLine, hasTrackedChanges, panelRows, pullDoneText, pushBlockText, pushDoneText, pushMessage, untrackedOnly,
} from '../../src/deploy/gitPanel';

const NOW = Date.parse('2025-03-07T12:00:00Z');

describe('ages of the last deploy (backend times read as UTC)', () => {
  it.each([
    ['2025-03-07T11:59:30', '30s ago'],
    ['2025-03-07 11:59:00', '1m ago'],
    ['2025-03-07T11:00:01', '59m ago'],
    ['2025-03-07T10:30:00', '1h ago'],
    ['2025-03-06T12:00:01', '23h ago'],
    ['2025-03-05T11:00:00Z', '2d ago'],
    ['2025-03-07T17:30:00+05:30', '0s ago'],
    ['not a time', ''],
  ])('%s → %s', (finished, want) => {
    expect(ageText(finished, NOW)).toBe(want);
  });
});

describe('rows of the panel', () => {
  it('local in sync with origin, and a last deploy that is not the latest', () => {
    const rows = panelRows(
      { lastCommit: 'abc1234', remoteHead: 'abc1234', upstream: 'origin/main', behind: 0 },
      null,
      { commit_hash: 'def5678aaaa', commit_message: 'x'.repeat(80), finished_at: '2025-03-07T10:30:00' },
      NOW,
    );
    expect(rows).toEqual([
      { label: 'local', id: 'abc1234', tone: 'green', rest: ['in sync'] },
      { label: 'origin', id: 'abc1234', tone: 'plain', rest: ['origin/main'] },
      { label: 'last dep.', id: 'def5678', tone: 'amber', rest: ['x'.repeat(60), '1h ago', 'not latest'], title: 'Last deploy recorded on this machine' },
    ]);
  });

  it('behind the upstream; the info commit stands in for a missing status', () => {
    expect(panelRows({ lastCommit: '1111111', remoteHead: '2222222', behind: 3 }, null, undefined, NOW)[0]).toEqual({
      label: 'local', id: '1111111', tone: 'amber', rest: ['3 behind origin'],
    });
    expect(panelRows(null, { lastCommit: '9999999abc' }, { commit_hash: '' }, NOW)).toEqual([{ label: 'local', id: '9999999', tone: 'amber', rest: [] }]);
    expect(panelRows(null, null, undefined, NOW)[0].id).toBe('—');
  });
});

describe('ahead, behind and tree lines', () => {
  it.each([
    [{ ahead: 1, upstream: 'origin/main' }, '1 already-committed local change is not pushed to origin/main yet — push before deploying from the shared repo.'],
    [{ ahead: 2 }, '2 already-committed local changes are not pushed to origin yet — push before deploying from the shared repo.'],
    [{ ahead: 0 }, ''],
  ])('ahead %j', (status, want) => expect(aheadLine(status)).toBe(want));

  it('behind, with and without tracked changes', () => {
    expect(behindLine({ behind: 1, upstream: 'origin/main' }, false)).toBe('1 commit behind origin/main — pull before deploying or pushing.');
    expect(behindLine({ behind: 2 }, true)).toBe(
      '2 commits behind origin — pull before deploying or pushing. Also has uncommitted tracked changes that will need resolving after pull.',
    );
    expect(behindLine({ behind: 0 }, true)).toBe('');
  });

  it('tracked changes fall back to a tree that is not clean; untracked only when nothing is tracked', () => {
    expect(hasTrackedChanges({ workingTreeClean: false }, null)).toBe(true);
    expect(hasTrackedChanges({ hasTrackedChanges: false, workingTreeClean: false }, null)).toBe(false);
    expect(hasTrackedChanges(null, { hasTrackedChanges: true })).toBe(true);
    expect(untrackedOnly({ hasTrackedChanges: false, hasUntrackedFiles: true }, null)).toBe(true);
    expect(untrackedOnly({ hasTrackedChanges: true, hasUntrackedFiles: true }, null)).toBe(false);
  });
});

describe('what pull and push report', () => {
  it('pull messages', () => {
    expect(pullDoneText('Already up to date.')).toBe('Already up to date — no changes pulled.\n\nAlready up to date.');
    expect(pullDoneText('  ')).toBe('Pull complete.');
    expect(pullDoneText('Fast-forward\n a.txt | 1 +')).toBe('Pull complete.\n\nFast-forward\n a.txt | 1 +');
  });

  it('the status check before a push', () => {
    expect(pushBlockText({ fetchError: 'could not read from remote' })).toBe('could not read from remote');
    expect(pushBlockText({ gitEnabled: true, behind: 1, upstream: 'origin/main' })).toBe(
      'Commit & push blocked: this folder is 1 commit behind origin/main. Pull latest, review the merge, then push.',
    );
    expect(pushBlockText({ gitEnabled: true, behind: 0, ahead: 3 })).toBe('');
  });

  it('the message sent and the message reported', () => {
    expect(pushMessage('  fix login ', { ahead: 2 })).toBe('fix login');
    expect(pushMessage('', { ahead: 2 })).toBe('Push existing local commits');
    expect(pushMessage('', { ahead: 0 })).toBe('');
    expect(pushDoneText('abcdef123', '')).toBe('Status: Successful\nCommit ID: abcdef1\nMessage: "Pushed existing local commit(s)"');
    expect(pushDoneText(undefined, 'fix')).toBe('Status: Successful\nCommit ID: Unknown\nMessage: "fix"');
  });
});

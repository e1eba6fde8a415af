import { describe, expect, it } from 'vitest';
import { driftOf, readCompat, syncAllConfirmText, syncAllowed, syncAllPlan, type Risk } from '../../src/deploy/coreSync';

describe('where a project core stands', () => {
  it.each([
    ['1.4.0', '1.4.0', 'synced'],
    ['1.3.9', '1.4.0', 'behind'],
    ['1.10.0', '1.4.0', 'newer'],
    ['v1.4', '1.4.0', 'behind'],
    ['garbage', '1.4.0', 'behind'],
    [undefined, '1.4.0', 'unknown'],
    ['1.4.0', undefined, 'unknown'],
  ])('%s against %s → %s', (version, golden, want) => expect(driftOf(version, golden)).toBe(want));
});

describe('when a sync may be pressed', () => {
  const table: [Risk, boolean, boolean, boolean, boolean][] = [
    ['safe', false, false, false, true],
    ['warn', false, false, false, false],
    ['warn', true, false, false, true],
    ['block', true, false, false, false],
    ['block', true, true, false, true],
    ['safe', true, false, true, false],
    ['safe', true, true, true, true],
  ];
  it.each(table)('%s reviewed=%s forced=%s newer=%s → %s', (risk, reviewed, forced, newer, want) => expect(syncAllowed(risk, reviewed, forced, newer)).toBe(want));
});

describe('the compatibility answer', () => {
  it('reads its lines; an unknown risk level counts as blocked', () => {
    const c = readCompat({
      risk_level: 'warn', reasons: ['Migration mode changes'], version_change: { from: '1.3.0', to: '1.4.0' }, migration_mode: { target: 'legacy', golden: 'revisions' },
      will_replace: ['core/a.py'], will_add: ['core/b.py'], will_delete: [], requirements_delta: { added: ['httpx'], removed: [] },
    });
    expect(c).toMatchObject({ risk: 'warn', versionLine: '1.3.0 → 1.4.0 · Migration: legacy → revisions', replace: ['core/a.py'], add: ['core/b.py'], reqAdded: ['httpx'] });
    expect(readCompat({ risk_level: 'odd' }).risk).toBe('block');
  });
});

describe('Sync All', () => {
  const compat = (risk: Risk) => readCompat({ risk_level: risk });
  it('takes the safe and warn projects, names the blocked, newer and failed ones', () => {
    const plan = syncAllPlan([
      { id: 'a', name: 'Alpha', drift: 'behind', compat: compat('safe') },
      { id: 'b', name: 'Beta', drift: 'behind', compat: compat('block') },
      { id: 'c', name: 'Gamma', drift: 'newer', compat: compat('safe') },
      { id: 'd', name: 'Delta', drift: 'behind', compat: compat('warn') },
      { id: 'e', name: 'Eps', drift: 'behind', compat: 'Request failed (500)' },
    ]);
    expect(plan.take.map((t) => t.id)).toEqual(['a', 'd']);
    expect(plan.skip).toEqual([
      { id: 'b', name: 'Beta', why: 'blocked' },
      { id: 'c', name: 'Gamma', why: 'newer than the golden core' },
      { id: 'e', name: 'Eps', why: 'check failed: Request failed (500)' },
    ]);
    expect(syncAllConfirmText(plan)).toBe(
      'Sync the golden ZOM core into these projects?\n\n• Alpha — Safe to Sync\n• Delta — Proceed with Care\n\nLeft untouched:\n• Beta (blocked)\n• Gamma (newer than the golden core)\n• Eps (check failed: Request failed (500))',
    );
  });
});

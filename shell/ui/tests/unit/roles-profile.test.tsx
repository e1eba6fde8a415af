// The "Run as" role picker and the profile menu's rules.
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseRole, roleOptions } from '../../src/roles/runAs';
import { accountChanges, apiVersionText, initialsOf, profileOfUser, shownName, type Profile } from '../../src/shell/profile';
import { pageArea } from './dom';

const roles = vi.hoisted(() => ({ answer: null as unknown, fail: false, calls: 0 }));
vi.mock('../../src/api', async (original) => ({
  ...(await original<typeof import('../../src/api')>()),
  getRolesForTool: async () => {
    roles.calls += 1;
    if (roles.fail) throw new Error('Not Found');
    return roles.answer;
  },
}));

const { RunAsPicker } = await import('../../src/roles/RunAsPicker');

const OPTIONS = [
  { value: 'admin_agent', label: 'Admin Agent' },
  { value: 'deploy_agent', label: 'Deploy Agent' },
  { value: 'ops_agent', label: 'Ops Agent' },
];

describe('role choice', () => {
  it.each([
    ['a still-allowed stored role is kept', OPTIONS, 'ops_agent', 'ops_agent'],
    ['a disabled stored role gives the default', OPTIONS, 'gone_agent', 'deploy_agent'],
    ['nothing stored gives the default', OPTIONS, '', 'deploy_agent'],
    ['without the default, the first allowed role', OPTIONS.filter((o) => o.value !== 'deploy_agent'), 'gone_agent', 'admin_agent'],
    ['no allowed roles still give the default', [], 'ops_agent', 'deploy_agent'],
  ])('%s', (_name, options, stored, chosen) => {
    expect(chooseRole(options, stored, 'deploy_agent')).toBe(chosen);
  });

  it('options come only from an "ok" answer; a role without label shows its id', () => {
    expect(roleOptions({ status: 'ok', allowed_roles: [{ role_id: 'a' }, { role_id: 'b', label: 'B' }, { label: 'no id' }] })).toEqual([
      { value: 'a', label: 'a' },
      { value: 'b', label: 'B' },
    ]);
    expect(roleOptions({ status: 'error', allowed_roles: [{ role_id: 'a' }] })).toEqual([]);
    expect(roleOptions(null)).toEqual([]);
  });
});

describe('the picker in the page', () => {
  const page = pageArea();
  beforeEach(() => {
    localStorage.clear();
    roles.fail = false;
    roles.calls = 0;
  });

  async function render() {
    const pairs: [string, string][] = [];
    await act(async () => {
      page.root.render(<RunAsPicker toolId="deploy_project" storageKey="tessaryn_role_deploy" defaultRoleId="deploy_agent" onPairChange={(id, label) => pairs.push([id, label])} />);
    });
    return pairs;
  }

  it('a stored role that is still allowed is chosen and reported with its label', async () => {
    roles.answer = { status: 'ok', allowed_roles: OPTIONS.map((o) => ({ role_id: o.value, label: o.label })) };
    localStorage.setItem('tessaryn_role_deploy', ' ops_agent ');
    expect(await render()).toEqual([['ops_agent', 'Ops Agent']]);
    expect(localStorage.getItem('tessaryn_role_deploy')).toBe('ops_agent');
    expect(page.host.textContent).toContain('Ops Agent');
  });

  it('a stored role that was disabled since is replaced by the default, and the storage rewritten', async () => {
    roles.answer = { status: 'ok', allowed_roles: OPTIONS.map((o) => ({ role_id: o.value, label: o.label })) };
    localStorage.setItem('tessaryn_role_deploy', 'gone_agent');
    expect(await render()).toEqual([['deploy_agent', 'Deploy Agent']]);
    expect(localStorage.getItem('tessaryn_role_deploy')).toBe('deploy_agent');
  });

  it('no allowed role shows the notice and still reports the default', async () => {
    roles.answer = { status: 'ok', allowed_roles: [] };
    expect(await render()).toEqual([['deploy_agent', 'deploy_agent']]);
    expect(page.host.textContent).toContain('No roles available for this action.');
  });

  it('a failed request offers the default only, and writes nothing', async () => {
    roles.fail = true;
    localStorage.setItem('tessaryn_role_deploy', 'ops_agent');
    expect(await render()).toEqual([['deploy_agent', 'deploy_agent']]);
    expect(localStorage.getItem('tessaryn_role_deploy')).toBe('ops_agent');
    expect(page.host.querySelector('[data-testid="run-as-picker"]')?.textContent).toContain('deploy_agent');
  });
});

describe('profile menu rules', () => {
  const user = { name: 'Ada Lovelace', username: 'ada', email: 'Ada@Example.com', avatar_url: null };
  const edited: Profile = { displayName: 'Ada Lovelace', company: 'Olvanor', companyDomain: 'olvanor.example', email: 'ADA@example.COM ', avatar: null };

  it('no change and a change of letter case only send nothing to the account', () => {
    expect(accountChanges(edited, user, null)).toEqual({});
  });

  it('a new name, e-mail or avatar is sent; a blank e-mail never is', () => {
    expect(accountChanges({ ...edited, displayName: ' Ada L. ' }, user, null)).toEqual({ name: 'Ada L.' });
    expect(accountChanges({ ...edited, email: ' New@Example.com' }, user, null)).toEqual({ email: 'new@example.com' });
    expect(accountChanges({ ...edited, email: '   ' }, user, null)).toEqual({});
    expect(accountChanges({ ...edited, avatar: 'data:image/png;base64,AA' }, user, null)).toEqual({ avatar: 'data:image/png;base64,AA' });
    expect(accountChanges({ ...edited, avatar: null }, user, 'data:image/png;base64,OLD')).toEqual({ avatar: null });
  });

  it('a signed-in profile takes name and e-mail from the account and the company from the blob', () => {
    const blob: Profile = { displayName: 'Blob', company: 'Co', companyDomain: 'co.example', email: 'b@x', avatar: 'data:image/png;base64,B' };
    expect(profileOfUser(user, blob, blob)).toEqual({ displayName: 'Ada Lovelace', email: 'Ada@Example.com', company: 'Co', companyDomain: 'co.example', avatar: 'data:image/png;base64,B' });
    expect(shownName(null, blob)).toBe('Blob');
    expect(shownName({ username: 'ada' }, blob)).toBe('ada');
  });

  it('initials and the versions footer', () => {
    expect(initialsOf('ada byron lovelace')).toBe('AB');
    expect(initialsOf('')).toBe('');
    expect(apiVersionText(false, undefined)).toBe('…');
    expect(apiVersionText(true, undefined)).toBe('—');
    expect(apiVersionText(true, { version: '3.2.19', build_id: 'abcdef0123456789abcdef0123456789abcdef01' })).toBe('3.2.19 · abcdef012345');
    expect(apiVersionText(true, { version: '3.2.19' })).toBe('3.2.19');
  });
});

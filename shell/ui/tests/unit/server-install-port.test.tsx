// The SSH port field of the server install screen: what was typed stays in the field, what is no port
// is said under it, and no job (install, reconcile, re-verify, repair, rollback) starts on a port other
// than the one typed.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ServerInstallScreen } from '../../src/screens/serverInstall/ServerInstallScreen';

const RULE = 'SSH port must be a whole number from 1 to 65535';

const started: Array<{ job: string; body: Record<string, unknown> }> = [];
vi.mock('../../src/auth/AuthProvider', () => ({ useAuth: () => ({ appMode: 'local', user: null }) }));
vi.mock('../../src/state/connections', () => ({ useConnections: () => ({ connections: {} }) }));
vi.mock('../../src/api', async (original) => {
  const record = (job: string) => async (body: Record<string, unknown>) => {
    started.push({ job, body });
    return { status: 'started', job_id: `${job}-1` };
  };
  return {
    ...(await original<typeof import('../../src/api')>()),
    fetchBackendVersion: async () => null,
    getActiveRemoteInstall: async () => ({ api_status: 'ok', active: false }),
    getLastFinishedRemoteInstall: async () => ({ status: 'ok', has_result: false }),
    getLastReconcile: async () => ({ status: 'ok', has_result: false }),
    getRemoteInstallHistory: async () => ({ status: 'ok', items: [] }),
    getRemoteInstallProgress: async () => ({ status: 'installing', progress: 10 }),
    getReconcileProgress: async () => ({ status: 'running' }),
    getRolesForTool: async () => {
      throw new Error('offline');
    },
    listConnectionRollbacks: async () => ({ rollbacks: [] }),
    probeTargetHealth: async () => ({ ok: false, error: 'unreachable' }),
    startRemoteInstall: record('install'),
    runReconcile: record('reconcile'),
    reverifyServer: record('reverify'),
    repairStack: record('repair'),
    updateServerFromLocal: record('update'),
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(async () => {
  started.length = 0;
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root.render(
      <MemoryRouter initialEntries={['/server-install']}>
        <ServerInstallScreen />
      </MemoryRouter>,
    ),
  );
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
});

const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
/** Types into a field; `unreadable`: what the browser cannot read as a number (the field's value is then blank). */
function type(input: HTMLInputElement, text: string, unreadable = false) {
  act(() => {
    Object.defineProperty(input, 'validity', { value: { ...input.validity, badInput: unreadable }, configurable: true });
    setValue.call(input, unreadable ? '' : text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
function field(label: string): HTMLInputElement {
  const found = [...document.querySelectorAll('label')].find((l) => l.textContent?.trim() === label);
  if (!found) throw new Error(`no field "${label}"`);
  return document.getElementById(found.htmlFor) as HTMLInputElement;
}
const messageOf = (input: HTMLInputElement) => input.parentElement?.querySelector('p.text-amber-500')?.textContent ?? null;
function button(name: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
  if (!found) throw new Error(`no button "${name}"`);
  return found as HTMLButtonElement;
}
const tab = (name: string) => act(() => (document.querySelector(`[role="tab"][id="tab-${name}"]`) as HTMLButtonElement).click());

function fillTarget() {
  type(field('Host'), '203.0.113.10');
  type(field('Username'), 'deploy');
  type(field('Password'), 'ssh-pass');
}

// What is typed (and whether the browser can read it), what the field then shows, and the port the
// jobs run on (null: the field says the rule and nothing starts).
const TYPED: Array<[string, string, boolean, string, number | null]> = [
  ['a port', '2222', false, '2222', 2222],
  ['the highest port', '65535', false, '65535', 65535],
  ['0', '0', false, '0', null],
  ['70000', '70000', false, '70000', null],
  ['a fraction', '22.5', false, '22.5', null],
  ['what the browser cannot read', '2e', true, '', null],
  ['a cleared field', '', false, '22', 22],
];

describe('the SSH port field', () => {
  it.each(TYPED)('%s (%j, unreadable %s): shows %j, jobs run on %j', async (_what, text, unreadable, shown, port) => {
    fillTarget();
    const input = field('SSH port');
    type(input, '2200');
    type(input, text, unreadable);
    expect(input.value).toBe(shown);
    expect(messageOf(input)).toBe(port === null ? RULE : null);
    const install = button('Install Tessaryn on this server');
    const reconcile = button('Reconcile with server');
    expect(install.disabled).toBe(port === null);
    expect(reconcile.disabled).toBe(port === null);
    expect(button('Update server from local').disabled).toBe(true);
    if (port === null) {
      expect(button('Update server from local').title).toBe(RULE);
      // Pressed anyway (a stale click), nothing starts.
      await act(async () => install.click());
      expect(started).toEqual([]);
      return;
    }
    await act(async () => reconcile.click());
    await act(async () => install.click());
    expect(started.map((s) => [s.job, s.body.port])).toEqual([
      ['reconcile', port],
      ['install', port],
    ]);
    expect(started[1].body).toMatchObject({ host: '203.0.113.10', username: 'deploy', password: 'ssh-pass' });
  });

  it('keeps a refused port across the tabs and holds back maintenance there, naming the field', async () => {
    fillTarget();
    type(field('SSH port'), '70000');
    tab('advanced');
    expect(button('Re-run verification').disabled).toBe(true);
    expect(button('Repair stack (pull images + compose up)').disabled).toBe(true);
    expect(document.querySelector('[data-testid="maintenance"]')?.textContent).toContain(RULE);
    tab('install');
    expect(field('SSH port').value).toBe('70000');
    expect(messageOf(field('SSH port'))).toBe(RULE);

    type(field('SSH port'), '2022');
    tab('advanced');
    expect(document.querySelector('[data-testid="maintenance"]')?.textContent).not.toContain(RULE);
    expect(button('Repair stack (pull images + compose up)').disabled).toBe(false);
    await act(async () => button('Re-run verification').click());
    expect(started.map((s) => [s.job, s.body.port])).toEqual([['reverify', 2022]]);
  });

  it('an unreadable port stays refused when the field is shown again', () => {
    fillTarget();
    type(field('SSH port'), '2e', true);
    tab('advanced');
    tab('install');
    expect(messageOf(field('SSH port'))).toBe(RULE);
    expect(button('Install Tessaryn on this server').disabled).toBe(true);
  });
});

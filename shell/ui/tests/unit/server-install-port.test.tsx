// The port fields of the server install screen (the SSH port; on the Advanced tab the frontend port
// and the PostgreSQL port): what was typed stays in the field, what is no port is said under it, and
// no job (install, reconcile, re-verify, repair, rollback) starts on a port other than the one typed.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ServerInstallScreen } from '../../src/screens/serverInstall/ServerInstallScreen';
import { initialState, portProblemOf, shownPort, typedPortPatch, type PortKey } from '../../src/screens/serverInstall/state';
import { typeInto } from './dom';

const RULE = 'SSH port must be a whole number from 1 to 65535';

const started: Array<{ job: string; body: Record<string, unknown> }> = [];
const probed: string[] = [];
vi.mock('../../src/auth/AuthProvider', () => ({ useAuth: () => ({ appMode: 'local', user: null }) }));
const saved: { connections: Record<string, { id: string; name: string; host: string; username: string }> } = { connections: {} };
vi.mock('../../src/state/connections', () => ({ useConnections: () => saved }));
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
    probeTargetHealth: async (base: string) => {
      probed.push(base);
      return { ok: false, error: 'unreachable' };
    },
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
  saved.connections = {};
  started.length = 0;
  probed.length = 0;
  host = document.createElement('div');
  document.body.appendChild(host);
  await mount();
});
/** Renders the screen afresh into `host` (it reads the saved servers as it starts). */
async function mount() {
  root = createRoot(host);
  await act(async () =>
    root.render(
      <MemoryRouter initialEntries={['/server-install']}>
        <ServerInstallScreen />
      </MemoryRouter>,
    ),
  );
}
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
});

/** Types into a field; `unreadable`: what the browser cannot read as a number (the field's value is then blank). */
function type(input: HTMLInputElement, text: string, unreadable = false) {
  Object.defineProperty(input, 'validity', { value: { ...input.validity, badInput: unreadable }, configurable: true });
  typeInto(input, unreadable ? '' : text);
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

// What each port field holds, shows and says for a text typed (the rule's name after "must be").
// [text, unreadable, the port held per field (SSH, frontend, PostgreSQL), what the field shows (null:
// the text as typed), whether it is refused]
const rule = (name: string) => `${name} must be a whole number from 1 to 65535`;
const NAMES: Record<PortKey, string> = { port: 'SSH port', frontendPort: 'Frontend port', dbPort: 'PostgreSQL port' };
const KEYS: PortKey[] = ['port', 'frontendPort', 'dbPort'];
const TEXTS: Array<[string, boolean, [number, number, number], [string, string, string] | null, boolean]> = [
  ['', false, [22, 8080, 0], ['22', '8080', ''], false],
  ['0', false, [0, 0, 0], null, true],
  ['1', false, [1, 1, 1], null, false],
  ['65535', false, [65535, 65535, 65535], null, false],
  ['65536', false, [65536, 65536, 65536], null, true],
  ['80a', false, [0, 0, 0], null, true],
  // What a number field gives for "80a" in a browser: a blank value it cannot read.
  ['', true, [0, 0, 0], null, true],
  [' 8080 ', false, [8080, 8080, 8080], null, false],
];

describe('a port field of the screen, for a text typed', () => {
  it.each(TEXTS)('%j (unreadable %s) holds %j', (text, unreadable, ports, shown, refused) => {
    KEYS.forEach((key, i) => {
      const s = { ...initialState, ...typedPortPatch(key, text, unreadable) };
      expect(s[key]).toBe(ports[i]);
      expect(shownPort(s, key)).toBe(shown ? shown[i] : text);
      expect(portProblemOf(s, key)).toBe(refused ? rule(NAMES[key]) : '');
      // The other fields stay as they were.
      for (const other of KEYS.filter((k) => k !== key)) expect([s[other], portProblemOf(s, other)]).toEqual([initialState[other], '']);
    });
  });

  it('shows a port given by the screen (not typed) as it is, and the PostgreSQL default as blank', () => {
    expect(shownPort({ ...initialState, port: 2022 }, 'port')).toBe('2022');
    expect(shownPort({ ...initialState, ...typedPortPatch('port', '0', false), port: 2022 }, 'port')).toBe('2022');
    expect(shownPort({ ...initialState, dbPort: 0 }, 'dbPort')).toBe('');
    expect(portProblemOf({ ...initialState, dbPort: 0 }, 'dbPort')).toBe('');
  });
});

// The Advanced tab's port fields: [label, rule, what a cleared field sends, the install body's key]
const ADVANCED: Array<[string, string, number, string]> = [
  ['Tessaryn frontend port (on server)', rule('Frontend port'), 8080, 'frontend_port'],
  ['Port', rule('PostgreSQL port'), 0, 'db_port'],
];

function openAdvanced(postgres: boolean) {
  fillTarget();
  tab('advanced');
  if (postgres) act(() => (document.querySelector('input[name="db-type"]:not(:checked)') as HTMLInputElement).click());
}
const advancedNote = () => document.querySelector('[data-testid="advanced-port-problem"]')?.textContent ?? null;

describe.each(ADVANCED)('the Advanced tab field "%s"', (label, refusal, cleared, key) => {
  it.each([
    ['70000', false],
    ['0', false],
    ['', true],
  ])('keeps %j (unreadable %s), says so and holds every job back until it holds a port', async (text, unreadable) => {
    openAdvanced(true);
    type(field(label), text, unreadable);
    expect(field(label).value).toBe(text);
    expect(messageOf(field(label))).toBe(refusal);
    expect(button('Re-run verification').disabled).toBe(true);
    expect(button('Repair stack (pull images + compose up)').disabled).toBe(true);
    expect(document.querySelector('[data-testid="maintenance"]')?.textContent).toContain(refusal);
    tab('install');
    expect(advancedNote()).toBe(`${refusal} (Advanced tab)`);
    expect(button('Install Tessaryn on this server').disabled).toBe(true);
    expect(button('Reconcile with server').disabled).toBe(true);
    await act(async () => button('Install Tessaryn on this server').click());
    expect(started).toEqual([]);

    // Fixed: the install carries the port typed.
    tab('advanced');
    expect(field(label).value).toBe(text);
    type(field(label), '6543');
    expect(messageOf(field(label))).toBe(null);
    tab('install');
    expect(advancedNote()).toBe(null);
    await act(async () => button('Install Tessaryn on this server').click());
    expect(started.map((s) => [s.job, s.body[key]])).toEqual([['install', 6543]]);
  });

  it('a cleared field is no problem and sends its default', async () => {
    openAdvanced(true);
    type(field(label), '');
    expect(field(label).value).toBe(cleared ? String(cleared) : '');
    expect(messageOf(field(label))).toBe(null);
    tab('install');
    await act(async () => button('Install Tessaryn on this server').click());
    expect(started.map((s) => [s.job, s.body[key]])).toEqual([['install', cleared]]);
  });
});

it('a refused PostgreSQL port holds nothing back once SQLite is chosen (no database port is sent)', async () => {
  openAdvanced(true);
  type(field('Port'), '99999');
  expect(button('Repair stack (pull images + compose up)').disabled).toBe(true);
  act(() => (document.querySelector('input[name="db-type"]:not(:checked)') as HTMLInputElement).click());
  expect(button('Repair stack (pull images + compose up)').disabled).toBe(false);
  tab('install');
  await act(async () => button('Install Tessaryn on this server').click());
  expect(started.map((s) => [s.job, s.body.db_type, s.body.db_port])).toEqual([['install', 'sqlite', undefined]]);
  // Back to PostgreSQL: the text is still there and refused again.
  tab('advanced');
  act(() => (document.querySelector('input[name="db-type"]:not(:checked)') as HTMLInputElement).click());
  expect(field('Port').value).toBe('99999');
  expect(messageOf(field('Port'))).toBe(rule('PostgreSQL port'));
});

it('the target is not probed on a frontend port that is no port, and is on the port typed once it is one', async () => {
  openAdvanced(false);
  type(field('Tessaryn frontend port (on server)'), '70000');
  await act(async () => undefined);
  expect(probed.filter((base) => !base.endsWith(':8080'))).toEqual([]);
  tab('install');
  expect(document.querySelector('[data-testid="target-version"]')?.textContent).toBe('Enter host + app port or complete install for Open URL');
  tab('advanced');
  type(field('Tessaryn frontend port (on server)'), '8181');
  await act(async () => undefined);
  expect(probed.at(-1)).toBe('http://203.0.113.10:8181');
});

it('the Open link beside the saved servers is offered only on a frontend port that is a port', async () => {
  act(() => root.unmount());
  saved.connections = { c1: { id: 'c1', name: 'prod', host: '203.0.113.10', username: 'deploy' } };
  await mount();
  const openLink = () => document.querySelector('a[title="Open Server Instance"]')?.getAttribute('href') ?? null;
  type(field('Host'), '203.0.113.10');
  expect(openLink()).toBe('http://203.0.113.10:8080');
  // 0 read as no port at all would open the default port: no link rather than one to another port.
  tab('advanced');
  type(field('Tessaryn frontend port (on server)'), '0');
  tab('install');
  expect(openLink()).toBeNull();
  tab('advanced');
  type(field('Tessaryn frontend port (on server)'), '8181');
  tab('install');
  expect(openLink()).toBe('http://203.0.113.10:8181');
});

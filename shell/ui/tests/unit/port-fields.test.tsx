// The port fields of the saved-connection form, the project editor's "Add New Server" and the
// infrastructure export: 0, 70000 or what is no whole number is refused at the field, named, and the
// text stays as typed.
import { act, useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionForm } from '../../src/screens/servers/ConnectionForm';
import { NewServerDialog } from '../../src/screens/projects/NewServerDialog';
import { InfrastructureExportDialog } from '../../src/screens/project/deploy/InfrastructureExportDialog';
import { PORT_RULE, blankConnectionForm, connectionFormComplete, portOfField, type ConnectionFormValue } from '../../src/screens/servers/rules';
import { PortField, portFieldProblem } from '../../src/widgets/TextField';
import { pageArea, typeInto } from './dom';

const saved: Record<string, unknown>[] = [];
vi.mock('../../src/state/connections', async (original) => ({
  ...(await original<typeof import('../../src/state/connections')>()),
  useConnections: () => ({
    connections: {},
    updateConnections: async (map: Record<string, unknown>) => {
      saved.push(map);
      return 'new-id';
    },
  }),
}));
const exported: unknown[] = [];
vi.mock('../../src/api', async (original) => ({
  ...(await original<typeof import('../../src/api')>()),
  exportInfrastructure: async (request: unknown) => {
    exported.push(request);
    return { status: 'ok', files: [{ name: 'docker-compose.yml', content: 'services: {}' }], warnings: [] };
  },
}));

const page = pageArea();
beforeEach(() => {
  saved.length = 0;
  exported.length = 0;
});
/** The input under the label of this text, anywhere in the document (dialogs go to the body). */
function field(label: string): HTMLInputElement {
  const found = [...document.querySelectorAll('label')].find((l) => l.textContent?.replace(/\s*\*$/, '') === label);
  if (!found) throw new Error(`no field "${label}"`);
  return document.getElementById(found.htmlFor) as HTMLInputElement;
}
/** The message under a field, or null. */
const messageOf = (input: HTMLInputElement) => input.parentElement?.querySelector('p.text-amber-500')?.textContent ?? null;
const button = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;

// The text typed, whether the field refuses it, the port the form then holds and what the field shows.
const TYPED: Array<[string, boolean, number, string]> = [
  ['2222', false, 2222, '2222'],
  ['1', false, 1, '1'],
  ['65535', false, 65535, '65535'],
  ['0', true, 0, '0'],
  ['70000', true, 70000, '70000'],
  ['65536', true, 65536, '65536'],
  ['22.5', true, 0, '22.5'],
  ['', false, 22, '22'],
];

describe('the port field rule', () => {
  it.each([
    ['', ''],
    [' 8080 ', ''],
    ['65535', ''],
    ['0', 'Internal Port must be a whole number from 1 to 65535'],
    ['70000', 'Internal Port must be a whole number from 1 to 65535'],
    ['22.5', 'Internal Port must be a whole number from 1 to 65535'],
    ['1e3', 'Internal Port must be a whole number from 1 to 65535'],
    ['-5', 'Internal Port must be a whole number from 1 to 65535'],
  ])('%j: %j', (text, message) => {
    expect(portFieldProblem(text, 'Internal Port')).toBe(message);
    act(() => page.root.render(<PortField label="Internal Port" value={text} onChange={() => undefined} />));
    expect(messageOf(field('Internal Port'))).toBe(message || null);
  });

  it.each([
    ['', false, 22],
    ['  ', false, 22],
    ['2222', false, 2222],
    [' 8022 ', false, 8022],
    ['70000', false, 70000],
    ['22.5', false, 0],
    ['1e3', false, 0],
    ['', true, 0],
  ])('a connection form reads %j (unreadable %s) as %d', (text, unreadable, port) => {
    expect(portOfField(text, unreadable)).toBe(port);
  });

  it("the caller's message wins over the field's own", () => {
    act(() => page.root.render(<PortField label="Port" value="0" error="Port 0 is taken by Shop." onChange={() => undefined} />));
    expect(messageOf(field('Port'))).toBe('Port 0 is taken by Shop.');
  });
});

describe('the saved-connection form', () => {
  let form: ConnectionFormValue;
  function Holder() {
    const [value, setValue] = useState(blankConnectionForm());
    form = value;
    return <ConnectionForm value={value} onChange={setValue} />;
  }

  it.each(TYPED)('typed %j: refused %s, the form holds %d, the field shows %j', (text, refused, port, shown) => {
    act(() => page.root.render(<Holder />));
    const input = field('Port');
    typeInto(input, '2200');
    typeInto(input, text);
    expect(input.value).toBe(shown);
    expect(form.port).toBe(port);
    expect(messageOf(input)).toBe(refused ? PORT_RULE : null);
    expect(connectionFormComplete({ ...form, name: 'Box', host: '10.0.0.1' })).toBe(!refused);
  });

  it('shows the port of another connection given to it', () => {
    const rerender = (v: ConnectionFormValue) => act(() => page.root.render(<ConnectionForm value={v} onChange={() => undefined} />));
    rerender({ ...blankConnectionForm(), port: 0 });
    rerender({ ...blankConnectionForm(), port: 2200 });
    expect(field('Port').value).toBe('2200');
  });
});

describe('"Add New Server" of the project editor', () => {
  it.each(TYPED)('typed %j: refused %s, saved as %d', async (text, refused, port) => {
    const added: Array<string | undefined> = [];
    act(() => page.root.render(<NewServerDialog open onClose={() => undefined} connections={{}} onAdded={(id) => added.push(id)} />));
    typeInto(field('Connection Name'), 'Box');
    typeInto(field('Host / IP'), '203.0.113.9');
    const input = field('Port');
    typeInto(input, text);
    expect(input.value).toBe(text);
    expect(messageOf(input)).toBe(refused ? PORT_RULE : null);
    expect(button('Add Server').disabled).toBe(refused);
    if (refused) return;
    await act(async () => button('Add Server').click());
    expect(saved).toEqual([{ '': { name: 'Box', host: '203.0.113.9', port, username: 'root', provider: 'hetzner' } }]);
    expect(added).toEqual(['new-id']);
  });
});

describe('the infrastructure export', () => {
  it.each([
    ['0', true],
    ['70000', true],
    ['8.5', true],
    ['', false],
    ['9000', false],
  ])('internal port %j: refused %s', async (text, refused) => {
    act(() => page.root.render(<InfrastructureExportDialog open onClose={() => undefined} project={{ id: 'p1', name: 'Shop', port: 8000 }} />));
    act(() => button('⚙️ Options (App Type, Run Command, Port, User)').click());
    const input = field('Internal Port');
    typeInto(input, text);
    expect(input.value).toBe(text);
    expect(messageOf(input)).toBe(refused ? 'Internal Port must be a whole number from 1 to 65535' : null);
    expect(button('Generate').disabled).toBe(refused);
    if (refused) return;
    await act(async () => button('Generate').click());
    expect(exported).toHaveLength(1);
    expect((exported[0] as Record<string, unknown>).internal_port).toBe(text ? Number(text) : undefined);
  });

  it('a stored port that is no port opens the options and says so', () => {
    act(() => page.root.render(<InfrastructureExportDialog open onClose={() => undefined} project={{ id: 'p1', port: '99999' }} />));
    expect(messageOf(field('Internal Port'))).toBe('Internal Port must be a whole number from 1 to 65535');
    expect(button('Generate').disabled).toBe(true);
  });
});

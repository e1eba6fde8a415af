// Rules of the Servers screens: providers, the connection form, keyscan hints, service order, disk
// colours and reconcile labels.
import { connectionCredentials, connectionHasCredentials, type SavedConnection } from '../../widgets/util';
import { portFieldProblem } from '../../widgets/TextField';

export const PROVIDERS: Array<{ value: string; label: string; colour: string }> = [
  { value: 'hetzner', label: 'Hetzner', colour: '#d50c2d' },
  { value: 'gcp', label: 'Google Cloud', colour: '#4285f4' },
  { value: 'aws', label: 'AWS', colour: '#ff9900' },
  { value: 'digitalocean', label: 'DigitalOcean', colour: '#0080ff' },
  { value: 'custom', label: 'Custom / Other', colour: '#6366f1' },
];

export const providerColour = (provider: unknown) => (PROVIDERS.find((p) => p.value === provider) ?? PROVIDERS[4]).colour;

export interface ConnectionFormValue {
  name: string;
  host: string;
  port: number;
  username: string;
  password: string;
  privateKey: string;
  provider: string;
}

export const blankConnectionForm = (): ConnectionFormValue => ({ name: '', host: '', port: 22, username: 'root', password: '', privateKey: '', provider: 'hetzner' });

export function formOfConnection(c: SavedConnection): ConnectionFormValue {
  const port = typeof c.port === 'number' ? c.port : parseInt(String(c.port ?? ''), 10);
  return { name: c.name ?? '', host: c.host ?? '', port: Number.isFinite(port) && port > 0 ? port : 22, username: c.username ?? '', password: '', privateKey: '', provider: c.provider ?? 'custom' };
}

/** A connection being added (`id` null) or edited, with the flags of its stored secrets. */
export interface ConnectionEdit {
  id: string | null;
  form: ConnectionFormValue;
  hasPassword: boolean;
  hasPrivateKey: boolean;
}

export const newConnectionEdit = (): ConnectionEdit => ({ id: null, form: blankConnectionForm(), hasPassword: false, hasPrivateKey: false });

export function editOfConnection(c: SavedConnection & { id: string }): ConnectionEdit {
  return { id: c.id, form: formOfConnection(c), hasPassword: c.hasPassword === true, hasPrivateKey: c.hasPrivateKey === true };
}

/** The backend's rule for the SSH port, in its words; empty when the port keeps it. */
export const PORT_RULE = 'Input should be a whole number from 1 to 65535';
export const portProblem = (port: number) => (Number.isInteger(port) && port >= 1 && port <= 65535 ? '' : PORT_RULE);

/** Name, host and user name are filled in and the port is one the backend takes. */
export const connectionFormComplete = (form: ConnectionFormValue) =>
  !!(form.name.trim() && form.host.trim() && form.username.trim()) && !portProblem(form.port);

/**
 * The connection map with the edited record added or replaced, or null when the form is incomplete
 * or the connection would have no credential at all. A new connection goes under the empty key: the
 * backend makes its id.
 */
export function connectionMapWithEdit<M extends Record<string, SavedConnection>>(connections: M, edit: ConnectionEdit): M | null {
  const { form } = edit;
  if (!connectionFormComplete(form)) return null;
  const candidate: SavedConnection = {
    id: edit.id ?? undefined,
    name: form.name.trim(),
    host: form.host.trim(),
    port: form.port,
    username: form.username.trim(),
    provider: form.provider,
    password: form.password,
    privateKey: form.privateKey,
    hasPassword: edit.hasPassword || !!form.password.trim(),
    hasPrivateKey: edit.hasPrivateKey || !!form.privateKey.trim(),
  };
  if (!connectionHasCredentials(candidate)) return null;
  const record = connectionCredentials(candidate);
  if (!edit.id) delete record.id;
  return { ...connections, [edit.id ?? '']: record };
}

/** The connection map without the connection of this id. */
export function connectionMapWithout<M extends Record<string, SavedConnection>>(connections: M, id: string): M {
  const next = { ...connections };
  for (const [key, c] of Object.entries(next)) if ((c.id ?? key) === id) delete next[key];
  return next;
}

/**
 * The port a form holds for the text of its port field: `cleared` for a cleared field (22, the SSH
 * port, unless told), the number typed, else 0 (which the port rule refuses) for what is no whole
 * number or what the browser could not read.
 */
export function portOfField(text: string, unreadable = false, cleared = 22): number {
  if (unreadable) return 0;
  if (!text.trim()) return cleared;
  return /^\s*\d+\s*$/.test(text) ? Number(text) : 0;
}

/** A port field's text as typed, and whether the browser could not read it as a number. */
export interface TypedPort {
  text: string;
  unreadable: boolean;
}

/**
 * A port field that keeps what was typed: the name its rule says ("SSH port must be …") and the port
 * a cleared field holds (0: none, the field stays blank and the other side's default applies).
 */
export interface TypedPortRule {
  name: string;
  cleared: number;
}

/**
 * What a port field shows for the port its form holds: the text typed while it still reads as that
 * port (also what is no port), else the port itself (a cleared field, another port given to the form),
 * blank for 0 (a cleared field whose port is the default).
 */
export function shownTypedPort(typed: TypedPort | null, port: number, cleared = 22): TypedPort {
  const keepsText = typed !== null && (typed.unreadable || typed.text.trim() !== '') && portOfField(typed.text, typed.unreadable, cleared) === port;
  return keepsText ? typed : { text: port ? String(port) : '', unreadable: false };
}

/** What a port field shows, as text. */
export const shownPortText = (typed: TypedPort | null, port: number, cleared = 22) => shownTypedPort(typed, port, cleared).text;

/** What a port field that keeps what was typed says: the rule, naming the field, while it shows what is no port; else nothing. */
export function typedPortProblem(typed: TypedPort | null, port: number, rule: TypedPortRule): string {
  const shown = shownTypedPort(typed, port, rule.cleared);
  return portFieldProblem(shown.text, rule.name, shown.unreadable);
}

/** A typed port: a number, else 22. */
export function readPort(text: string): number {
  const value = parseInt(text, 10);
  return Number.isFinite(value) && value > 0 ? value : 22;
}

export function keyscanHint(host: string, port: number): string {
  return `ssh-keyscan -H ${host.trim()}${port !== 22 ? ` -p ${port}` : ''} >> ~/.ssh/known_hosts`;
}

/** The command "Copy command" copies from an error text that mentions ssh-keyscan. */
export function keyscanCommandIn(text: string): string | null {
  const match = /ssh-keyscan -H \S+.*$/m.exec(text);
  if (match) return match[0].trim();
  const line = text.split('\n').find((l) => l.includes('ssh-keyscan'));
  return line ? line.trim() : null;
}

export interface ServiceRow {
  name: string;
  active?: string;
  enabled?: string;
  pid?: string | number | null;
  started_at?: string | null;
  memory_mb?: number | null;
  zom_port?: string | number | null;
  namespace?: string;
  route_prefix?: string;
  remote_app_root?: string;
  health?: string;
  recent_logs?: string[];
}

/** By port as a number, ascending, rows without one last; equal ports by name. */
export function sortServices(rows: ServiceRow[]): ServiceRow[] {
  const port = (r: ServiceRow) => {
    const n = parseInt(String(r.zom_port ?? ''), 10);
    return Number.isFinite(n) ? n : Number.POSITIVE_INFINITY;
  };
  return [...rows].sort((a, b) => {
    const [pa, pb] = [port(a), port(b)];
    if (pa !== pb) return pa < pb ? -1 : 1;
    return String(a.name).localeCompare(String(b.name));
  });
}

export function serviceStatusTitle(row: ServiceRow): string {
  if (row.active !== 'active') return 'Inactive';
  if (row.health === 'healthy') return 'Active and healthy';
  if (row.health === 'unhealthy') return 'Active, but health check failed';
  return 'Active; health check unavailable';
}

export function diskPercent(pcent: unknown): number {
  const n = parseInt(String(pcent ?? ''), 10);
  return Number.isFinite(n) ? n : 0;
}

export const diskColour = (percent: number) => (percent > 90 ? 'red' : percent > 70 ? 'amber' : 'green');

const STATUS_LABELS: Record<string, string> = {
  in_sync: 'In sync',
  drift_detected: 'Drift detected',
  partial_unknown: 'Partially unknown',
  unreachable: 'Unreachable',
  scan_failed: 'Scan failed',
};
export const reconcileStatusLabel = (status: unknown) => (typeof status === 'string' && status ? (STATUS_LABELS[status] ?? status) : '—');

/** A stored UTC time without a zone, read as UTC, in local time; "—" when missing. */
export function utcTimeText(value: unknown): string {
  if (typeof value !== 'string' || !value) return '—';
  const time = Date.parse(/[zZ]|[+-]\d\d:?\d\d$/.test(value) ? value : `${value}Z`);
  return Number.isFinite(time) ? new Date(time).toLocaleString() : value;
}

/** The first ten history records of this host. */
export function hostHistory(history: unknown, host: string): Record<string, unknown>[] {
  if (!Array.isArray(history)) return [];
  return history.filter((r) => r && typeof r === 'object' && (r as Record<string, unknown>).host === host).slice(0, 10) as Record<string, unknown>[];
}

export function connectionRequest(c: SavedConnection) {
  return { host: c.host, port: typeof c.port === 'number' ? c.port : readPort(String(c.port ?? '')), username: c.username, connection_id: c.id };
}

// Rules of the project terminal: contexts, the guards a typed command passes before it is sent,
// request bodies, log entries and the stored copy of a project's log.
import type { CommandRequest } from '../../api/deploy/runCommand';
import type { SavedConnection } from '../../widgets/util';

export const CONTEXTS: Array<[string, string]> = [
  ['local-shell', 'Local Shell'],
  ['local-app', 'Local (Project Dir)'],
  ['remote-app', 'Remote (App User)'],
  ['remote-root', 'Remote (sudo)'],
];
export const isRemote = (context: string) => context.startsWith('remote');
export const contextLabel = (context: string) => CONTEXTS.find(([value]) => value === context)?.[1] ?? context;

export interface TerminalEntry {
  command: string;
  context: string;
  exitCode: number;
  stdout: string;
  stderr: string;
  timestamp: string;
}

export interface SavedCommand {
  id: string;
  label: string;
  cmd: string;
  context: string;
  connId?: string;
}

const MULTI_LINE = [/<<[-\s]*['"]?\w/, /[\r\n]/];
const DESTRUCTIVE = [
  /;\s*rm\s+-rf\s+\//,
  /;\s*rm\s+-rf\s+~\//,
  /&&\s*rm\s+-rf\s+\//,
  /\|\s*sh\b/,
  /\|\s*bash\b/,
  />\s*\/dev\/sd/,
  /mkfs\./,
  /dd\s+if=.*of=\/dev/,
  /:\(\)\{\s*:\|:&\s*\};:/,
];

export const MULTI_LINE_TEXT = 'Blocked: multi-line commands (heredocs, embedded newlines) are not supported here.';
export const DESTRUCTIVE_TEXT = 'Blocked: this command contains a potentially destructive pattern.';

/** Why a typed command is refused before it is sent, or null. */
export function guardCommand(command: string): string | null {
  if (MULTI_LINE.some((re) => re.test(command))) return MULTI_LINE_TEXT;
  if (DESTRUCTIVE.some((re) => re.test(command))) return DESTRUCTIVE_TEXT;
  return null;
}

export function commandFolder(project: { projectFolder?: unknown; name?: unknown }): string {
  const folder = typeof project.projectFolder === 'string' ? project.projectFolder.trim() : '';
  return folder || `~/Olvanor/Applications/${typeof project.name === 'string' ? project.name : ''}`;
}

/**
 * The connection a saved remote command runs on: the one it was saved with, else (saved without one)
 * the connection selected on the screen; none when the saved one no longer exists.
 */
export function savedCommandConnection(connections: SavedConnection[], savedId: string | undefined, selectedId: string): SavedConnection | null {
  const id = (savedId ?? '').trim() || selectedId;
  return connections.find((c) => c.id === id) ?? null;
}

export function commandBody(command: string, context: string, folder: string, connection: SavedConnection | null): CommandRequest {
  const body: CommandRequest = { context, command, project_folder: folder };
  if (context === 'local-app') body.path = folder;
  if (isRemote(context) && connection) {
    body.host = connection.host;
    body.port = typeof connection.port === 'string' ? parseInt(connection.port, 10) || 22 : connection.port;
    body.username = connection.username;
    body.connection_id = connection.id;
  }
  return body;
}

/** The log entry of an answer of the command route. */
export function entryFromAnswer(command: string, context: string, answer: Record<string, unknown>, timestamp: string): TerminalEntry {
  const exitCode = typeof answer.exit_code === 'number' ? answer.exit_code : answer.status === 'ok' ? 0 : 1;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  return { command, context, exitCode, stdout: text(answer.stdout), stderr: text(answer.stderr) || text(answer.error), timestamp };
}

export const STORED_ENTRIES = 50;
/** Each stored output keeps its last characters only: the whole log shows on screen, not in the document. */
export const STORED_OUTPUT_CHARS = 16000;

const tail = (text: string) => (text.length > STORED_OUTPUT_CHARS ? text.slice(-STORED_OUTPUT_CHARS) : text);

/** The stored copy of a log: the newest 50 entries, each output cut to its last 16,000 characters. */
export function storedLog(entries: TerminalEntry[]): TerminalEntry[] {
  return entries.slice(-STORED_ENTRIES).map((e) => ({ ...e, stdout: tail(e.stdout), stderr: tail(e.stderr) }));
}

/** The entries of a stored log that have a text command and context. */
export function readStoredLog(value: unknown): TerminalEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter((e) => e && typeof e === 'object' && typeof e.command === 'string' && typeof e.context === 'string') as TerminalEntry[];
}

/** The copied text: one block per entry, blocks apart by a blank line. */
export function copyText(entries: TerminalEntry[]): string {
  return entries
    .map((e) => [`[${e.timestamp}] [${e.context}] $ ${e.command}`, e.stdout, e.stderr ? `ERR: ${e.stderr}` : ''].filter(Boolean).join('\n'))
    .join('\n\n');
}

/** The history cursor after an arrow key: [new cursor, text for the input]. */
export function historyStep(entries: TerminalEntry[], cursor: number | null, key: 'up' | 'down'): [number | null, string | null] {
  if (key === 'up') {
    if (entries.length === 0) return [cursor, null];
    const next = cursor === null ? entries.length - 1 : Math.max(0, cursor - 1);
    return [next, entries[next].command];
  }
  if (cursor === null) return [null, null];
  const next = cursor + 1;
  return next >= entries.length ? [null, ''] : [next, entries[next].command];
}

export function savedLabel(label: string, command: string): string {
  return label.trim() || command.trim().slice(0, 40);
}

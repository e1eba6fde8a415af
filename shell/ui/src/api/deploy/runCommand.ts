// Commands run through the backend (/api/deploy/run-command), and the backup-folder helpers built on them.
import { apiUrl } from '../address';
import { postJson, type Answer } from '../request';

export interface CommandRequest {
  context: string;
  command: string;
  path?: string;
  project_folder?: string;
  host?: string;
  port?: number;
  username?: string;
  connection_id?: string;
  /** Seconds. */
  timeout?: number;
  [key: string]: unknown;
}

export interface CommandAnswer extends Answer {}

export function runCommand(request: CommandRequest): Promise<CommandAnswer> {
  const timeoutMs = typeof request.timeout === 'number' ? (request.timeout + 5) * 1000 : 35000;
  return postJson<CommandAnswer>(apiUrl('/api/deploy/run-command'), request, timeoutMs);
}

/** Puts a text between single quotes for a POSIX shell, escaping embedded single quotes. */
export function shellQuote(text: string): string {
  return `'${String(text).replace(/'/g, `'\\''`)}'`;
}

export const BACKUP_LIST_SCRIPT =
  'for d in */; do [ -d "$d" ] || continue; n="${d%/}"; printf \'===NAME:%s===\\n\' "$n"; ' +
  'if [ -f "$d.backup_note" ]; then head -c 500 "$d.backup_note" | tr \'\\r\\n\' \'  \'; fi; printf \'\\n\'; done';

export interface BackupFolder {
  name: string;
  path: string;
  note?: string;
}

/** A listed backup is one path segment without blanks (never "." or ".."). */
export function isListableBackupName(name: string): boolean {
  return !!name && name !== '.' && name !== '..' && !/[\s/]/.test(name);
}

/** Parses the listing script's output into backup entries, newest name first. */
export function parseBackupListing(folder: string, output: string): BackupFolder[] {
  if (!output) return [];
  const parts = output.split(/===NAME:(.*?)===/);
  const entries: BackupFolder[] = [];
  for (let i = 1; i < parts.length; i += 2) {
    const name = parts[i];
    if (!isListableBackupName(name)) continue;
    const note = (parts[i + 1] ?? '').trim();
    const entry: BackupFolder = { name, path: `${folder}/${name}` };
    if (note) entry.note = note;
    entries.push(entry);
  }
  return entries.sort((a, b) => (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
}

function outputOf(answer: CommandAnswer): string {
  for (const key of ['stdout', 'output']) if (typeof answer[key] === 'string') return answer[key] as string;
  return '';
}

export async function listBackupFolders(folder: string): Promise<BackupFolder[]> {
  const answer = await runCommand({ context: 'local-shell', command: BACKUP_LIST_SCRIPT, path: folder });
  return parseBackupListing(folder, outputOf(answer));
}

export function backupNoteCommand(folder: string, note: string): string {
  const flat = note.replace(/\r?\n|\r/g, ' ');
  return `printf '%s' ${shellQuote(flat)} > ${shellQuote(folder)}/.backup_note`;
}

/** Writes the note of a backup folder; rejects with the shell's reason when it could not be written. */
export async function writeBackupNote(folder: string, note: string): Promise<void> {
  const answer = await runCommand({ context: 'local-shell', command: backupNoteCommand(folder, note), path: folder });
  if (answer.exit_code === 0) return;
  const reason = [answer.stderr, answer.stdout, answer.error].find((v) => typeof v === 'string' && v.trim());
  throw new Error(typeof reason === 'string' ? reason.trim() : `the note could not be written (exit code ${String(answer.exit_code ?? '?')})`);
}

// Rules of the Backups tab: names and dates of backup folders, the path check, and the shell
// commands that create, restore and delete a backup (every value single-quoted).
import { shellQuote } from '../../api/deploy/runCommand';

const FORBIDDEN = /[;|&$`\\!<>]/;

/** True when a path may go into a command. */
export const isSafeBackupPath = (path: string) => !!path && !FORBIDDEN.test(path);

/** The project folder's last segment ("App" when empty). */
export function folderName(projectFolder: string): string {
  const trimmed = projectFolder.trim().replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || 'App';
}

export const backupsFolder = (projectFolder: string) => `${projectFolder.trim().replace(/\/+$/, '')}/${folderName(projectFolder)} Backups`;

const pad = (n: number) => String(n).padStart(2, '0');

/** "<folder>_backup_YYYY-MM-DDTHH-MM-SS" in local time. */
export function backupName(projectFolder: string, at: Date): string {
  const stamp = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}-${pad(at.getMinutes())}-${pad(at.getSeconds())}`;
  return `${folderName(projectFolder)}_backup_${stamp}`;
}

/** The local time a backup name ends in, else null. */
export function backupDate(name: string): Date | null {
  const m = /(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})$/.exec(name);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  return date.getMonth() === mo - 1 && date.getDate() === d ? date : null;
}

/** An rsync pattern for exactly this name at the transfer's root: its wildcard characters escaped. */
export function rootPattern(name: string): string {
  return `/${name.replace(/[*?[\\]/g, (c) => `\\${c}`)}`;
}

function excludeBackups(projectFolder: string): string {
  const pattern = rootPattern(`${folderName(projectFolder)} Backups`);
  return `--exclude=${shellQuote(pattern)} --exclude=${shellQuote(`${pattern}/`)}`;
}

const folder = (path: string) => shellQuote(`${path.replace(/\/+$/, '')}/`);

export function createBackupCommand(projectFolder: string, name: string): string {
  const target = `${backupsFolder(projectFolder)}/${name}`;
  return (
    `mkdir -p ${shellQuote(target)} && rsync -a ${excludeBackups(projectFolder)} ${folder(projectFolder)} ${folder(target)}` +
    ` && printf '%s\\n' ${shellQuote(`Backup created: ${name}`)}`
  );
}

// A restore compares contents, not size and time: a file changed within the second of its backup
// and still of the same size would otherwise be kept as it is.
export function restoreBackupCommand(projectFolder: string, backupPath: string, name: string): string {
  return (
    `rsync -a --delete --checksum ${excludeBackups(projectFolder)} ${folder(backupPath)} ${folder(projectFolder)}` +
    ` && printf '%s\\n' ${shellQuote(`Restored from ${name}`)}`
  );
}

export function deleteBackupCommand(backupPath: string, name: string): string {
  return `chmod -R u+w ${shellQuote(backupPath)} 2>/dev/null; rm -rf ${shellQuote(backupPath)} && printf '%s\\n' ${shellQuote(`Deleted ${name}`)}`;
}

/** The backend may wait this long for a backup command; the page then waits five seconds more. */
export const BACKUP_COMMAND_SECONDS = 595;

export interface ResultLine {
  status: 'ok' | 'error' | 'running';
  message: string;
}

export interface ResultTexts {
  /** Shown on success; when absent, the command's own output (else `okFallback`). */
  ok?: string;
  okFallback?: string;
  failed: string;
  /** Which output a failure shows first. */
  errorFirst: 'stdout' | 'stderr';
}

/** The result of a command: a finished one by its exit code, one the backend left running as such. */
export function commandResult(answer: Record<string, unknown>, texts: ResultTexts): ResultLine {
  const out = (key: string) => (typeof answer[key] === 'string' ? (answer[key] as string).trim() : '');
  if (answer.background === true) return { status: 'running', message: `Still running in the background (PID ${String(answer.pid ?? '?')})` };
  if (answer.exit_code === 0) return { status: 'ok', message: texts.ok ?? (out('stdout') || out('stderr') || texts.okFallback || '') };
  const [first, second] = texts.errorFirst === 'stdout' ? ['stdout', 'stderr'] : ['stderr', 'stdout'];
  return { status: 'error', message: out(first) || out(second) || texts.failed };
}

// The scripts and tasks tabs' rules: default scripts, which commands run in the background, run
// results, the dialog tip and the startup-script command.
import { shellQuote } from '../../api';

export interface Script {
  id: string;
  label: string;
  cmd: string;
  context: 'local-app';
}

export interface Task {
  id: string;
  title: string;
  completed: boolean;
  priority: string;
  images?: string[];
}

export interface RunResult {
  exitCode: number;
  stdout: string;
  stderr: string;
}

export const DEFAULT_SCRIPTS: [string, string][] = [
  ['Install Dependencies', 'npm install'],
  ['Dev Server', 'npm run dev'],
  ['Build', 'npm run build'],
  ['Run Tests', 'npm test'],
  ['Git Status', 'git status'],
  ['Git Log (recent)', 'git log --oneline -10'],
  ['License Check', 'npx license-checker --summary'],
];

/** The seven defaults: "cmd_default_<i>" when seeded, "cmd_default_<i>_<ms>" when loaded again by the user. */
export function defaultScripts(stamp?: number): Script[] {
  return DEFAULT_SCRIPTS.map(([label, cmd], i) => ({ id: stamp === undefined ? `cmd_default_${i}` : `cmd_default_${i}_${stamp}`, label, cmd, context: 'local-app' }));
}

const BACKGROUND_WORDS = /(^|[^A-Za-z0-9_])(dev|serve|start|watch|nodemon|preview|storybook)(?![A-Za-z0-9_])/i;

/** Commands that keep running (dev servers, watchers) are sent without a time limit. */
export function runsInBackground(command: string): boolean {
  return BACKGROUND_WORDS.test(command);
}

/** The `timeout` a run sends: none for background commands, else 300 s. */
export function runTimeout(command: string): number | undefined {
  return runsInBackground(command) ? undefined : 300;
}

type Rec = Record<string, unknown>;

export function runResult(answer: unknown): RunResult {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Rec;
  if (a.status === 'error' || (typeof a.error === 'string' && a.error)) {
    return { exitCode: 1, stdout: '', stderr: typeof a.error === 'string' && a.error ? a.error : 'Command rejected by server' };
  }
  const exitCode = a.background === true ? -2 : typeof a.exit_code === 'number' ? a.exit_code : -1;
  return { exitCode, stdout: typeof a.stdout === 'string' ? a.stdout : '', stderr: typeof a.stderr === 'string' ? a.stderr : '' };
}

const UNREACHABLE = /load failed|failed to fetch|networkerror|network request failed|aborted/i;

export function failedRunResult(error: unknown): RunResult {
  const text = error instanceof Error ? error.message : String(error ?? '');
  const stderr = UNREACHABLE.test(text)
    ? 'Could not reach the Tessaryn backend. Start the backend (it listens on port 8000 by default) and make sure that "Settings → API URL" is correct. The UI shows OFFLINE when the API is unreachable.'
    : text;
  return { exitCode: -1, stdout: '', stderr };
}

export function resultBadge(exitCode: number): string {
  if (exitCode === -2) return 'Running';
  if (exitCode === 0) return 'OK';
  return `Exit ${exitCode}`;
}

/** The dialog's tip for "cd dir bash script.sh" without "&&" or ";". */
export function scriptTip(command: string): string | null {
  const trimmed = command.trim();
  if (!/^\s*cd\s+\S+\s+(bash|sh)\s/i.test(trimmed)) return null;
  const rest = trimmed.slice(trimmed.toLowerCase().indexOf('cd ') + 3);
  if (rest.includes('&&') || rest.includes(';')) return null;
  return 'Tip: add && after the directory, e.g. cd app/server/zom && bash scripts/run_dev.sh (paths are relative to the project root above).';
}

/** The command that starts the installed startup script: the path single-quoted for the shell. */
export function startupCommand(scriptPath: string): string {
  return `bash ${shellQuote(scriptPath)}`;
}

export function startupSuccessText(install: unknown): string {
  const a = (install && typeof install === 'object' ? install : {}) as Rec;
  if (a.created === true) return 'Startup script installed and launched.';
  if (a.updated === true) return 'Generated startup script updated and launched.';
  return 'Startup script launched.';
}

/** Open tasks first, then completed ones, each in stored order. */
export function orderedTasks(tasks: Task[]): Task[] {
  return [...tasks.filter((t) => !t.completed), ...tasks.filter((t) => t.completed)];
}

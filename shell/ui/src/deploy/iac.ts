// The infrastructure export dialog's choices, its request and how its answer is read.
import type { JsonObject } from '../api/request';

export interface IacFile {
  name: string;
  content: string;
  path_hint?: string;
  language?: string;
}

export interface IacResult {
  files: IacFile[];
  warnings: string[];
  target: string;
}

export const FORMATS = [
  { value: 'docker-compose', label: '🐳 Docker Compose' },
  { value: 'systemd', label: '⚙️ systemd + NGINX/Caddy' },
  { value: 'bootstrap', label: '🚀 Bootstrap Script' },
];
export const ENVIRONMENTS = [
  { value: 'production', label: 'Production' },
  { value: 'staging', label: 'Staging' },
  { value: 'local', label: 'Local / Dev' },
];
export const APP_TYPES = [
  { value: '', label: '— Select app type —' },
  { value: 'node', label: 'Node.js' },
  { value: 'python', label: 'Python (FastAPI / Flask)' },
  { value: 'zom', label: 'ZOM (Tessaryn Blueprint)' },
  { value: 'static', label: 'Static Site' },
  { value: 'docker', label: 'Docker image' },
];

export interface IacChoices {
  target: string;
  environment: string;
  includeEnvTemplate: boolean;
  appType: string;
  runCommand: string;
  internalPort: string;
  systemUser: string;
}

/** The export request: app type, run command, port and user only when given (the port as a whole number). */
export function iacRequest(projectId: string, c: IacChoices): JsonObject {
  const out: JsonObject = { project_id: projectId, target: c.target, environment: c.environment, include_env_template: c.includeEnvTemplate };
  if (c.appType.trim()) out.app_type = c.appType.trim();
  if (c.runCommand.trim()) out.run_command = c.runCommand.trim();
  const port = parseInt(c.internalPort.trim(), 10);
  if (c.internalPort.trim() && Number.isFinite(port)) out.internal_port = port;
  if (c.systemUser.trim()) out.system_user = c.systemUser.trim();
  return out;
}

/** The answer's result ("ok" with its files), else the error text. */
export function iacResult(answer: Record<string, unknown>): IacResult | string {
  if (answer.status !== 'ok') return (typeof answer.error === 'string' && answer.error) || 'Export failed.';
  const files = Array.isArray(answer.files)
    ? (answer.files as Record<string, unknown>[])
        .filter((f) => f && typeof f.name === 'string')
        .map((f) => ({ name: String(f.name), content: typeof f.content === 'string' ? f.content : '', path_hint: typeof f.path_hint === 'string' ? f.path_hint : undefined }))
    : [];
  const warnings = Array.isArray(answer.warnings) ? answer.warnings.filter((w): w is string => typeof w === 'string') : [];
  return { files, warnings, target: typeof answer.target === 'string' ? answer.target : '' };
}


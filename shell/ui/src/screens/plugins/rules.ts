// Rules of the Plugins screens: categories, the accepted-file test, required inputs, the run's inputs,
// the project context and sizes.

export interface PluginInput {
  id: string;
  type: 'files' | 'text' | 'textarea' | 'number' | 'select' | 'folder' | 'toggle';
  label?: string;
  required?: boolean;
  default?: unknown;
  accept?: string;
  min?: number;
  max?: number;
  options?: Array<{ value: string; label: string }>;
}

export interface PluginManifest {
  id: string;
  name?: string;
  description?: string;
  version?: string;
  author?: string;
  category?: string;
  runtime?: string;
  dependencies?: string[];
  script?: string;
  icon?: string;
  readme?: string;
  context?: boolean;
  inputs?: PluginInput[];
  _hasIcon?: boolean;
  _readmeContent?: string | null;
}

export const CATEGORIES: Array<[string, string]> = [
  ['image', 'Image'],
  ['security', 'Security'],
  ['code', 'Code'],
  ['data', 'Data'],
  ['devops', 'DevOps'],
  ['general', 'General'],
];
export const TABS: Array<[string, string]> = [
  ['all', 'All'],
  ['image', 'Image'],
  ['devops', 'DevOps'],
  ['code', 'Code'],
  ['data', 'Data'],
  ['security', 'Security'],
  ['general', 'General'],
];

export const categoryOf = (p: PluginManifest) => (CATEGORIES.some(([id]) => id === p.category) ? (p.category as string) : 'general');
export const categoryLabel = (id: string) => CATEGORIES.find(([c]) => c === id)?.[1] ?? 'General';

/** The value a control shows: the entered one, else the input's default, else empty. */
export function shownValue(input: PluginInput, values: Record<string, unknown>): unknown {
  if (input.id in values) return values[input.id];
  return input.default ?? '';
}

export function canRun(inputs: PluginInput[], values: Record<string, unknown>, files: File[], running: boolean): boolean {
  if (running) return false;
  return inputs.every((input) => {
    if (!input.required) return true;
    if (input.type === 'files') return files.length > 0;
    const v = shownValue(input, values);
    return v !== undefined && v !== null && v !== '';
  });
}

/** The inputs a run sends: the entered values, defaults for the others, uploaded paths under the first files input. */
export function runInputs(inputs: PluginInput[], values: Record<string, unknown>, uploaded: string[] | null): Record<string, unknown> {
  const out: Record<string, unknown> = { ...values };
  for (const input of inputs) if (input.type !== 'files' && !(input.id in out) && input.default !== undefined) out[input.id] = input.default;
  const firstFiles = inputs.find((i) => i.type === 'files');
  if (uploaded && firstFiles) out[firstFiles.id] = uploaded;
  return out;
}

export interface ContextProject {
  projectFolder?: unknown;
  name?: unknown;
  domain?: unknown;
  port?: unknown;
}

export function projectContext(
  plugin: PluginManifest,
  project: ContextProject | null,
  server: { host?: unknown; username?: unknown } | null,
): Record<string, unknown> | null {
  if (!plugin.context || !project) return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    projectFolder: text(project.projectFolder),
    projectName: text(project.name),
    domain: text(project.domain),
    serverHost: text(server?.host),
    serverUser: text(server?.username),
    zomPort: typeof project.port === 'number' ? project.port : 8000,
  };
}

export function sizeText(bytes: number): string {
  if (bytes > 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes > 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} bytes`;
}

/** Only the backend's own download route is linked for a generated file. */
export const isOutputUrl = (url: unknown) => typeof url === 'string' && url.startsWith('/api/plugins/download-output/');

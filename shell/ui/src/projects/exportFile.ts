// The project export file: a JSON copy of one project record with every secret cleared, written and
// read only in the page.
import { downloadBlob } from '../files/zip';
import type { Project } from '../state/projects';

export const EXPORT_FORMAT = 'tessaryn-project';
export const EXPORT_VERSION = 1;

type Rec = Record<string, unknown>;
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

/** A deep copy of the record with the passwords, API keys, deploy environment values and team token cleared. */
export function clearSecrets(project: Project): Project {
  const copy = JSON.parse(JSON.stringify(project ?? {})) as Project;
  if (Array.isArray(copy.adminLogins)) copy.adminLogins = copy.adminLogins.map((l) => (isMap(l) ? { ...l, pass: '' } : l));
  if (Array.isArray(copy.apis)) copy.apis = copy.apis.map((a) => (isMap(a) ? { ...a, key: '' } : a));
  if (isMap(copy.deployConfig)) {
    const config = copy.deployConfig;
    if (isMap(config.envVars)) config.envVars = Object.fromEntries(Object.keys(config.envVars).map((k) => [k, '']));
    if ('teamServerToken' in config) config.teamServerToken = '';
  }
  return copy;
}

export interface ExportFile {
  format: typeof EXPORT_FORMAT;
  version: number;
  exportedAt: string;
  project: Project;
}

export function buildExportFile(project: Project, now = new Date()): ExportFile {
  return { format: EXPORT_FORMAT, version: EXPORT_VERSION, exportedAt: now.toISOString(), project: clearSecrets(project) };
}

/** "tessaryn-project-<slug>-<UTC date>.json". */
export function exportFileName(project: Project, now = new Date()): string {
  const base = (typeof project.slug === 'string' && project.slug) || (typeof project.name === 'string' && project.name) || 'project';
  const safe = base.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-/, '').replace(/-$/, '') || 'project';
  return `tessaryn-project-${safe}-${now.toISOString().slice(0, 10)}.json`;
}

/** Hands the export file of a project to the browser as a download. */
export function downloadProjectExport(project: Project, now = new Date()): string {
  const name = exportFileName(project, now);
  const blob = new Blob([JSON.stringify(buildExportFile(project, now), null, 2)], { type: 'application/json' });
  downloadBlob(blob, name);
  return name;
}

export type ReadResult = { ok: true; project: Project } | { ok: false; error: string };

/** A positive integer from a number (its integer part) or a text (its leading digits); else undefined. */
function positiveInt(value: unknown): number | undefined {
  if (typeof value === 'number' && Number.isFinite(value) && value > 0) {
    const n = Math.trunc(value);
    return n > 0 ? n : undefined;
  }
  if (typeof value === 'string') {
    const match = /^\s*(\d+)/.exec(value);
    const n = match ? parseInt(match[1], 10) : NaN;
    return n > 0 ? n : undefined;
  }
  return undefined;
}

const nameOf = (value: unknown) => (isMap(value) && typeof value.name === 'string' && value.name.trim() ? value.name : null);

const KEPT = [
  'stack', 'repoUrl', 'figmaUrl', 'appType', 'codingSources', 'author', 'collaborators', 'featureSummary', 'platforms',
  'designTools', 'cost', 'expenses', 'customRoutes', 'deployConfig',
] as const;
const LISTS = [
  'adminLogins', 'apis', 'colorPalette', 'assets', 'prompts', 'commands', 'codeChanges', 'tasks', 'versionNotes',
  'cloudResources', 'hourlyExpenses',
] as const;

/**
 * Reads an export file (or a bare registry record) into a record ready for creation: no id and slug,
 * no Git facts, a server only when it names a saved connection here, secrets cleared. Never throws.
 */
export function readProjectExport(textValue: string, connections: Record<string, unknown> = {}): ReadResult {
  let value: unknown;
  try {
    value = JSON.parse(textValue);
  } catch {
    return { ok: false, error: 'Invalid JSON file.' };
  }
  let source: unknown;
  if (isMap(value) && value.format === EXPORT_FORMAT) {
    const version = value.version;
    if (typeof version !== 'number' || version < 1 || version > EXPORT_VERSION) {
      return { ok: false, error: `Unsupported export version (${String(version)}).` };
    }
    source = value.project;
  } else if (nameOf(value)) {
    source = value;
  } else {
    return { ok: false, error: 'Unrecognized file: expected an Tessaryn project export.' };
  }
  if (!isMap(source)) return { ok: false, error: 'Export is missing project data.' };
  if (!nameOf(source)) return { ok: false, error: 'Export has no project name.' };

  const p = clearSecrets(source as Project) as Rec;
  const out: Rec = {
    id: '',
    slug: '',
    name: p.name,
    thumbnail: p.thumbnail ?? '',
    icon: p.icon,
    description: p.description ?? '',
    notes: p.notes,
    status: p.status ?? 'active',
    serverLocation: p.serverLocation ?? '',
    projectFolder: p.projectFolder,
    domain: p.domain,
  };
  const serverId = typeof p.serverId === 'string' ? p.serverId.trim() : '';
  if (serverId && Object.prototype.hasOwnProperty.call(connections, serverId)) out.serverId = serverId;
  const config = isMap(p.deployConfig) ? p.deployConfig : {};
  const port = positiveInt(p.port) ?? positiveInt(config.zomPort);
  if (port !== undefined) out.port = port;
  for (const key of KEPT) out[key] = p[key];
  for (const key of LISTS) out[key] = Array.isArray(p[key]) ? p[key] : [];
  for (const key of Object.keys(out)) if (out[key] === undefined) delete out[key];
  return { ok: true, project: out as Project };
}

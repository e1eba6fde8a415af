// Project field checks, port rules, slugs and the editor's form record: shared by the project editor,
// the projects screen, the overview and the Deploy screen.
import type { Project } from '../state/projects';

export type Check = { valid: true } | { valid: false; message: string };

const ok: Check = { valid: true };
const bad = (message: string): Check => ({ valid: false, message });

export function validateDomain(value: string): Check {
  const text = (value ?? '').trim();
  if (!text) return bad('Domain is required');
  if (text.toLowerCase() === 'localhost') return ok;
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(text)) {
    return text.split('.').every((g) => Number(g) <= 255) ? ok : bad('Invalid IP address');
  }
  if (text.includes('/')) return bad('Enter domain only (no path or protocol)');
  if (/^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$/.test(text)) return ok;
  return bad('Invalid domain (use hostname, IP, or localhost)');
}

/** A port (a whole number from 1 to 65535) from a number or a text of digits (blanks around them
 * allowed), else null: the one reading of a port a field, a stored connection or the shell hands in. */
export function portNumber(value: unknown): number | null {
  const n = typeof value === 'number' ? value : typeof value === 'string' && /^\s*\d+\s*$/.test(value) ? Number(value) : NaN;
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

/** The decimal integer of a port text's leading digits (after optional blanks), or NaN. */
export function parsePortNumber(value: string | number | null | undefined): number {
  if (typeof value === 'number') return Number.isFinite(value) ? Math.trunc(value) : NaN;
  const match = /^\s*([+-]?\d+)/.exec(String(value ?? ''));
  return match ? parseInt(match[1], 10) : NaN;
}

export function validatePort(value: string | number): Check {
  const port = parsePortNumber(value);
  if (Number.isNaN(port)) return bad('Port must be a number');
  if (port < 1 || port > 65535) return bad('Port must be between 1 and 65535');
  return ok;
}

/** The registry's longest project name, in characters. */
export const MAX_PROJECT_NAME_LENGTH = 255;

/** The registry's rule for a name: at most 255 characters (a blank name is only refused on save). */
export function validateProjectName(value: string): Check {
  const length = [...(value ?? '')].length;
  if (length > MAX_PROJECT_NAME_LENGTH) return bad(`Project name must be at most ${MAX_PROJECT_NAME_LENGTH} characters (got ${length}).`);
  return ok;
}

/** The backend's rule for a project folder a deploy reads: ASCII letters, digits, '.', '_', '-', '/'. */
const FOLDER_CHARACTERS = /^[A-Za-z0-9._/-]+$/;

/** The backend's deploy-request check of a project folder (trimmed), with its own text. */
export function validateProjectFolder(value: string): Check {
  const text = (value ?? '').trim();
  if (!text) return bad('Project folder is required');
  if (!FOLDER_CHARACTERS.test(text)) return bad(`path must contain only letters, digits, '.', '_', '-', '/' (got: '${text}')`);
  return ok;
}

export const PORT_RANGE_START = 8000;
export const PORT_RANGE_END = 8999;

const sameServer = (project: Project, serverId: string | null | undefined) => !serverId || project.serverId === serverId;

/** The lowest framework port from 8000 up that no other project (on that server, when one is given) uses. */
export function nextFreeProjectPort(projects: Project[], serverId?: string | null, excludeProjectId?: string | null): number {
  const taken = new Set<number>();
  for (const project of projects) {
    if (excludeProjectId && project.id === excludeProjectId) continue;
    if (!sameServer(project, serverId)) continue;
    const port = parsePortNumber(project.port as string | number | undefined);
    if (port >= PORT_RANGE_START && port <= PORT_RANGE_END) taken.add(port);
  }
  for (let port = PORT_RANGE_START; port <= PORT_RANGE_END; port += 1) if (!taken.has(port)) return port;
  return PORT_RANGE_START;
}

/** The first other project that uses this port (on that server, when one is given). */
export function findProjectOnPort(
  projects: Project[],
  port: string | number,
  serverId?: string | null,
  excludeProjectId?: string | null,
): Project | undefined {
  const wanted = parsePortNumber(port);
  if (Number.isNaN(wanted) || wanted < 1) return undefined;
  return projects.find(
    (p) =>
      (!excludeProjectId || p.id !== excludeProjectId) &&
      parsePortNumber(p.port as string | number | undefined) === wanted &&
      (!serverId || p.serverId === serverId),
  );
}

/** The project's name in lower case with every run of white space replaced by "-". */
export function dashedName(name: unknown): string {
  return String(name ?? '').toLowerCase().replace(/\s+/g, '-');
}

/** The project's slug, else its dashed name (readers that find no slug). */
export function projectKey(project: Project): string {
  return (typeof project.slug === 'string' && project.slug) || dashedName(project.name);
}

export function projectServiceName(project: Project): string {
  const config = (project.deployConfig ?? {}) as Record<string, unknown>;
  const own = typeof config.serviceName === 'string' ? config.serviceName.trim() : '';
  if (own) return own;
  return `zom-${projectKey(project)}`;
}

export function findProjectByServiceName(projects: Project[], unit: string): Project | undefined {
  const wanted = (unit ?? '').trim().toLowerCase();
  if (!wanted) return undefined;
  return projects.find((p) => projectServiceName(p).toLowerCase() === wanted);
}

/** The slug a project gets from its name: trimmed, lower case, white space runs to "-", only a-z, 0-9 and "-" kept. */
export function slugFromName(name: string): string {
  return (name ?? '')
    .trim()
    .toLowerCase()
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9-]/g, '');
}

/** The slug of folder names and service names: lower case, runs of other characters to "-", no "-" at the ends. */
export function folderSlug(name: string): string {
  return (name ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/** The server folder that follows the name in self-host mode, or null when the folder was typed by hand. */
export function followedFolder(folder: string, previousName: string, nextName: string): string | null {
  const base = '/opt/projects/';
  const previous = folderSlug(previousName);
  if (folder !== '' && folder !== base && folder !== `${base}${previous}`) return null;
  const next = folderSlug(nextName);
  return next ? `${base}${next}` : '';
}

export interface PaletteColor {
  label: string;
  hex: string;
}

/** The editor's form record. */
export interface ProjectForm {
  name: string;
  folder: string;
  serverId: string;
  domain: string;
  port: string;
  stack: string;
  serverLocation: string;
  description: string;
  thumbnail: string;
  icon: string;
  colorPalette: PaletteColor[];
  repoUrl: string;
  figmaUrl: string;
  initZom: boolean;
  initGit: boolean;
  sourceMode: 'direct_deploy' | 'git_source';
}

export function emptyProjectForm(): ProjectForm {
  return {
    name: '', folder: '', serverId: '', domain: '', port: '', stack: '', serverLocation: '', description: '', thumbnail: '',
    icon: '', colorPalette: [], repoUrl: '', figmaUrl: '', initZom: true, initGit: true, sourceMode: 'direct_deploy',
  };
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function formFromProject(project: Project): ProjectForm {
  const port = parsePortNumber(project.port as string | number | undefined);
  const palette = Array.isArray(project.colorPalette) ? (project.colorPalette as PaletteColor[]).map((c) => ({ ...c })) : [];
  return {
    name: text(project.name),
    folder: text(project.projectFolder),
    serverId: text(project.serverId),
    domain: text(project.domain),
    port: Number.isNaN(port) || port === 0 ? '' : String(port),
    stack: text(project.stack),
    serverLocation: text(project.serverLocation),
    description: text(project.description),
    thumbnail: text(project.thumbnail),
    icon: text(project.icon),
    colorPalette: palette,
    repoUrl: text(project.repoUrl),
    figmaUrl: text(project.figmaUrl),
    initZom: false,
    initGit: false,
    sourceMode: project.sourceMode === 'git_source' ? 'git_source' : 'direct_deploy',
  };
}

/** The Git facts of a folder as the registry record keeps them (`answer` null: the read failed). */
export function gitFacts(answer: Record<string, unknown> | null, formRepoUrl: string): Record<string, unknown> {
  if (!answer) return { gitEnabled: false };
  if (answer.gitEnabled === true) {
    const facts: Record<string, unknown> = { gitEnabled: true, defaultBranch: answer.branch, lastCommit: answer.lastCommit, workingTreeClean: answer.workingTreeClean };
    const repo = formRepoUrl.trim() || (typeof answer.repoUrl === 'string' ? answer.repoUrl : '');
    if (repo) facts.repoUrl = repo;
    return facts;
  }
  return { gitEnabled: false };
}

/**
 * The project after the editor's details were saved over `base` (null while the name or folder is
 * blank): trimmed texts, a new slug when the name differs from the one of `shown` (the project the
 * editor opened on), and the keys of blank optional fields dropped.
 */
export function projectWithDetails(base: Project, form: ProjectForm, shown: Project = base): Project | null {
  const name = form.name.trim();
  const dir = form.folder.trim();
  if (!name || !dir) return null;
  const slug = name !== text(shown.name) ? slugFromName(name) : text(shown.slug);
  const next: Record<string, unknown> = {
    ...base, name, slug, projectFolder: dir, description: form.description.trim(), serverLocation: form.serverLocation.trim(),
    thumbnail: form.thumbnail, colorPalette: form.colorPalette, sourceMode: form.sourceMode,
  };
  const put = (k: string, v: unknown) => {
    if (v === '' || v === undefined) delete next[k];
    else next[k] = v;
  };
  put('serverId', form.serverId);
  put('domain', form.domain.trim());
  put('port', form.port.trim() ? parseInt(form.port, 10) : undefined);
  put('stack', form.stack.trim());
  put('icon', form.icon);
  put('repoUrl', form.repoUrl.trim());
  put('figmaUrl', form.figmaUrl.trim());
  return next as Project;
}

/** The palette entry "+ Add color" appends to a palette of `count` colours. */
export function nextPaletteColor(count: number): PaletteColor {
  return count % 2 === 0 ? { label: 'Primary', hex: '#6366f1' } : { label: 'Secondary', hex: '#8b5cf6' };
}

export const PALETTE_LIMIT = 6;

/** The port message for a clash with another project on the same server. */
export function portClashText(port: string | number, other: Project): string {
  return `Port ${parsePortNumber(port)} is already assigned to ${other.name ?? ''}. Choose “Next free” or another port.`;
}

/** Folder suggestions: the parent folders of the registered projects' folders, first appearance first. */
export function folderSuggestions(projects: Project[]): string[] {
  const out: string[] = [];
  for (const p of projects) {
    const folder = text(p.projectFolder);
    if (!folder) continue;
    const cut = folder.lastIndexOf('/');
    const parent = cut >= 0 ? folder.slice(0, cut) : '';
    // Only folders the backend takes: no "~" (it is not expanded there) and no blanks.
    if (parent && validateProjectFolder(parent).valid && !out.includes(parent)) out.push(parent);
  }
  return out;
}

/** Projects whose lower-cased name or slug contains the trimmed, lower-cased query. */
export function searchProjects(projects: Project[], query: string): Project[] {
  const q = (query ?? '').trim().toLowerCase();
  if (!q) return projects;
  return projects.filter((p) => text(p.name).toLowerCase().includes(q) || text(p.slug).toLowerCase().includes(q));
}

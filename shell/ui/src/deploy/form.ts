// The Deploy screen's settings form: its checks, what a save writes into the project record, the
// backend secrets, and the deploy request a confirmed deploy sends.
import { isSealedSecret, type DeployDefaults, type SecretRow } from '../projects/deployDefaults';
import { findProjectOnPort, portNumber, projectKey, validateDomain, validatePort } from '../projects/rules';
import type { Project } from '../state/projects';
import type { SavedConnection } from '../widgets/util';
import type { SourceMode, VersionBump } from './versions';

type Rec = Record<string, unknown>;
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export interface DeployForm extends DeployDefaults {
  selectedConnId: string;
  sourceMode: SourceMode;
}

export interface DeployScope {
  deployFrontend: boolean;
  rebuildFrontend: boolean;
  deployBackend: boolean;
  runMigrations: boolean;
}

export function scopeOf(form: DeployScope): DeployScope {
  return {
    deployFrontend: form.deployFrontend,
    rebuildFrontend: form.rebuildFrontend,
    deployBackend: form.deployBackend,
    runMigrations: form.runMigrations,
  };
}

/**
 * The form after one scope chip changed: migrations run only with the backend, so turning the
 * backend off turns migrations off, and turning migrations on turns the backend on.
 */
export function withScope<T extends DeployScope>(form: T, key: keyof DeployScope, value: boolean): T {
  const next: T = { ...form, [key]: value };
  if (key === 'deployBackend' && !value) next.runMigrations = false;
  if (key === 'runMigrations' && value) next.deployBackend = true;
  return next;
}

/** The project's deploy mode: its `sourceMode`, else Git source once its repository is ready, else direct. */
export function sourceModeOf(project: Project): SourceMode {
  if (project.sourceMode === 'git_source' || project.sourceMode === 'direct_deploy') return project.sourceMode;
  const config = isMap(project.deployConfig) ? project.deployConfig : {};
  return config.gitSourceReady === true ? 'git_source' : 'direct_deploy';
}

// ---- Checks --------------------------------------------------------------------------------------

/** The alias text as a list: split at line breaks and commas, trimmed, lower case, empty pieces dropped. */
export function parseAliases(value: string): string[] {
  return (value ?? '')
    .split(/[\n\r,]+/)
    .map((a) => a.trim().toLowerCase())
    .filter((a) => a !== '');
}

/** The message of the first alias that is not a domain or repeats the primary domain; '' when all pass. */
export function aliasMessage(aliasesText: string, domain: string): string {
  const primary = (domain ?? '').trim().toLowerCase();
  for (const alias of parseAliases(aliasesText)) {
    if (!validateDomain(alias).valid) return `Invalid alias "${alias}"`;
    if (alias === primary) return `Alias "${alias}" duplicates primary domain`;
  }
  return '';
}

const SERVER_PATH_CHARS = /^[A-Za-z0-9._\-/]+$/;

/** The rule the backend applies to application and web roots: its character set, absolute, no "." or ".." segment. */
export function serverRootMessage(value: string): string {
  if (!SERVER_PATH_CHARS.test(value ?? '')) return "Path must contain only letters, digits, '.', '_', '-', '/'";
  let rest = value.slice(1);
  if (rest.endsWith('/')) rest = rest.slice(0, -1);
  if (!value.startsWith('/') || value === '/' || rest.split('/').some((seg) => seg === '' || seg === '.' || seg === '..')) {
    return "Path must be an absolute server path without '.' or '..' segments";
  }
  return '';
}

/** The service name commands and units get: letters, digits, ".", "_", "-", not starting with "-". */
export function serviceNameMessage(name: string): string {
  if (!/^[A-Za-z0-9._-]+$/.test(name)) return "Service name must contain only letters, digits, '.', '_', '-'";
  if (name.startsWith('-')) return 'Service name must not start with "-"';
  return '';
}

/** The route prefix rule: empty, or a path starting with "/" of [A-Za-z0-9._~/-] (one trailing *), no ".." segment. */
export function routePrefixMessage(value: string): string {
  const prefix = (value ?? '').trim();
  if (!prefix) return '';
  if (!prefix.startsWith('/')) return 'Route prefix must start with "/"';
  if (!/^\/[A-Za-z0-9._~/-]*\*?$/.test(prefix)) return "Route prefix may hold only letters, digits, '.', '_', '~', '-', '/'";
  if (prefix.split('/').includes('..')) return 'Route prefix must not contain ".." segments';
  return '';
}

/** The form's service name trimmed, else "zom-" and the project's slug. */
export function serviceNameForProbe(form: { serviceName: string }, project: Project): string {
  const own = (form.serviceName ?? '').trim();
  return own || `zom-${projectKey(project)}`;
}

export interface FormMessages {
  folder: string;
  domain: string;
  port: string;
  aliases: string;
  remoteAppRoot: string;
  webRoot: string;
  serviceName: string;
  routePrefix: string;
}

/** Every field message of the form ('' for a field that passes). */
export function formMessages(form: DeployForm, project: Project, projects: Project[]): FormMessages {
  const domain = validateDomain(form.domain);
  const other = findProjectOnPort(projects, form.zomPort, form.selectedConnId || null, project.id);
  const port = validatePort(form.zomPort);
  return {
    // Which folders a deploy takes is the backend's rule: its refusal is shown at the field (DeployScreen).
    folder: form.projectFolder.trim() ? '' : 'Project folder is required',
    domain: domain.valid ? '' : domain.message,
    port: other ? `Port ${form.zomPort} is already assigned to ${other.name ?? ''} on this target.` : port.valid ? '' : port.message,
    aliases: aliasMessage(form.domainAliasesText, form.domain),
    remoteAppRoot: serverRootMessage(form.remoteAppRoot),
    webRoot: serverRootMessage(form.webRoot),
    serviceName: serviceNameMessage(serviceNameForProbe(form, project)),
    routePrefix: routePrefixMessage(form.routePrefix),
  };
}

const MESSAGE_ORDER: (keyof FormMessages)[] = ['domain', 'port', 'folder', 'aliases', 'remoteAppRoot', 'webRoot', 'serviceName', 'routePrefix'];

/** The first failing message in the order a refused save reports them; '' when the form passes. */
export function firstMessage(messages: FormMessages): string {
  for (const key of MESSAGE_ORDER) if (messages[key]) return messages[key];
  return '';
}

/** Whether the port may be checked on the server: a valid port inside the framework range. */
export function portProbeAllowed(port: number): boolean {
  return validatePort(port).valid && port >= 8000 && port <= 8999;
}

// ---- Secrets -------------------------------------------------------------------------------------

/** What "Save" sends to the deploy-secret route: typed values, and the keys whose stored value stays. */
export function secretPayload(rows: SecretRow[]): { env_vars: Record<string, string>; preserve_keys: string[] } {
  const envVars: Record<string, string> = {};
  const preserve: string[] = [];
  for (const row of rows) {
    const key = row.key.trim();
    if (!key) continue;
    if (row.value !== '') envVars[key] = row.value;
    else if (isSealedSecret(row.encryptedValue)) preserve.push(key);
  }
  return { env_vars: envVars, preserve_keys: preserve };
}

/** The secrets a deploy sends: every named row as typed, except rows holding only a stored value. */
export function deployEnvVars(rows: SecretRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const key = row.key.trim();
    if (!key) continue;
    if (row.value === '' && isSealedSecret(row.encryptedValue)) continue;
    out[key] = row.value;
  }
  return out;
}

/** A new, empty secret row: "env-<ms since 1970>-<random base-36>". */
export function newSecretRow(now = Date.now(), random = Math.random()): SecretRow {
  return { id: `env-${now}-${random.toString(36).slice(2, 10)}`, key: '', value: '' };
}

// ---- What a save writes --------------------------------------------------------------------------

export interface PairedServerFields {
  teamServerUrl?: string;
  teamServerToken?: string;
  lastKnownServerCommit?: string;
}

/**
 * The `deployConfig` every save of the screen writes: the stored one with the form's layout,
 * options, secrets and switches in place. Paired-server keys are trimmed; a blank one is sent empty
 * when the record held a value (so the registry does not bring it back) and left out otherwise.
 */
export function buildDeployConfigFromForm(project: Project, form: DeployForm, paired: PairedServerFields = {}): Rec {
  const stored = isMap(project.deployConfig) ? project.deployConfig : {};
  const envVars: Rec = {};
  for (const row of form.envVarRows) {
    const key = row.key.trim();
    if (!key) continue;
    envVars[key] = row.value !== '' ? row.value : isSealedSecret(row.encryptedValue) ? row.encryptedValue : '';
  }
  const out: Rec = {
    ...stored,
    namespace: form.namespace,
    remoteAppRoot: form.remoteAppRoot,
    webRoot: form.webRoot,
    serviceName: form.serviceName,
    routePrefix: form.routePrefix,
    deployFrontend: form.deployFrontend,
    deployBackend: form.deployBackend,
    rebuildFrontend: form.rebuildFrontend,
    runMigrations: form.runMigrations,
    autoRollback: form.autoRollback,
    requireCleanTree: form.requireCleanTree,
    deployPreview: form.deployPreview,
    envVars,
    autoLocalSync: form.autoLocalSync,
  };
  const keys: (keyof PairedServerFields)[] = ['teamServerUrl', 'teamServerToken', 'lastKnownServerCommit'];
  for (const key of keys) {
    const value = (paired[key] ?? text(stored[key])).trim();
    if (value) out[key] = value;
    else if (text(stored[key]) !== '') out[key] = '';
    else delete out[key];
  }
  return out;
}

/**
 * The project record a save stores: the stored record with the form's top-level values and
 * `deployConfig`. A blank domain, an empty alias list and no server are left out here; the save
 * helper sends the cleared ones empty.
 */
export function projectWithForm(project: Project, form: DeployForm, deployConfig: Rec): Project {
  const out: Project = { ...project, projectFolder: form.projectFolder.trim(), sourceMode: form.sourceMode, port: form.zomPort, deployConfig };
  const domain = form.domain.trim();
  if (domain) out.domain = domain;
  else delete out.domain;
  const aliases = parseAliases(form.domainAliasesText);
  if (aliases.length > 0) out.domainAliases = aliases;
  else delete out.domainAliases;
  if (form.selectedConnId) out.serverId = form.selectedConnId;
  else delete out.serverId;
  return out;
}

// ---- The deploy request --------------------------------------------------------------------------

/**
 * The server working copy of a Git source project: its `gitSourceServerFolder`, else
 * "/opt/projects/<slug>" when it has a slug, else the form folder when it lies under /opt/ or /srv/.
 */
export function gitSourceServerFolder(project: Project, formFolder: string): string | undefined {
  const config = isMap(project.deployConfig) ? project.deployConfig : {};
  const stored = text(config.gitSourceServerFolder).trim();
  if (stored) return stored;
  const slug = text(project.slug).trim();
  if (slug) return `/opt/projects/${slug}`;
  const folder = (formFolder ?? '').trim();
  if (folder.startsWith('/opt/') || folder.startsWith('/srv/')) return folder;
  return undefined;
}

export interface DeployRequestInputs {
  project: Project;
  form: DeployForm;
  connection: SavedConnection;
  scope: DeployScope;
  note: string;
  nextVersion?: string;
  versionBump: VersionBump;
  runAs: { id: string; label: string };
  branch: string;
  localInstance: boolean;
}

function sshPort(value: unknown): number {
  return portNumber(value) ?? 22;
}

/** The body of `POST /api/deploy/start` (and of a revert). Secrets of the connection never go with it. */
export function buildDeployRequest(i: DeployRequestInputs): Rec {
  const { project, form, connection, scope } = i;
  const gitMode = form.sourceMode === 'git_source';
  const request: Rec = {
    host: connection.host,
    port: sshPort(connection.port),
    username: connection.username,
    connection_id: connection.id ?? form.selectedConnId,
    project_folder: form.projectFolder.trim(),
    remote_app_root: form.remoteAppRoot,
    web_root: form.webRoot,
    route_prefix: form.routePrefix,
    namespace: form.namespace,
    service_name: serviceNameForProbe(form, project),
    domain: form.domain,
    domain_aliases: parseAliases(form.domainAliasesText),
    zom_port: form.zomPort,
    deploy_frontend: scope.deployFrontend,
    rebuild_frontend: scope.rebuildFrontend,
    deploy_backend: scope.deployBackend,
    run_migrations: scope.runMigrations,
    auto_rollback: form.autoRollback,
    deploy_preview: form.deployPreview,
    require_clean_tree: form.requireCleanTree,
    env_vars: deployEnvVars(form.envVarRows),
  };
  if (i.branch) request.deploy_branch = i.branch;
  if (Array.isArray(project.customRoutes)) request.custom_routes = project.customRoutes;
  request.app_project_id = project.id;
  request.initiated_by_role_id = i.runAs.id;
  request.initiated_by_role_label = i.runAs.label;
  request.initiated_by_source = 'ui';
  request.user_note = i.note.trim();
  if (i.nextVersion) request.app_version = i.nextVersion;
  request.version_bump = i.versionBump;
  request.source_mode = form.sourceMode;
  if (gitMode) {
    const folder = gitSourceServerFolder(project, form.projectFolder);
    if (folder) request.git_source_server_folder = folder;
  }
  request.git_version_precommitted = gitMode && i.localInstance && !!i.nextVersion;
  return request;
}

/**
 * The server the form deploys to: the current choice while it names a saved connection, else the
 * project's `serverId` when that names one, else the first saved connection ('' without any).
 */
export function chooseConnectionId(current: string, serverId: unknown, connections: SavedConnection[]): string {
  const has = (id: unknown) => typeof id === 'string' && id !== '' && connections.some((c) => c.id === id);
  if (has(current)) return current;
  if (has(serverId)) return serverId as string;
  return connections.length > 0 ? String(connections[0].id ?? '') : '';
}

/** Whether the project's stored port verification matches this server, service and port. */
export function portAlreadyVerified(project: Project, serverId: string, serviceName: string, port: number): boolean {
  const config = isMap(project.deployConfig) ? project.deployConfig : {};
  const v = config.portVerified;
  return isMap(v) && v.serverId === serverId && v.serviceName === serviceName && Number(v.port) === port;
}

/**
 * The deploy note "from last commit" offers: the first that is not blank of the last commit message
 * pushed from the Deploy screen, the commit message being typed there, and the commit message of the
 * newest completed deploy of the history; none when all are blank.
 */
export function lastCommitNote(lastPushed: string, pending: string, records: Array<{ status?: unknown; commit_message?: unknown }>): string | undefined {
  const newest = records.find((r) => r.status === 'completed');
  const fromHistory = typeof newest?.commit_message === 'string' ? newest.commit_message : '';
  return [lastPushed, pending, fromHistory].map((t) => (t ?? '').trim()).find((t) => t !== '') || undefined;
}

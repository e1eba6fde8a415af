// The Deploy screen's form values derived from a project record when the project opens.
import type { Project } from '../state/projects';
import { dashedName } from './rules';

type Rec = Record<string, unknown>;
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

export const SECRET_ENVELOPE_KEY = '__tessaryn_secret__';
export const SECRET_ENVELOPE_VERSION = 'tessaryn.secret.v1';

/** True for a sealed secret as the registry hands it back. */
export function isSealedSecret(value: unknown): value is Rec {
  return isMap(value) && value[SECRET_ENVELOPE_KEY] === SECRET_ENVELOPE_VERSION;
}

export interface SecretRow {
  id: string;
  key: string;
  /** The text typed in this page; empty for a stored secret. */
  value: string;
  /** The sealed value stored for the key; absent for rows added here. */
  encryptedValue?: Rec;
}

export interface DeployDefaults {
  projectFolder: string;
  remoteAppRoot: string;
  webRoot: string;
  serviceName: string;
  routePrefix: string;
  domain: string;
  domainAliasesText: string;
  namespace: string;
  zomPort: number;
  deployFrontend: boolean;
  deployBackend: boolean;
  rebuildFrontend: boolean;
  runMigrations: boolean;
  autoRollback: boolean;
  deployPreview: boolean;
  requireCleanTree: boolean;
  autoLocalSync: boolean;
  envVarRows: SecretRow[];
}

/** The browser-storage key of the folder last typed for a project: `tessaryn:<slug or id>:projectFolder`. */
export function projectFolderStorageKey(project: Project): string {
  const who = (typeof project.slug === 'string' && project.slug) || project.id;
  return `tessaryn:${who}:projectFolder`;
}

/** Whether a folder typed for a project goes to browser storage: not empty and not starting with "~". */
export function storesProjectFolder(folder: string): boolean {
  return folder !== '' && !folder.startsWith('~');
}

/**
 * The project's own folder whenever it has one (whatever its last component), else none: a deploy
 * reads a folder given as the backend takes it (an absolute path of letters, digits, '.', '_', '-',
 * '/'), so no "~" path is made up for the user to deploy from.
 */
function derivedFolder(project: Project): string {
  return typeof project.projectFolder === 'string' ? project.projectFolder.trim().replace(/\/+$/, '') : '';
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const flag = (config: Rec, key: string, fallback: boolean) => (typeof config[key] === 'boolean' ? (config[key] as boolean) : fallback);

/**
 * The form values of the Deploy screen for a project. `storedFolder` is the value under the project's
 * browser-storage key, when there is one.
 */
export function deployDefaultsForProject(project: Project, storedFolder?: string | null): DeployDefaults {
  const slug = (typeof project.slug === 'string' && project.slug) || dashedName(project.name);
  const config: Rec = isMap(project.deployConfig) ? project.deployConfig : {};
  const domain = text(project.domain);
  const firstLabel = domain.split(/[/:.]/)[0].toLowerCase();
  const routePrefix = text(config.routePrefix) || (firstLabel && firstLabel === slug.toLowerCase() ? '/' : `/${slug}`);
  const port = typeof project.port === 'number' ? project.port : parseInt(String(project.port ?? ''), 10);
  const aliases = Array.isArray(project.domainAliases) ? (project.domainAliases as unknown[]).filter((a) => typeof a === 'string') : [];
  const envVars = isMap(config.envVars) ? config.envVars : {};
  const envVarRows: SecretRow[] = Object.entries(envVars).map(([key, value], index) =>
    isSealedSecret(value) ? { id: `${key}-${index}`, key, value: '', encryptedValue: value } : { id: `${key}-${index}`, key, value: text(value) },
  );
  return {
    projectFolder: storedFolder || derivedFolder(project),
    remoteAppRoot: text(config.remoteAppRoot) || `/opt/${slug}`,
    webRoot: text(config.webRoot) || `/var/www/${slug}`,
    serviceName: text(config.serviceName).trim() ? text(config.serviceName) : `zom-${slug}`,
    routePrefix,
    domain,
    domainAliasesText: aliases.join(', '),
    namespace: text(config.namespace) || text(project.name),
    zomPort: Number.isFinite(port) && port > 0 ? port : 8020,
    deployFrontend: flag(config, 'deployFrontend', true),
    deployBackend: flag(config, 'deployBackend', false),
    rebuildFrontend: flag(config, 'rebuildFrontend', true),
    runMigrations: flag(config, 'runMigrations', false),
    autoRollback: flag(config, 'autoRollback', false),
    deployPreview: flag(config, 'deployPreview', false),
    requireCleanTree: flag(config, 'requireCleanTree', true),
    autoLocalSync: flag(config, 'autoLocalSync', false),
    envVarRows,
  };
}

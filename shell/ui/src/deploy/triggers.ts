// The Git triggers of the Advanced tab: which stored mappings belong to the project on screen, the
// mapping a new trigger stores (a copy of the deploy form), and the poll interval typed.
import type { JsonObject } from '../api/request';
import type { Project } from '../state/projects';
import type { DeployForm } from './form';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export interface TriggerMapping {
  id: string;
  repo: string;
  branch: string;
  interval?: number;
  lastSha: string;
  lastPollAt: string;
  lastError: string;
}

/** The listed mappings whose folder is the form's folder or whose project is this one. */
export function triggersOfProject(mappings: unknown, folder: string, projectId: string): TriggerMapping[] {
  if (!Array.isArray(mappings)) return [];
  return (mappings as Rec[])
    .filter((m) => m && typeof m === 'object' && ((folder !== '' && text(m.project_folder) === folder) || (projectId !== '' && text(m.project_id) === projectId)))
    .map((m) => ({
      id: String(m.id ?? ''),
      repo: text(m.repo),
      branch: text(m.branch) || 'main',
      interval: typeof m.poll_interval_seconds === 'number' ? m.poll_interval_seconds : undefined,
      lastSha: text(m.last_sha),
      lastPollAt: text(m.last_poll_at),
      lastError: text(m.last_error),
    }));
}

/** The mapping body both triggers store: the repository, the branch (else "main") and the deploy form. */
export function triggerMappingBody(project: Project, form: DeployForm, serviceName: string, repo: string, branch: string): JsonObject {
  return {
    repo: repo.trim(),
    branch: branch.trim() || 'main',
    connection_id: form.selectedConnId,
    project_folder: form.projectFolder.trim(),
    domain: form.domain.trim(),
    remote_app_root: form.remoteAppRoot,
    web_root: form.webRoot,
    service_name: serviceName,
    route_prefix: form.routePrefix,
    namespace: form.namespace,
    zom_port: form.zomPort,
    deploy_frontend: form.deployFrontend,
    rebuild_frontend: form.rebuildFrontend,
    deploy_backend: form.deployBackend,
    run_migrations: form.runMigrations,
    project_id: project.id,
  };
}

/** The typed poll interval in seconds; a text that is not a number gives 120. */
export function pollIntervalOf(typed: string): number {
  const n = parseInt(typed.trim(), 10);
  return Number.isFinite(n) ? n : 120;
}

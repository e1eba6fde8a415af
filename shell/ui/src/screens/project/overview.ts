// The overview tab's rules: matching the project's service on its server, the health summary, links.
import { gitFacts, projectKey } from '../../projects/rules';
import type { Project } from '../../state/projects';

export interface ServiceRecord {
  name?: string;
  namespace?: string;
  active?: string;
  health?: string;
  zom_port?: number | string;
  memory_mb?: number | string;
}

export type ServiceState = 'unknown' | 'loading' | 'healthy' | 'unhealthy' | 'not_found';

/** The project's service among those of the server: by name, namespace or port. */
export function matchService(services: ServiceRecord[], project: Project): ServiceRecord | undefined {
  const key = projectKey(project);
  const name = String(project.name ?? '').toLowerCase();
  const port = project.port !== undefined && project.port !== null && project.port !== '' ? String(project.port) : null;
  return services.find(
    (s) =>
      (key !== '' && typeof s.name === 'string' && s.name.includes(key)) ||
      (typeof s.namespace === 'string' && name !== '' && s.namespace.toLowerCase() === name) ||
      (port !== null && s.zom_port !== undefined && s.zom_port !== null && String(s.zom_port) === port),
  );
}

/** The state a service check ends in, and the sample it records. */
export function checkOutcome(answer: unknown, project: Project): { state: ServiceState; sample: string; service?: ServiceRecord } {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  if (a.status !== 'ok' || !Array.isArray(a.services)) return { state: 'not_found', sample: 'unknown' };
  const service = matchService(a.services as ServiceRecord[], project);
  if (!service) return { state: 'not_found', sample: 'unknown' };
  const state: ServiceState = service.active === 'active' ? (service.health === 'healthy' ? 'healthy' : 'unhealthy') : 'not_found';
  return { state, sample: state === 'not_found' ? 'unknown' : state, service };
}

export interface HealthSample {
  timestamp?: string;
  status?: string;
}

export interface HealthSummary {
  total: number;
  healthy: number;
  unhealthy: number;
  unknown: number;
  /** The share of healthy samples as a whole percentage. */
  uptime: number;
}

export function healthSummary(samples: HealthSample[]): HealthSummary {
  const healthy = samples.filter((s) => s.status === 'healthy').length;
  const unhealthy = samples.filter((s) => s.status === 'unhealthy').length;
  const total = samples.length;
  return { total, healthy, unhealthy, unknown: total - healthy - unhealthy, uptime: total ? Math.round((healthy / total) * 100) : 0 };
}

/** A repository address without its scheme and a trailing ".git". */
export function repoDisplay(url: string): string {
  return url.replace(/^https?:\/\//i, '').replace(/\.git$/i, '');
}

/**
 * The project after a read of its folder's Git facts (`answer` null: the read failed): branch, last
 * commit, clean tree and the repository (`knownRepo`, the one the project had, as it is, before the
 * one Git reports). A folder without Git drops those keys.
 */
export function projectWithGitFacts(project: Project, answer: Record<string, unknown> | null, knownRepo: string): Project {
  const facts = gitFacts(answer, '');
  if (facts.gitEnabled === true && knownRepo) facts.repoUrl = knownRepo;
  const next: Record<string, unknown> = { ...project, ...facts };
  if (facts.gitEnabled !== true) for (const k of ['defaultBranch', 'lastCommit', 'workingTreeClean']) delete next[k];
  return next as Project;
}

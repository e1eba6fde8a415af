// The project registry (/api/mcp): projects, their deploy environment values and the agents' MCP configuration.
import { apiUrl, seg } from './address';
import { route } from './openapi';
import { ApiError, getJson, postJson, type Answer, type JsonObject } from './request';

export interface ProjectsAnswer extends Answer {
  projects?: JsonObject[];
  /** The revision of the list answered: a write based on it sends it back as `baseRevision`. */
  revision?: string;
  /** The revision of each project by its id: whether one project changed since the list was read. */
  revisions?: Record<string, string>;
}

export const getProjects = () => getJson<ProjectsAnswer>(apiUrl('/api/mcp/projects'));

/**
 * Replaces the registry with `projects`. With `baseRevision` (the revision of the list they were made
 * from) the backend refuses a list that has changed since: an ApiError 409 whose body holds the current
 * `projects` and their `revision` (see staleListOf). Without it the list is merged over the stored one.
 */
export async function syncProjectsToMCP(projects: unknown[], baseRevision?: string): Promise<Answer> {
  const body = baseRevision === undefined ? { projects } : { projects, baseRevision };
  return postJson<Answer>(apiUrl('/api/mcp/projects'), body);
}

/** The current list a refused write based on a stale list carries; null for any other failure. */
export function staleListOf(error: unknown): { projects: JsonObject[]; revision: string; revisions: Record<string, string> } | null {
  if (!(error instanceof ApiError) || error.status !== 409) return null;
  const body = error.responseData as { projects?: unknown; revision?: unknown; revisions?: unknown } | undefined;
  if (!body || !Array.isArray(body.projects) || typeof body.revision !== 'string') return null;
  return { projects: body.projects as JsonObject[], revision: body.revision, revisions: revisionsOf(body.revisions) };
}

/** The per-project revisions of an answer ({} when it has none). */
export function revisionsOf(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (value && typeof value === 'object' && !Array.isArray(value))
    for (const [id, revision] of Object.entries(value)) if (typeof revision === 'string') out[id] = revision;
  return out;
}

export const saveProjectDeployEnv = (projectId: string, envVars: Record<string, string>, preserveKeys: string[] = []) =>
  postJson<Answer>(apiUrl(`/api/mcp/projects/${seg(projectId)}/deploy-env`), { env_vars: envVars, preserve_keys: preserveKeys });
export interface McpSetupAnswer extends Answer {
  status?: string;
  message?: string;
  path?: string;
  error?: string;
}

export interface McpClientConfig extends Answer {
  status?: string;
  entry?: JsonObject;
  config?: { mcpServers?: Record<string, JsonObject> };
  /** Null when this computer has no interpreter to run the connector. */
  claudeCodeCommand?: string | null;
}

export const setupMcpConfig = () => route('/api/mcp/setup-config').post<McpSetupAnswer>();
export const checkMcpConfig = () => route('/api/mcp/check-config').get<{ status?: string; isConfigured?: boolean }>();
export const getMcpClientConfig = () => route('/api/mcp/client-config').get<McpClientConfig>();

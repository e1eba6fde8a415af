// The project registry (/api/mcp): projects, their deploy environment values and the agents' MCP configuration.
import { apiUrl, seg } from './address';
import { route } from './openapi';
import { getJson, postJson, type Answer, type JsonObject } from './request';

export interface ProjectsAnswer extends Answer {
  projects?: JsonObject[];
}

export const getProjects = () => getJson<ProjectsAnswer>(apiUrl('/api/mcp/projects'));

export async function syncProjectsToMCP(projects: unknown[]): Promise<Answer> {
  try {
    const answer = await postJson<Answer>(apiUrl('/api/mcp/projects'), { projects });
    console.log('syncProjectsToMCP response:', answer);
    return answer;
  } catch (error) {
    console.error('syncProjectsToMCP FAILED:', error);
    throw error;
  }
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

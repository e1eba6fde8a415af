// The project registry, deploy environment values, agent configuration files, Firebase and infrastructure export.
import { apiUrl, query, seg } from '../address';
import { getJson, postJson, type Answer, type JsonObject } from '../request';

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
export const setupMcpConfig = () => postJson<Answer>(apiUrl('/api/mcp/setup-config'), {});
export const checkMcpConfig = () => getJson<Answer>(apiUrl('/api/mcp/check-config'));
export const getMcpClientConfig = () => getJson<Answer>(apiUrl('/api/mcp/client-config'));

export const checkFirebase = (folder: string) => getJson<Answer>(apiUrl(`/api/firebase/check${query({ folder: folder.trim() })}`), 10000);
export const startFirebaseDeploy = (request: JsonObject) => postJson<Answer>(apiUrl('/api/firebase/deploy'), request);
export const getFirebaseProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/firebase/progress/${seg(jobId)}`), 10000);

export const exportInfrastructure = (request: JsonObject) => postJson<Answer>(apiUrl('/api/iac/export'), request);

// Deploy runs, server checks, versions, health records, framework core sync and local launchers.
import { apiUrl, query, seg } from '../address';
import { errorText, getJson, postJson, type Answer, type JsonObject } from '../request';

export const testSsh = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/test-ssh'), request);
export const checkZomPort = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/check-zom-port'), request, 45000);
export const startDeploy = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/start'), request, 120000);
export const getDeployProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/deploy/progress/${seg(jobId)}`), 30000);
/** Asks a running deploy or rollback job to stop: its remote command is ended and it ends "cancelled". */
export const cancelDeploy = (jobId: string) => postJson<Answer>(apiUrl(`/api/deploy/cancel/${seg(jobId)}`), {}, 15000);

export interface ActiveDeployAnswer extends Answer {
  active?: boolean;
  job_id?: string;
  status?: string;
  progress?: number;
  current?: string;
  namespace?: string;
}

export const getActiveDeploy = () => getJson<ActiveDeployAnswer>(apiUrl('/api/deploy/active'), 10000);
export const getServerInfo = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/server-info'), request, 45000);
export const getServiceStatus = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/service-status'), request, 45000);
export const runDiagnostics = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/diagnostics'), request, 120000);

export function chooseFolder(initialPath?: string) {
  const body: Record<string, string> = {};
  if (initialPath) body.initial_path = initialPath;
  return postJson<Answer>(apiUrl('/api/deploy/choose-folder'), body, 150000);
}

export const getRemoteVersion = (connId: string, remoteAppRoot: string) =>
  getJson<Answer>(apiUrl(`/api/deploy/remote-version${query({ conn_id: connId, remote_app_root: remoteAppRoot })}`), 12000);
export const getLocalVersion = (projectFolder: string) =>
  getJson<Answer>(apiUrl(`/api/deploy/local-version${query({ project_folder: projectFolder })}`), 5000);
export const setRemoteVersion = (connId: string, remoteAppRoot: string, version: string, changelog: string) =>
  postJson<Answer>(apiUrl('/api/deploy/remote-version'), { conn_id: connId, remote_app_root: remoteAppRoot, version, changelog });

/** Records one health sample; the answer is ignored. */
export async function recordHealth(key: string, status: string): Promise<void> {
  await postJson(apiUrl('/api/deploy/health-record'), { key, status });
}
export const getHealthHistory = (key: string, limit?: number, hours = 168) =>
  getJson<Answer>(apiUrl(`/api/deploy/health-history${query({ key, limit, hours })}`));

// Framework core sync and scaffold.
const versionIn = (answer: Answer, keys: string[]): string | undefined => {
  for (const key of keys) if (typeof answer[key] === 'string' && answer[key]) return answer[key] as string;
  return undefined;
};
const projectVersionCall = (projectFolder: string) => postJson<Answer>(apiUrl('/api/deploy/zom-sync/project-version'), { project_folder: projectFolder }, 15000);
const goldenVersionCall = () => getJson(apiUrl('/api/deploy/zom-sync/golden-version'), 15000);
async function versionOf(promise: Promise<Answer>, keys = ['version']): Promise<string | undefined> {
  try {
    return versionIn(await promise, keys);
  } catch {
    return undefined;
  }
}
/** A project's core version: the answer's `version`, else its `golden_core_version`. */
export const getZomProjectVersion = (projectFolder: string) => versionOf(projectVersionCall(projectFolder), ['version', 'golden_core_version']);
/**
 * The core card's two versions, each none when its call failed; `failure` (the first error's text)
 * when neither call answered at all.
 */
export async function checkZomVersions(projectFolder: string): Promise<{ project?: string; golden?: string; failure?: string }> {
  const [own, golden] = await Promise.allSettled([projectVersionCall(projectFolder), goldenVersionCall()]);
  if (own.status === 'rejected' && golden.status === 'rejected') {
    const reason: unknown = own.reason;
    return { failure: errorText(reason, 'Version check failed') };
  }
  return {
    project: own.status === 'fulfilled' ? versionIn(own.value, ['version', 'golden_core_version']) : undefined,
    golden: golden.status === 'fulfilled' ? versionIn(golden.value, ['version']) : undefined,
  };
}
export const getZomGoldenVersion = () => versionOf(goldenVersionCall());
export const previewZomSync = (projectFolder: string) => postJson<Answer>(apiUrl('/api/deploy/zom-sync-preview'), { project_folder: projectFolder });
export const executeZomSync = (projectFolder: string) =>
  postJson<Answer>(apiUrl('/api/deploy/zom-sync-execute'), { project_folder: projectFolder }, 120000);
export const checkZomCompat = (projectFolder: string) =>
  postJson<Answer>(apiUrl('/api/deploy/zom-sync/compat-check'), { project_folder: projectFolder }, 30000);
export const scaffoldZom = (request: JsonObject, timeoutMs = 120000) => postJson<Answer>(apiUrl('/api/deploy/scaffold-zom'), request, timeoutMs);

// Local launchers.
export const generateLocalLauncher = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/local-launcher/generate'), request);
export const startLocalLauncher = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/local-launcher/start'), request);
export const installLocalLauncher = (request: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/local-launcher/install'), request);

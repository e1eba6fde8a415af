// Source sharing (/api/deploy/source): snapshots and Git sources of a project, on the own backend and on a paired server.
import { apiUrl, query } from '../address';
import { pairedBase, TEAM_UPLOAD_MS } from '../team';
import { getJson, postJson, rawFetch, readJsonBody, type Answer } from '../request';

export const bootstrapGitSource = (request: Record<string, unknown>) => postJson<Answer>(apiUrl('/api/deploy/source/bootstrap-git'), request, 90000);
export const syncGitSource = (request: Record<string, unknown>) => postJson<Answer>(apiUrl('/api/deploy/source/sync-git'), request, 90000);
export const getPushStatus = (params: Record<string, string | undefined> = {}) =>
  getJson<Answer>(apiUrl(`/api/deploy/source/push-status${query(params)}`), 10000);

export interface PullFromServerRequest {
  local_project_folder: string;
  server_base_url: string;
  team_token: string;
  server_project_folder: string;
  branch?: string;
}

export async function pullFromServer(request: PullFromServerRequest): Promise<unknown> {
  const form = new FormData();
  form.append('local_project_folder', request.local_project_folder);
  form.append('server_base_url', request.server_base_url);
  form.append('team_token', request.team_token);
  form.append('server_project_folder', request.server_project_folder);
  form.append('branch', request.branch || 'main');
  form.append('backup', 'true');
  const response = await rawFetch(apiUrl('/api/deploy/source/pull-from-server'), { method: 'POST', body: form });
  return readJsonBody(response);
}

export interface PushToServerRequest {
  serverBase: string;
  token: string;
  project_folder: string;
  branch?: string;
  commit_message?: string;
  pusher_name?: string;
  archive: Blob;
}

/** Uploads a snapshot to a paired server with its pairing token; cookies are never sent. */
export async function receiveAndCommitOnServer(request: PushToServerRequest): Promise<unknown> {
  const form = new FormData();
  form.append('project_folder', request.project_folder);
  form.append('branch', request.branch || 'main');
  form.append('commit_message', request.commit_message || '');
  if (request.pusher_name) form.append('pusher_name', request.pusher_name);
  form.append('archive', request.archive, 'snapshot.tgz');
  const response = await rawFetch(`${pairedBase(request.serverBase)}/api/deploy/source/receive-and-commit`, {
    method: 'POST',
    body: form,
    bearer: false,
    credentials: 'omit',
    headers: { Authorization: `Bearer ${request.token}` },
    timeoutMs: TEAM_UPLOAD_MS,
  });
  return readJsonBody(response);
}

/** Commits an uploaded snapshot in the own backend; resolves to the answer text. */
export async function receiveAndCommitLocal(archive: Blob, projectFolder: string, branch: string): Promise<string> {
  const form = new FormData();
  form.append('archive', archive, 'snapshot.zip');
  form.append('project_folder', projectFolder);
  form.append('branch', branch);
  const response = await rawFetch(apiUrl('/api/deploy/source/receive-and-commit'), { method: 'POST', body: form, timeoutMs: 120000 });
  const text = await response.text();
  if (!response.ok) throw new Error(text || `Snapshot commit failed: ${response.status}`);
  return text;
}

export async function downloadSnapshot(projectFolder: string, branch: string): Promise<Blob> {
  const response = await rawFetch(apiUrl(`/api/deploy/source/download-snapshot${query({ project_folder: projectFolder, branch })}`), {
    timeoutMs: 120000,
  });
  if (!response.ok) throw new Error(`Could not build snapshot: ${response.status} ${response.statusText}`);
  return response.blob();
}

export async function markDeployed(projectFolder: string): Promise<void> {
  const form = new FormData();
  form.append('project_folder', projectFolder);
  try {
    await rawFetch(apiUrl('/api/deploy/source/mark-deployed'), { method: 'POST', body: form });
  } catch {
    /* the result is ignored */
  }
}

// Script plugins.
import { apiUrl, seg } from './address';
import { getJson, postJson, rawFetch, readJsonBody, type Answer } from './request';

export const listPlugins = () => getJson<Answer>(apiUrl('/api/plugins/list'));
export const getPlugin = (pluginId: string) => getJson<Answer>(apiUrl(`/api/plugins/${seg(pluginId)}`));
export const runPlugin = (pluginId: string, inputs: Record<string, unknown>, projectContext?: unknown, sessionDir?: string | null) =>
  postJson<Answer>(
    apiUrl('/api/plugins/run'),
    { plugin_id: pluginId, inputs, project_context: projectContext ?? null, session_dir: sessionDir ?? null },
    180000,
  );

export async function installPlugin(file: Blob, name?: string): Promise<unknown> {
  const form = new FormData();
  if (name) form.append('file', file, name);
  else form.append('file', file);
  return readJsonBody(await rawFetch(apiUrl('/api/plugins/install'), { method: 'POST', body: form, timeoutMs: 60000 }));
}

export async function deletePlugin(pluginId: string): Promise<unknown> {
  return readJsonBody(await rawFetch(apiUrl(`/api/plugins/${seg(pluginId)}`), { method: 'DELETE', timeoutMs: 15000 }));
}

export async function uploadPluginFiles(files: File[]): Promise<unknown> {
  const form = new FormData();
  for (const file of files) form.append('files', file, file.name);
  return readJsonBody(await rawFetch(apiUrl('/api/plugins/upload-files'), { method: 'POST', body: form, timeoutMs: 120000 }));
}

export const pluginIconUrl = (pluginId: string) => apiUrl(`/api/plugins/${seg(pluginId)}/icon`);
export const pluginExportUrl = (pluginId: string) => apiUrl(`/api/plugins/${seg(pluginId)}/export`);

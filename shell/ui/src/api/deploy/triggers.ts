// Deploy triggers (webhooks, GitHub polling) and notification channels.
import { apiUrl, query, seg } from '../address';
import { deleteJson, getJson, postJson, putJson, rawFetch, readJsonBody, type Answer, type JsonObject } from '../request';

export const getWebhookMappings = () => getJson<Answer>(apiUrl('/api/deploy/webhook-mappings'));
export const saveWebhookMapping = (mapping: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/webhook-mappings'), mapping);

async function rawDelete(path: string, keys: string[]): Promise<unknown> {
  const response = await rawFetch(apiUrl(path), { method: 'DELETE', json: true, timeoutMs: 10000 });
  const body = (await readJsonBody(response)) as Record<string, unknown> | null;
  if (!response.ok) {
    for (const key of keys) if (body && typeof body[key] === 'string' && body[key]) throw new Error(body[key] as string);
    throw new Error('Failed to delete');
  }
  return body;
}

export const deleteWebhookMapping = (mappingId: string) => rawDelete(`/api/deploy/webhook-mappings/${seg(mappingId)}`, ['error']);

export const getGithubPollMappings = () => getJson<Answer>(apiUrl('/api/deploy/github-poll-mappings'));
export const saveGithubPollMapping = (mapping: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/github-poll-mappings'), mapping, 60000);
export const deleteGithubPollMapping = (mappingId: string) =>
  rawDelete(`/api/deploy/github-poll-mappings/${seg(mappingId)}`, ['detail', 'error']);

export const getNotificationChannels = (projectId?: string) =>
  getJson<Answer>(apiUrl(`/api/deploy/notifications/channels${query({ project_id: projectId || undefined })}`));
export const createNotificationChannel = (channel: JsonObject) => postJson<Answer>(apiUrl('/api/deploy/notifications/channels'), channel);
export const updateNotificationChannel = (channelId: string, channel: JsonObject) =>
  putJson<Answer>(apiUrl(`/api/deploy/notifications/channels/${seg(channelId)}`), channel);
export const deleteNotificationChannel = (channelId: string) => deleteJson<Answer>(apiUrl(`/api/deploy/notifications/channels/${seg(channelId)}`));
export const testNotificationChannel = (channelId: string) =>
  postJson<Answer>(apiUrl(`/api/deploy/notifications/channels/${seg(channelId)}/test`));

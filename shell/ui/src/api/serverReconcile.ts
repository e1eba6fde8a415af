// Server reconcile runs (/api/server-reconcile): start, progress, the last run and the history.
import { apiUrl, query, seg } from './address';
import { getJson, postJson, type Answer, type JsonObject } from './request';

export const runReconcile = (request: JsonObject) => postJson<Answer>(apiUrl('/api/server-reconcile/run'), request, 60000);
export const getReconcileProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/server-reconcile/progress/${seg(jobId)}`), 120000);
export const getLastReconcile = (serverId?: string) =>
  getJson<Answer>(apiUrl(`/api/server-reconcile/last${query({ server_id: serverId?.trim() || undefined })}`), 10000);
export const getReconcileHistory = (limit = 15) => getJson<Answer>(apiUrl(`/api/server-reconcile/history${query({ limit })}`), 10000);

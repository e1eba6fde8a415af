// VEK node status and restart, and the my-data transfer.
import { apiUrl } from '../address';
import { getJson, postJson, type Answer, type JsonObject } from '../request';

export type VekState = 'connected' | 'starting' | 'conflict' | 'offline';

export interface VekStatus extends Answer {
  state?: VekState | string;
  baseUrl?: string;
  pid?: number | null;
  detail?: string;
  versionWarning?: string | null;
  action?: string;
}

export const getVekStatus = () => getJson<VekStatus>(apiUrl('/api/vek/status'), 5000);
export const restartVek = () => postJson<VekStatus>(apiUrl('/api/vek/restart'), undefined, 30000);

export const exportMyData = () => getJson<Answer>(apiUrl('/api/vek-data/export'), 30000);
export const importMyData = (bundle: JsonObject) => postJson<Answer>(apiUrl('/api/vek-data/import'), bundle, 60000);

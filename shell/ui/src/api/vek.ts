// The VEK node (/api/vek): status and restart.
import { apiUrl } from './address';
import { getJson, postJson, type Answer } from './request';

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

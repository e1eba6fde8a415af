// Instance mode (/api/app): local or self-host, and whether the user interface must ask for sign-in.
import { route, type RequestBody } from './openapi';
import type { Answer } from './request';

export type InstanceMode = 'local' | 'self-host';

export interface AppModeAnswer extends Answer {
  mode?: string;
  has_users?: boolean;
  auth_required?: boolean;
  can_revert_to_local?: boolean;
}

const appMode = route('/api/app/mode');

export const getAppMode = () => appMode.get<AppModeAnswer>({ timeoutMs: 5000 });
export const setAppMode = (mode: RequestBody<'/api/app/mode', 'put'>['mode']) => appMode.put({ body: { mode }, timeoutMs: 5000 });

// Remote installs of the self-hosted server edition (/api/remote-install): progress, history, rollback.
import { apiUrl, seg } from './address';
import { getJson, postJson, type Answer, type JsonObject } from './request';

export const probeTargetHealth = (baseUrl: string) =>
  postJson<Answer>(apiUrl('/api/remote-install/probe-target-health'), { base_url: baseUrl.trim() }, 20000);
export const getRemoteInstallProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/remote-install/progress/${seg(jobId)}`), 60000);
export const getActiveRemoteInstall = () => getJson<Answer>(apiUrl('/api/remote-install/active'), 10000);
export const getLastFinishedRemoteInstall = () => getJson<Answer>(apiUrl('/api/remote-install/last-finished'), 10000);
export const getRemoteInstallHistory = () => getJson<Answer>(apiUrl('/api/remote-install/history'), 10000);
export const getRemoteInstallEntry = (entryId: string) => getJson<Answer>(apiUrl(`/api/remote-install/history/${seg(entryId)}`), 15000);
export const rollbackRemoteInstall = (request: JsonObject) => postJson<Answer>(apiUrl('/api/remote-install/rollback'), request);

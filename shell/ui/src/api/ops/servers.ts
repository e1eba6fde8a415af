// Remote installs (progress, history, rollback), server reconcile, agent tools and agent roles.
import { apiUrl, query, seg } from '../address';
import { deleteJson, getJson, postJson, putJson, type Answer, type JsonObject } from '../request';

export const probeTargetHealth = (baseUrl: string) =>
  postJson<Answer>(apiUrl('/api/remote-install/probe-target-health'), { base_url: baseUrl.trim() }, 20000);
export const getRemoteInstallProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/remote-install/progress/${seg(jobId)}`), 60000);
export const getActiveRemoteInstall = () => getJson<Answer>(apiUrl('/api/remote-install/active'), 10000);
export const getLastFinishedRemoteInstall = () => getJson<Answer>(apiUrl('/api/remote-install/last-finished'), 10000);
export const getRemoteInstallHistory = () => getJson<Answer>(apiUrl('/api/remote-install/history'), 10000);
export const getRemoteInstallEntry = (entryId: string) => getJson<Answer>(apiUrl(`/api/remote-install/history/${seg(entryId)}`), 15000);
export const rollbackRemoteInstall = (request: JsonObject) => postJson<Answer>(apiUrl('/api/remote-install/rollback'), request);

export const runReconcile = (request: JsonObject) => postJson<Answer>(apiUrl('/api/server-reconcile/run'), request, 60000);
export const getReconcileProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/server-reconcile/progress/${seg(jobId)}`), 120000);
export const getLastReconcile = (serverId?: string) =>
  getJson<Answer>(apiUrl(`/api/server-reconcile/last${query({ server_id: serverId?.trim() || undefined })}`), 10000);
export const getReconcileHistory = (limit = 15) => getJson<Answer>(apiUrl(`/api/server-reconcile/history${query({ limit })}`), 10000);

export const listAgentTools = () => getJson<Answer>(apiUrl('/api/agent-tools/'));
export const evaluateAgentTools = (context: JsonObject) => postJson<Answer>(apiUrl('/api/agent-tools/evaluate'), { context }, 20000);
export const getRolesForTool = (toolId: string) => getJson<Answer>(apiUrl(`/api/agent-tools/roles-for-tool${query({ tool_id: toolId })}`));

export const listAgentRoles = () => getJson<Answer>(apiUrl('/api/agent-roles'));
export const createAgentRole = (role: JsonObject) => postJson<Answer>(apiUrl('/api/agent-roles'), role, 20000);
export const updateAgentRole = (roleId: string, role: JsonObject) => putJson<Answer>(apiUrl(`/api/agent-roles/${seg(roleId)}`), role, 20000);
export const deleteAgentRole = (roleId: string) => deleteJson<Answer>(apiUrl(`/api/agent-roles/${seg(roleId)}`));
export const cloneAgentRole = (roleId: string, newRoleId: string) =>
  postJson<Answer>(apiUrl(`/api/agent-roles/${seg(roleId)}/clone`), { new_role_id: newRoleId }, 20000);
export const getGlobalBriefing = () => getJson<Answer>(apiUrl('/api/agent-roles/global-briefing'), 10000);
export const saveGlobalBriefing = (content: string) => postJson<Answer>(apiUrl('/api/agent-roles/global-briefing'), { content }, 10000);

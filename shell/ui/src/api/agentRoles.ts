// Agent roles (/api/agent-roles): which tools an agent may use, and the global briefing.
import { apiUrl, seg } from './address';
import { deleteJson, getJson, postJson, putJson, type Answer, type JsonObject } from './request';

export const listAgentRoles = () => getJson<Answer>(apiUrl('/api/agent-roles'));
export const createAgentRole = (role: JsonObject) => postJson<Answer>(apiUrl('/api/agent-roles'), role, 20000);
export const updateAgentRole = (roleId: string, role: JsonObject) => putJson<Answer>(apiUrl(`/api/agent-roles/${seg(roleId)}`), role, 20000);
export const deleteAgentRole = (roleId: string) => deleteJson<Answer>(apiUrl(`/api/agent-roles/${seg(roleId)}`));
export const cloneAgentRole = (roleId: string, newRoleId: string) =>
  postJson<Answer>(apiUrl(`/api/agent-roles/${seg(roleId)}/clone`), { new_role_id: newRoleId }, 20000);
export const getGlobalBriefing = () => getJson<Answer>(apiUrl('/api/agent-roles/global-briefing'), 10000);
export const saveGlobalBriefing = (content: string) => postJson<Answer>(apiUrl('/api/agent-roles/global-briefing'), { content }, 10000);

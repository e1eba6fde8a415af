// User administration and project environment drift.
import { apiUrl, seg } from './address';
import { deleteJson, getJson, patchJson, postJson, type Answer, type JsonObject } from './request';

export async function listUsers(): Promise<JsonObject[]> {
  const answer = await getJson(apiUrl('/admin/users'), 20000);
  return Array.isArray(answer.data) ? (answer.data as JsonObject[]) : [];
}
export const createUser = (user: JsonObject) => postJson<Answer>(apiUrl('/admin/users'), user, 20000);
export const updateUser = (username: string, changes: JsonObject) =>
  patchJson<Answer>(apiUrl(`/admin/users/${seg(username)}`), changes, 20000);
export const deleteUser = (username: string) => deleteJson<Answer>(apiUrl(`/admin/users/${seg(username)}`), 20000);

export const getProjectEnvDrift = (slug: string) => getJson<Answer>(apiUrl(`/admin/projects/${seg(slug)}/env-drift`), 30000);

// Project release notes (/api/projects).
import { apiUrl, seg } from './address';
import { deleteJson, getJson, postJson, putJson, type Answer, type JsonObject } from './request';

export const listReleaseNotes = (projectId: string) => getJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes`));
export const createReleaseNote = (projectId: string, version: string, title: string, notes: string) =>
  postJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes`), { version, title, notes });
export const updateReleaseNote = (projectId: string, entryId: string, entry: JsonObject) =>
  putJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes/${seg(entryId)}`), entry);
export const deleteReleaseNote = (projectId: string, entryId: string) =>
  deleteJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes/${seg(entryId)}`));
export const setReleaseNotesPublic = (projectId: string, isPublic: boolean) =>
  putJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes-public`), { public: isPublic });

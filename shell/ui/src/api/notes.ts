// Notes (/api/notes): folders, notes and their attachments.
import { apiUrl, query, seg } from './address';
import { fetchJsonBody, getJson, postJson, rawFetch, readJsonBody, type Answer, type JsonObject } from './request';

export const getNoteFolders = () => getJson<Answer>(apiUrl('/api/notes/folders'));
export const createNoteFolder = (name: string) => postJson<Answer>(apiUrl('/api/notes/folders'), { name });
export const renameNoteFolder = (oldName: string, newName: string) =>
  postJson<Answer>(apiUrl('/api/notes/folders/rename'), { old_name: oldName, new_name: newName });
export const deleteNoteFolder = (name: string) => fetchJsonBody(apiUrl(`/api/notes/folders/${seg(name)}`), { method: 'DELETE', timeoutMs: 15000 });
export const listNotes = (folder?: string) => getJson<Answer>(apiUrl(`/api/notes/list${query({ folder: folder || undefined })}`));
export const getNote = (folder: string, noteId: string) => getJson<Answer>(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}`));
export const createNote = (folder: string, title: string) => postJson<Answer>(apiUrl('/api/notes/create'), { folder, title, content: '' });
export const updateNote = (folder: string, noteId: string, changes: JsonObject) =>
  fetchJsonBody(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}`), { method: 'PUT', body: JSON.stringify(changes), json: true, timeoutMs: 15000 });

export async function deleteNote(folder: string, noteId: string): Promise<unknown> {
  const response = await rawFetch(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}`), { method: 'DELETE', timeoutMs: 15000 });
  const body = (await readJsonBody(response)) as Record<string, unknown> | null;
  if (!response.ok) {
    const text = (body && (body.message || body.detail)) as string | undefined;
    throw new Error(text || `Failed to delete note (${response.status})`);
  }
  return body;
}

export const moveNote = (folder: string, noteId: string, targetFolder: string) =>
  postJson<Answer>(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}/move`), { target_folder: targetFolder });

export async function uploadNoteAttachments(folder: string, noteId: string, files: File[]): Promise<unknown> {
  const form = new FormData();
  for (const file of files) form.append('files', file, file.name);
  return fetchJsonBody(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}/attachments`), { method: 'POST', body: form, timeoutMs: 120000 });
}
export const deleteNoteAttachment = (folder: string, noteId: string, name: string) =>
  fetchJsonBody(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}/attachments/${seg(name)}`), { method: 'DELETE', timeoutMs: 15000 });
export const noteAttachmentUrl = (folder: string, name: string) => apiUrl(`/api/notes/${seg(folder)}/attachments/${seg(name)}`);

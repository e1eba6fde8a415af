// Notes, knowledge entries, chunks and terminal commands (kept by the VEK node and its local fallbacks).
import { apiUrl, query, seg } from '../address';
import { deleteJson, getJson, postJson, putJson, rawFetch, readJsonBody, type Answer, type JsonObject } from '../request';

async function rawJsonCall(path: string, method: string, timeoutMs: number, body?: BodyInit, json = false): Promise<unknown> {
  return readJsonBody(await rawFetch(apiUrl(path), { method, body, json, timeoutMs }));
}

// Notes.
export const getNoteFolders = () => getJson<Answer>(apiUrl('/api/notes/folders'));
export const createNoteFolder = (name: string) => postJson<Answer>(apiUrl('/api/notes/folders'), { name });
export const renameNoteFolder = (oldName: string, newName: string) =>
  postJson<Answer>(apiUrl('/api/notes/folders/rename'), { old_name: oldName, new_name: newName });
export const deleteNoteFolder = (name: string) => rawJsonCall(`/api/notes/folders/${seg(name)}`, 'DELETE', 15000);
export const listNotes = (folder?: string) => getJson<Answer>(apiUrl(`/api/notes/list${query({ folder: folder || undefined })}`));
export const getNote = (folder: string, noteId: string) => getJson<Answer>(apiUrl(`/api/notes/${seg(folder)}/${seg(noteId)}`));
export const createNote = (folder: string, title: string) => postJson<Answer>(apiUrl('/api/notes/create'), { folder, title, content: '' });
export const updateNote = (folder: string, noteId: string, changes: JsonObject) =>
  rawJsonCall(`/api/notes/${seg(folder)}/${seg(noteId)}`, 'PUT', 15000, JSON.stringify(changes), true);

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
  return rawJsonCall(`/api/notes/${seg(folder)}/${seg(noteId)}/attachments`, 'POST', 120000, form);
}
export const deleteNoteAttachment = (folder: string, noteId: string, name: string) =>
  rawJsonCall(`/api/notes/${seg(folder)}/${seg(noteId)}/attachments/${seg(name)}`, 'DELETE', 15000);
export const noteAttachmentUrl = (folder: string, name: string) => apiUrl(`/api/notes/${seg(folder)}/attachments/${seg(name)}`);

// Knowledge.
export const listKnowledge = () => getJson<Answer>(apiUrl('/api/knowledge'));
export const searchKnowledge = (q: string) => getJson<Answer>(apiUrl(`/api/knowledge/search${query({ q })}`));
export const getKnowledgeEntry = (entryId: string) => getJson<Answer>(apiUrl(`/api/knowledge/${seg(entryId)}`));

export interface NewKnowledgeEntry {
  title?: string;
  category?: string;
  tags?: string[];
  content?: string;
  status?: string;
}

export function createKnowledgeEntry(entry: NewKnowledgeEntry = {}) {
  const body: Record<string, unknown> = {
    title: entry.title ?? 'Untitled',
    category: entry.category ?? 'Troubleshooting',
    tags: entry.tags ?? [],
    content: entry.content ?? '',
  };
  if (entry.status !== undefined) body.status = entry.status;
  return postJson<Answer>(apiUrl('/api/knowledge'), body);
}
export const updateKnowledgeEntry = (entryId: string, changes: JsonObject) => putJson<Answer>(apiUrl(`/api/knowledge/${seg(entryId)}`), changes);
export const deleteKnowledgeEntry = (entryId: string) => rawJsonCall(`/api/knowledge/${seg(entryId)}`, 'DELETE', 15000);
export const promoteNoteToKnowledge = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/promote'), request);
export const captureFromReconcile = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/capture-from-reconcile'), request);
export const markKnowledgeUsed = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/mark-used'), request);
export const exportKnowledgeToProject = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/export-to-project'), request);
export const getKnowledgeDataLocation = () => getJson<Answer>(apiUrl('/api/knowledge/data-location'));
export const revealKnowledge = (source = 'user') => postJson<Answer>(apiUrl('/api/knowledge/reveal'), { source });

// Chunks.
export const listChunks = () => getJson<Answer>(apiUrl('/api/chunks'));
export const getChunk = (chunkId: string) => getJson<Answer>(apiUrl(`/api/chunks/${seg(chunkId)}`));

export interface NewChunk {
  title?: string;
  extends?: string | null;
}

export const createChunk = (chunk: NewChunk = {}) =>
  postJson<Answer>(apiUrl('/api/chunks'), { title: chunk.title ?? 'Untitled Chunk', tags: [], content: '', extends: chunk.extends ?? null });
export const updateChunk = (chunkId: string, changes: JsonObject) => putJson<Answer>(apiUrl(`/api/chunks/${seg(chunkId)}`), changes);
export const forkChunk = (chunkId: string) => postJson<Answer>(apiUrl(`/api/chunks/${seg(chunkId)}/fork`), {});

export async function uploadChunkAttachment(chunkId: string, file: File): Promise<unknown> {
  const form = new FormData();
  form.append('file', file, file.name);
  return rawJsonCall(`/api/chunks/${seg(chunkId)}/attachments`, 'POST', 60000, form);
}
export const deleteChunkAttachment = (chunkId: string, attId: string) =>
  rawJsonCall(`/api/chunks/${seg(chunkId)}/attachments/${seg(attId)}`, 'DELETE', 15000);
export const chunkAttachmentUrl = (chunkId: string, attId: string) => apiUrl(`/api/chunks/${seg(chunkId)}/attachments/${seg(attId)}`);
export const exportChunks = (request: JsonObject) => postJson<Answer>(apiUrl('/api/chunks/export'), request);
export const getChunksDataLocation = () => getJson<Answer>(apiUrl('/api/chunks/data-location'));
export const revealChunks = () => postJson<Answer>(apiUrl('/api/chunks/reveal'), {});
export const revealFactoryChunks = () => postJson<Answer>(apiUrl('/api/chunks/reveal-factory'), {});

// Terminal commands.
export const listCommands = () => getJson<Answer>(apiUrl('/api/commands'));
export const createCommand = (command: JsonObject) => postJson<Answer>(apiUrl('/api/commands'), command);
export const updateCommand = (cmdId: string, command: JsonObject) => putJson<Answer>(apiUrl(`/api/commands/${seg(cmdId)}`), command);
export const deleteCommand = (cmdId: string) => deleteJson<Answer>(apiUrl(`/api/commands/${seg(cmdId)}`));
export const getCommandPins = () => getJson<Answer>(apiUrl('/api/commands/pins'));
export const pinCommand = (cmdId: string) => postJson<Answer>(apiUrl(`/api/commands/pins/${seg(cmdId)}`), {});
export const unpinCommand = (cmdId: string) => deleteJson<Answer>(apiUrl(`/api/commands/pins/${seg(cmdId)}`));
export const getCommandsDataLocation = () => getJson<Answer>(apiUrl('/api/commands/data-location'));
export const revealCommands = () => postJson<Answer>(apiUrl('/api/commands/reveal'), {});
export const revealFactoryCommands = () => postJson<Answer>(apiUrl('/api/commands/reveal-factory'), {});

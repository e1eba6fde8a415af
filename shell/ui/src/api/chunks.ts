// Chunks (/api/chunks): reusable implementation snippets and their attachments.
import { apiUrl, seg } from './address';
import { fetchJsonBody, getJson, postJson, putJson, type Answer, type JsonObject } from './request';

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
  return fetchJsonBody(apiUrl(`/api/chunks/${seg(chunkId)}/attachments`), { method: 'POST', body: form, timeoutMs: 60000 });
}
export const deleteChunkAttachment = (chunkId: string, attId: string) =>
  fetchJsonBody(apiUrl(`/api/chunks/${seg(chunkId)}/attachments/${seg(attId)}`), { method: 'DELETE', timeoutMs: 15000 });
export const chunkAttachmentUrl = (chunkId: string, attId: string) => apiUrl(`/api/chunks/${seg(chunkId)}/attachments/${seg(attId)}`);
export const exportChunks = (request: JsonObject) => postJson<Answer>(apiUrl('/api/chunks/export'), request);
export const getChunksDataLocation = () => getJson<Answer>(apiUrl('/api/chunks/data-location'));
export const revealChunks = () => postJson<Answer>(apiUrl('/api/chunks/reveal'), {});
export const revealFactoryChunks = () => postJson<Answer>(apiUrl('/api/chunks/reveal-factory'), {});

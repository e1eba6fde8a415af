// Chunks (/api/chunks): reusable implementation snippets and their attachments.
import { fetchJsonChecked, type Answer } from './request';
import { route, type RequestBody } from './openapi';

export type ChunkUpdateRequest = RequestBody<'/api/chunks/{chunk_id}', 'put'>;

export const listChunks = () => route('/api/chunks').get<Answer>();
export const getChunk = (chunkId: string) => route('/api/chunks/{chunk_id}').get<Answer>({ path: { chunk_id: chunkId } });

export interface NewChunk {
  title?: string;
  tags?: string[];
  content?: string;
  extends?: string | null;
}

export const createChunk = (chunk: NewChunk = {}) =>
  route('/api/chunks').post<Answer>({
    body: { title: chunk.title ?? 'Untitled Chunk', tags: chunk.tags ?? [], content: chunk.content ?? '', extends: chunk.extends ?? null },
  });
export const updateChunk = (chunkId: string, changes: ChunkUpdateRequest) =>
  route('/api/chunks/{chunk_id}').put<Answer>({ path: { chunk_id: chunkId }, body: changes });
export const forkChunk = (chunkId: string) => route('/api/chunks/{chunk_id}/fork').post<Answer>({ path: { chunk_id: chunkId } });

/** One photo, as multipart field `file`; a refusal rejects with the backend's text. */
export function uploadChunkAttachment(chunkId: string, file: File): Promise<unknown> {
  const form = new FormData();
  form.append('file', file, file.name);
  return fetchJsonChecked(chunkAttachmentsUrl(chunkId), { method: 'POST', body: form, timeoutMs: 60000 });
}
export const deleteChunkAttachment = (chunkId: string, attId: string) =>
  fetchJsonChecked(chunkAttachmentUrl(chunkId, attId), { method: 'DELETE', timeoutMs: 15000 });
const chunkAttachmentsUrl = (chunkId: string) => route('/api/chunks/{chunk_id}/attachments').url({ path: { chunk_id: chunkId } });
export const chunkAttachmentUrl = (chunkId: string, attId: string) =>
  route('/api/chunks/{chunk_id}/attachments/{att_id}').url({ path: { chunk_id: chunkId, att_id: attId } });
export const exportChunks = (chunkIds: string[], projectId: string) =>
  route('/api/chunks/export').post<Answer>({ body: { chunk_ids: chunkIds, project_id: projectId } });
export const getChunksDataLocation = () => route('/api/chunks/data-location').get<Answer>();
export const revealChunks = () => route('/api/chunks/reveal').post<Answer>();
export const revealFactoryChunks = () => route('/api/chunks/reveal-factory').post<Answer>();

// Knowledge entries (/api/knowledge), kept by the VEK node and its local fallback.
import { apiUrl, query, seg } from './address';
import { fetchJsonBody, getJson, postJson, putJson, type Answer, type JsonObject } from './request';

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
export const deleteKnowledgeEntry = (entryId: string) => fetchJsonBody(apiUrl(`/api/knowledge/${seg(entryId)}`), { method: 'DELETE', timeoutMs: 15000 });
export const promoteNoteToKnowledge = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/promote'), request);
export const captureFromReconcile = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/capture-from-reconcile'), request);
export const markKnowledgeUsed = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/mark-used'), request);
export const exportKnowledgeToProject = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/export-to-project'), request);
export const getKnowledgeDataLocation = () => getJson<Answer>(apiUrl('/api/knowledge/data-location'));
export const revealKnowledge = (source = 'user') => postJson<Answer>(apiUrl('/api/knowledge/reveal'), { source });

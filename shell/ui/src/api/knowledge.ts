// Knowledge entries (/api/knowledge), kept by the VEK node and its local fallback.
import { route, type RequestBody } from './openapi';
import { apiUrl } from './address';
import { postJson, type Answer, type JsonObject } from './request';

export type KnowledgeCreateRequest = RequestBody<'/api/knowledge', 'post'>;
export type KnowledgeUpdateRequest = RequestBody<'/api/knowledge/{entry_id}', 'put'>;

export const listKnowledge = () => route('/api/knowledge').get<Answer>();
export const searchKnowledge = (q: string) => route('/api/knowledge/search').get<Answer>({ query: { q } });
export const getKnowledgeEntry = (entryId: string) => route('/api/knowledge/{entry_id}').get<Answer>({ path: { entry_id: entryId } });

export interface NewKnowledgeEntry {
  title?: string;
  category?: string;
  tags?: string[];
  content?: string;
  status?: KnowledgeCreateRequest['status'];
}

export function createKnowledgeEntry(entry: NewKnowledgeEntry = {}) {
  const body: KnowledgeCreateRequest = {
    title: entry.title ?? 'Untitled',
    category: entry.category ?? 'Troubleshooting',
    tags: entry.tags ?? [],
    content: entry.content ?? '',
  };
  if (entry.status !== undefined) body.status = entry.status;
  return route('/api/knowledge').post<Answer>({ body });
}
export const updateKnowledgeEntry = (entryId: string, changes: KnowledgeUpdateRequest) =>
  route('/api/knowledge/{entry_id}').put<Answer>({ path: { entry_id: entryId }, body: changes });
/** A refusal (a factory entry, the node down) rejects with the backend's text. */
export const deleteKnowledgeEntry = (entryId: string) =>
  route('/api/knowledge/{entry_id}').delete<Answer>({ path: { entry_id: entryId }, timeoutMs: 15000 });
export const promoteNoteToKnowledge = (request: JsonObject) =>
  route('/api/knowledge/promote').post<Answer>({ body: request as RequestBody<'/api/knowledge/promote', 'post'> });
// Not in the backend's document yet.
export const captureFromReconcile = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/capture-from-reconcile'), request);
export const markKnowledgeUsed = (request: JsonObject) => postJson<Answer>(apiUrl('/api/knowledge/mark-used'), request);
export const exportKnowledgeToProject = (entryIds: string[], projectId: string) =>
  route('/api/knowledge/export-to-project').post<Answer>({ body: { entry_ids: entryIds, project_id: projectId } });
export const getKnowledgeDataLocation = () => route('/api/knowledge/data-location').get<Answer>();
export const revealKnowledge = (source = 'user') => route('/api/knowledge/reveal').post<Answer>({ body: { source } });

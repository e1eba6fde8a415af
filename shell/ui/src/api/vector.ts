// Vector store (/api/vector): collections of embeddings and nearest-neighbour search.
import { route, type RequestBody } from './openapi';

export type UpsertEmbeddingRequest = RequestBody<'/api/vector/{collection}/upsert', 'post'>;
export type SearchEmbeddingsRequest = RequestBody<'/api/vector/{collection}/search', 'post'>;

export interface VectorHit {
  record_id: string;
  distance: number;
  metadata: unknown;
}

export interface VectorCollectionInfo {
  collection: string;
  total: number;
  user_count: number;
}

export const listVectorCollections = () => route('/api/vector/collections').get<string[]>();
export const ensureVectorCollection = (collection: string, dims: number) =>
  route('/api/vector/{collection}/ensure').post<{ collection: string; dims: number; status: string }>({ path: { collection }, body: { dims } });
export const upsertEmbedding = (collection: string, request: UpsertEmbeddingRequest) =>
  route('/api/vector/{collection}/upsert').post<{ record_id: string; dims: number; collection: string }>({ path: { collection }, body: request });
export const searchEmbeddings = (collection: string, request: SearchEmbeddingsRequest) =>
  route('/api/vector/{collection}/search').post<VectorHit[]>({ path: { collection }, body: request });
/** Resolves to null: the backend answers 204 without a body. */
export const deleteEmbedding = (collection: string, recordId: string) =>
  route('/api/vector/{collection}/{record_id}').delete<null>({ path: { collection, record_id: recordId } });
export const getVectorCollectionInfo = (collection: string) =>
  route('/api/vector/{collection}/info').get<VectorCollectionInfo>({ path: { collection } });

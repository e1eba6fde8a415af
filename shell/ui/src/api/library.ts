// The user's Library (/api/library): the folder, its archives and the services catalogue.
import { apiUrl, query, seg } from './address';
import { getJson, patchJson, postJson, rawFetch, readJsonBody, type Answer } from './request';

export const getLibrary = () => getJson<Answer>(apiUrl('/api/library'));
export const revealLibrary = () => postJson<Answer>(apiUrl('/api/library/reveal'), {});
export const revealLibraryCategory = (category: string) => postJson<Answer>(apiUrl(`/api/library/reveal/${seg(category)}`), {});

export async function exportLibrary(): Promise<Blob> {
  const response = await rawFetch(apiUrl('/api/library/export'), { method: 'POST', credentials: 'default' });
  if (!response.ok) throw new Error('Could not export My Library');
  return response.blob();
}

async function libraryUpload(path: string, file: File): Promise<unknown> {
  const form = new FormData();
  form.append('file', file, file.name);
  const response = await rawFetch(apiUrl(path), { method: 'POST', body: form, credentials: 'default' });
  const body = (await readJsonBody(response)) as Record<string, unknown> | null;
  if (!response.ok && response.status !== 409) {
    throw new Error((body && typeof body.message === 'string' && body.message) || 'Could not read Library archive');
  }
  return body;
}

export const previewLibraryImport = (file: File) => libraryUpload('/api/library/import/preview', file);
export const importLibrary = (file: File, overwrite = false) =>
  libraryUpload(`/api/library/import${query({ overwrite: overwrite ? 'true' : 'false' })}`, file);
export const getLibraryServices = () => getJson<Answer>(apiUrl('/api/library/services'));
export const saveLibraryServices = (services: unknown[], categories: unknown[]) =>
  patchJson<Answer>(apiUrl('/api/library/services'), { services, categories });

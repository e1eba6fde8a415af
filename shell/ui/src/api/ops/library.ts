// The user's Library, project documents and project release notes.
import { apiUrl, query, seg } from '../address';
import { deleteJson, getJson, patchJson, postJson, putJson, rawFetch, readJsonBody, type Answer, type JsonObject } from '../request';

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

export const listDocs = (projectFolder: string, docsDir = 'docs') =>
  postJson<Answer>(apiUrl('/api/docs/list'), { project_folder: projectFolder, docs_dir: docsDir });
export const readDoc = (projectFolder: string, filePath: string, docsDir = 'docs') =>
  postJson<Answer>(apiUrl('/api/docs/read'), { project_folder: projectFolder, file_path: filePath, docs_dir: docsDir });
export const saveDoc = (projectFolder: string, filePath: string, content: string, docsDir = 'docs') =>
  postJson<Answer>(apiUrl('/api/docs/save'), { project_folder: projectFolder, file_path: filePath, content, docs_dir: docsDir });
export const createDoc = (projectFolder: string, filePath: string, docsDir = 'docs') =>
  postJson<Answer>(apiUrl('/api/docs/create'), { project_folder: projectFolder, file_path: filePath, content: '', docs_dir: docsDir });
export const createDocFolder = (projectFolder: string, folderName: string, docsDir = 'docs') =>
  postJson<Answer>(apiUrl('/api/docs/create-folder'), { project_folder: projectFolder, folder_name: folderName, docs_dir: docsDir });
export const deleteDoc = (projectFolder: string, filePath: string, docsDir = 'docs') =>
  postJson<Answer>(apiUrl('/api/docs/delete'), { project_folder: projectFolder, file_path: filePath, docs_dir: docsDir });

export const listReleaseNotes = (projectId: string) => getJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes`));
export const createReleaseNote = (projectId: string, version: string, title: string, notes: string) =>
  postJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes`), { version, title, notes });
export const updateReleaseNote = (projectId: string, entryId: string, entry: JsonObject) =>
  putJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes/${seg(entryId)}`), entry);
export const deleteReleaseNote = (projectId: string, entryId: string) =>
  deleteJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes/${seg(entryId)}`));
export const setReleaseNotesPublic = (projectId: string, isPublic: boolean) =>
  putJson<Answer>(apiUrl(`/api/projects/${seg(projectId)}/release-notes-public`), { public: isPublic });

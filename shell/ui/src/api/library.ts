// The user's Library (/api/library): the folder and its categories, archives of it, and the
// services catalogue. The archive calls are raw requests (a file comes back or goes up).
import { ApiError, failureText, rawFetch, readJsonBody } from './request';
import { route } from './openapi';

export interface LibraryFolder {
  path: string;
  display_path: string;
}

export interface LibraryCategory extends LibraryFolder {
  id: string;
  label: string;
  exists?: boolean;
}

export interface LibraryOverview {
  status?: string;
  root?: LibraryFolder;
  categories?: LibraryCategory[];
}

export interface LibraryPreview {
  status?: string;
  valid?: boolean;
  files?: Array<{ path: string; sha256?: string; state?: string }>;
  categories?: Record<string, number>;
  conflicts?: string[];
}

export interface LibraryImportAnswer {
  status?: string;
  message?: string;
  conflicts?: string[];
  imported?: number;
  skipped?: number;
}

export interface ServicesCatalog {
  status?: string;
  services?: unknown;
  categories?: unknown;
}

export const getLibrary = () => route('/api/library').get<LibraryOverview>();
export const revealLibrary = () => route('/api/library/reveal').post();
export const revealLibraryCategory = (category: string) => route('/api/library/reveal/{category}').post({ path: { category } });

/** The error of a refused raw request: the backend's text when it sent one, else `fallback`. */
async function refusal(response: Response, fallback: string): Promise<Error> {
  const body = await readJsonBody(response);
  return body && typeof body === 'object' ? new ApiError(failureText(body, response.status), response.status, body) : new Error(fallback);
}

export async function exportLibrary(): Promise<Blob> {
  const response = await rawFetch(route('/api/library/export').url(), { method: 'POST', timeoutMs: 600000 });
  if (!response.ok) throw await refusal(response, 'Could not export My Library');
  return response.blob();
}

async function libraryUpload(url: string, file: File, fallback: string): Promise<unknown> {
  const form = new FormData();
  form.append('file', file, file.name);
  const response = await rawFetch(url, { method: 'POST', body: form, timeoutMs: 600000 });
  // A conflicting import is an answer, not a failure: it reports what it left alone.
  if (!response.ok && response.status !== 409) throw await refusal(response, fallback);
  return readJsonBody(response);
}

export const previewLibraryImport = (file: File) =>
  libraryUpload(route('/api/library/import/preview').url(), file, 'Could not inspect Library archive') as Promise<LibraryPreview | null>;
export const importLibrary = (file: File, overwrite = false) =>
  libraryUpload(route('/api/library/import').url({ query: { overwrite } }), file, 'Could not import My Library') as Promise<LibraryImportAnswer | null>;

export const getLibraryServices = () => route('/api/library/services').get<ServicesCatalog>();
export const saveLibraryServices = (services: unknown[], categories: unknown[]) =>
  route('/api/library/services').patch({ body: { services, categories } });

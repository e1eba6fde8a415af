// Project documents (/api/docs): the Markdown files of a project folder's docs folder. Every call
// names the project folder and the docs folder inside it.
import { route } from './openapi';

export interface DocEntry {
  /** Relative to the docs folder, "/" between folders. */
  path: string;
  name: string;
  /** Relative folder, "" at the top. */
  folder: string;
  size: number;
  /** Seconds since 1970. */
  modified: number;
}

export interface DocsList {
  status?: string;
  docs?: DocEntry[];
  folders?: string[];
}

export interface DocFile {
  status?: string;
  path: string;
  name: string;
  content: string;
}

export const DOCS_DIR = 'docs';

const where = (projectFolder: string) => ({ project_folder: projectFolder, docs_dir: DOCS_DIR });

export const listDocs = (projectFolder: string) => route('/api/docs/list').post<DocsList>({ body: where(projectFolder) });
export const readDoc = (projectFolder: string, filePath: string) =>
  route('/api/docs/read').post<DocFile>({ body: { ...where(projectFolder), file_path: filePath } });
export const saveDoc = (projectFolder: string, filePath: string, content: string) =>
  route('/api/docs/save').post<{ status?: string; path?: string; modified?: string }>({
    body: { ...where(projectFolder), file_path: filePath, content },
  });
export const createDoc = (projectFolder: string, filePath: string) =>
  route('/api/docs/create').post<{ status?: string; path: string; name?: string }>({
    body: { ...where(projectFolder), file_path: filePath, content: '' },
  });
export const createDocFolder = (projectFolder: string, folderName: string) =>
  route('/api/docs/create-folder').post<{ status?: string; folder: string }>({ body: { ...where(projectFolder), folder_name: folderName } });
export const deleteDoc = (projectFolder: string, filePath: string) =>
  route('/api/docs/delete').post<{ status?: string }>({ body: { ...where(projectFolder), file_path: filePath } });

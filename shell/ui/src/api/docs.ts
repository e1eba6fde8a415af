// Project documents (/api/docs): the Markdown files of a project folder.
import { apiUrl } from './address';
import { postJson, type Answer } from './request';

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

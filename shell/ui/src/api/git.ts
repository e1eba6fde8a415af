// Git working-copy operations of a project folder.
import { apiUrl, query } from './address';
import { ApiError, errorText, getJson, postJson, type Answer } from './request';

export class GitPullBlockedError extends Error {
  blockingFiles: string[];
  constructor(message: string, blockingFiles: string[]) {
    super(message);
    this.name = 'GitPullBlockedError';
    this.blockingFiles = blockingFiles;
  }
}

export interface GitAuth {
  branch?: string;
  connection_id?: string;
  private_key?: string;
  password?: string;
}

export const gitInfo = (folder: string) => getJson<Answer>(apiUrl(`/api/git/info${query({ folder: folder.trim() })}`), 10000);
export const gitBranches = (folder: string) => getJson<Answer>(apiUrl(`/api/git/branches${query({ folder: folder.trim() })}`), 10000);

export const gitStatus = (folder: string, auth: GitAuth = {}) =>
  postJson<Answer>(apiUrl('/api/git/status'), { folder: folder.trim(), branch: auth.branch, connection_id: auth.connection_id, private_key: auth.private_key, password: auth.password });

export async function gitPull(folder: string, auth: GitAuth = {}, force = false): Promise<Answer> {
  try {
    return await postJson<Answer>(
      apiUrl('/api/git/pull'),
      { folder: folder.trim(), branch: auth.branch, connection_id: auth.connection_id, private_key: auth.private_key, password: auth.password, force },
      120000,
    );
  } catch (error) {
    const data = (error as ApiError)?.responseData as Record<string, unknown> | undefined;
    const files = data && Array.isArray(data.blocking_files) ? (data.blocking_files as string[]) : [];
    if (files.length > 0) {
      const message = errorText(error, 'Uncommitted changes block this pull.');
      throw new GitPullBlockedError(message, files);
    }
    throw error;
  }
}

export const gitCommitPush = (folder: string, message: string, auth: GitAuth = {}) =>
  postJson<Answer>(apiUrl('/api/git/commit-push'), { folder, message, branch: auth.branch, connection_id: auth.connection_id, private_key: auth.private_key, password: auth.password }, 420000);

/** `note` undefined leaves the note out of the request. */
export const gitVersionPush = (folder: string, version: string, note: string | undefined, branch?: string, connectionId?: string) =>
  postJson<Answer>(apiUrl('/api/git/version-push'), { folder, version, note, branch, connection_id: connectionId }, 420000);

export const gitInitLocal = (folder: string) => postJson<Answer>(apiUrl('/api/git/init-local'), { folder });
export const gitSetupRemote = (request: Record<string, unknown>) => postJson<Answer>(apiUrl('/api/git/setup-remote'), request, 60000);
export const gitCloneGit = (request: Record<string, unknown>) => postJson<Answer>(apiUrl('/api/git/clone-git'), request, 120000);

// The server Git source of the Deploy screen: the setup over SSH, the manual sync of the server working
// copy, the Git setup wizard (local folder or server repository is the latest), the clone into an empty
// folder, and on a server instance the repository made without SSH.
import { useState } from 'react';
import { bootstrapGitSource, gitBranches, gitCloneGit, gitInitLocal, gitSetupRemote, setupTeamRepo, syncGitSource } from '../api';
import { errorText } from '../api/request';
import type { Project } from '../state/projects';
import { connectionHasCredentials, type SavedConnection } from '../widgets/util';
import { branchesOf } from './branch';
import { buildDeployConfigFromForm, gitSourceServerFolder, projectWithForm } from './form';
import type { DeploySettingsState } from './useDeployForm';
import type { GitWorkingCopy } from './useGitWorkingCopy';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

/** The repository name of a project: its slug, else its name, else "app", trimmed. */
export const repoNameOf = (p: Project): string => (text(p.slug) || text(p.name) || 'app').trim();

export const NO_CREDENTIALS_CONVERT = 'Add SSH credentials to the selected server before converting this project to Git Source.';
export const NO_CREDENTIALS_CLONE =
  'This server connection has no SSH password or private key saved. Open Servers, edit the selected server, add credentials, test SSH, save, then try Clone Project from Server again.';

/** What the wizard reports once the local folder is the server's repository. */
export function wizardDoneText(branch: string, workingCopy: string): string {
  return `Git Source ready. Local folder is initialized on ${branch} and connected to the server${workingCopy ? `; server copy synced at ${workingCopy}` : ''}. Turn on Auto-pull only after the repository is fully initialized.`;
}

export interface ServerGitSourceInputs {
  settings: DeploySettingsState;
  git: GitWorkingCopy;
  setSourceLine: (line: string) => void;
  setSourceError: (line: string) => void;
  bootstrap: (connection: SavedConnection) => Promise<Project | null>;
}

export interface ServerGitSource {
  loading: boolean;
  syncing: boolean;
  runSetup: () => Promise<boolean>;
  syncServerCopy: () => Promise<void>;
  useLocalLatest: () => Promise<void>;
  useServerLatest: () => Promise<void>;
  clone: () => Promise<boolean>;
  /** Server instance: the repository made on this machine. */
  initHere: () => Promise<void>;
  initBusy: boolean;
  initMessage: string;
  initError: string;
}

export function useServerGitSource({ settings, git, setSourceLine, setSourceError, bootstrap }: ServerGitSourceInputs): ServerGitSource {
  const [loading, setLoading] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [initBusy, setInitBusy] = useState(false);
  const [initMessage, setInitMessage] = useState('');
  const [initError, setInitError] = useState('');
  const { latest } = settings;

  const connectionBody = (c: SavedConnection): Rec => ({ host: c.host, port: Number(c.port) || 22, username: c.username, connection_id: c.id });
  const reloadAll = async () => {
    await git.reloadInfo();
    await git.reloadBranches();
    await git.reloadStatus();
  };

  const runSetup = async () => {
    const c = settings.connection;
    if (!c) return false;
    setLoading(true);
    try {
      return (await bootstrap(c)) !== null;
    } finally {
      setLoading(false);
    }
  };

  const syncServerCopy = async () => {
    const c = settings.connection;
    const f = latest.current.form;
    if (!c || !f.projectFolder.trim()) return;
    setSyncing(true);
    // A failed sync must not stand beside the line of the last one that worked.
    setSourceLine('');
    setSourceError('');
    try {
      const branch = await git.resolveBranch();
      if (!branch) return setSourceError('Initialize the Git repository first so Tessaryn can determine the branch.');
      const workingCopy = gitSourceServerFolder(latest.current.project, f.projectFolder);
      if (!workingCopy) return setSourceError('Git Source mode needs a server working copy path before Tessaryn can sync the server copy.');
      const answer = await syncGitSource({ ...connectionBody(c), project_folder: workingCopy, branch });
      if (answer.status !== 'ok') return setSourceError(text(answer.error) || 'Server Git sync failed');
      setSourceLine(`Synced ${branch}${text(answer.commit) ? ` @ ${text(answer.commit)}` : ''}`);
      await reloadAll();
    } catch (error) {
      setSourceError(errorText(error) || 'Server Git sync failed');
    } finally {
      setSyncing(false);
    }
  };

  const useLocalLatest = async () => {
    const c = settings.connection;
    const folder = latest.current.form.projectFolder.trim();
    if (!c || !folder) return;
    if (!connectionHasCredentials(c)) return setSourceError(NO_CREDENTIALS_CONVERT);
    setLoading(true);
    setSourceLine('');
    setSourceError('');
    const p = latest.current.project;
    const repo = repoNameOf(p);
    try {
      const init = await gitInitLocal(folder);
      if (init.status !== 'ok') return setSourceError(text(init.error) || 'Could not initialize local Git repository.');
      let branch = text(init.branch).trim();
      if (!branch) {
        try {
          branch = branchesOf(await gitBranches(folder)).find((b) => b !== 'HEAD') ?? '';
        } catch {
          branch = '';
        }
      }
      if (!branch) branch = await git.resolveBranch();
      if (!branch) return setSourceError('Git repository initialized, but Tessaryn could not determine the branch name.');
      const boot = await syncBootstrap(c, repo, text(p.slug) || repo);
      if (boot.status !== 'ok') return setSourceError(text(boot.error) || 'Git source bootstrap failed');
      const bare = text(boot.bare_repo_path) || `/srv/git/${repo}.git`;
      const remote = await gitSetupRemote({ ...connectionBody(c), remote_folder: bare, local_project_folder: folder });
      if (remote.status === 'error') return setSourceError(text(remote.error) || 'Could not connect local Git repository to the server repository.');
      const stored = isMap(p.deployConfig) ? p.deployConfig : {};
      const workingCopy = text(boot.server_project_folder) || text(stored.gitSourceServerFolder);
      if (workingCopy) {
        const synced = await syncGitSource({ ...connectionBody(c), project_folder: workingCopy, branch });
        if (synced.status !== 'ok') return setSourceError(text(synced.error) || 'Server working copy sync failed after setup.');
      }
      const f = { ...latest.current.form, sourceMode: 'git_source' as const, autoLocalSync: false };
      const extra: Rec = { gitSourceReady: true, gitSourceRepoName: text(boot.repo_name) || repo, gitSourceBareRepoPath: bare };
      if (text(boot.clone_url_ssh)) extra.gitSourceCloneUrl = boot.clone_url_ssh;
      if (workingCopy) extra.gitSourceServerFolder = workingCopy;
      await settings.saveProject(projectWithForm(latest.current.project, { ...f, projectFolder: folder }, { ...buildDeployConfigFromForm(latest.current.project, f, latest.current.paired), ...extra }));
      settings.patch({ sourceMode: 'git_source', autoLocalSync: false });
      setSourceLine(wizardDoneText(branch, workingCopy));
      await reloadAll();
    } catch (error) {
      setSourceError(errorText(error) || 'Git Source conversion failed');
    } finally {
      setLoading(false);
    }
  };

  const clone = async (): Promise<boolean> => {
    const c = settings.connection;
    const folder = latest.current.form.projectFolder.trim();
    if (!c || !folder) return false;
    if (!connectionHasCredentials(c)) {
      setSourceError(NO_CREDENTIALS_CLONE);
      return false;
    }
    setLoading(true);
    setSourceLine('');
    setSourceError('');
    const p = latest.current.project;
    const stored = isMap(p.deployConfig) ? p.deployConfig : {};
    try {
      const answer = await gitCloneGit({ ...connectionBody(c), remote_folder: text(stored.gitSourceBareRepoPath) || `/srv/git/${repoNameOf(p)}.git`, local_project_folder: folder });
      if (answer.status !== 'ok') {
        setSourceError(text(answer.error) || 'Failed to clone repository from server');
        return false;
      }
      setSourceLine('Successfully cloned repository from server!');
      await git.reloadInfo();
      await git.reloadStatus();
      return true;
    } catch (error) {
      setSourceError(errorText(error) || 'Failed to clone repository from server');
      return false;
    } finally {
      setLoading(false);
    }
  };

  const useServerLatest = async () => {
    settings.patch({ sourceMode: 'git_source' });
    if (!(await clone())) return;
    const p = latest.current.project;
    const f = { ...latest.current.form, sourceMode: 'git_source' as const, autoLocalSync: false };
    const stored = isMap(p.deployConfig) ? p.deployConfig : {};
    try {
      await settings.saveProject(
        projectWithForm(p, { ...f, projectFolder: f.projectFolder.trim() || text(p.projectFolder) }, { ...stored, ...buildDeployConfigFromForm(p, f, latest.current.paired), gitSourceReady: true }),
      );
      settings.patch({ autoLocalSync: false });
    } catch (error) {
      setSourceError(errorText(error) || 'Git Source conversion failed');
    }
  };

  const initHere = async () => {
    const p = latest.current.project;
    const repo = repoNameOf(p);
    setInitBusy(true);
    setInitMessage('');
    setInitError('');
    try {
      const answer = await setupTeamRepo({ repo_name: repo, project_slug: repo });
      if (answer.status !== 'ok') return setInitError(text(answer.error) || 'Setup failed.');
      setInitMessage(`Repo ready: ${text(answer.bare_repo_path)} → ${text(answer.server_project_folder)}`);
      const f = { ...latest.current.form, sourceMode: 'git_source' as const };
      const extra: Rec = { gitSourceReady: true, gitSourceRepoName: repo };
      if (text(answer.bare_repo_path)) extra.gitSourceBareRepoPath = answer.bare_repo_path;
      if (text(answer.server_project_folder)) extra.gitSourceServerFolder = answer.server_project_folder;
      if (text(answer.clone_url_ssh)) extra.gitSourceCloneUrl = answer.clone_url_ssh;
      await settings.saveProject(projectWithForm(latest.current.project, f, { ...buildDeployConfigFromForm(latest.current.project, f, latest.current.paired), ...extra }));
    } catch (error) {
      setInitError(errorText(error) || 'Setup failed.');
    } finally {
      setInitBusy(false);
    }
  };

  return { loading, syncing, runSetup, syncServerCopy, useLocalLatest, useServerLatest, clone, initHere, initBusy, initMessage, initError };
}

/** The bootstrap request of the wizard: the same request as the setup, without its save. */
function syncBootstrap(c: SavedConnection, repo: string, slug: string): Promise<Rec> {
  return bootstrapGitSource({ host: c.host, port: Number(c.port) || 22, username: c.username, connection_id: c.id, repo_name: repo, project_slug: slug });
}

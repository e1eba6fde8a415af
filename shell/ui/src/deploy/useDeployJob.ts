// The deploy job of the Deploy tab: the deploy button and its confirmation dialog, the checks a
// confirmed deploy runs before it starts the job (the working copy's status, the app port, the
// server's Git source), the start, the following of the job, and reverts and clearing from the history.
import { useState } from 'react';
import { bootstrapGitSource, cancelDeploy, gitStatus, gitVersionPush, rollbackProject, startDeploy, syncGitSource } from '../api';
import { ApiError, errorText } from '../api/request';
import type { Project } from '../state/projects';
import type { SavedConnection } from '../widgets/util';
import {
  buildDeployConfigFromForm, buildDeployRequest, gitSourceServerFolder, portAlreadyVerified, portProbeAllowed, projectWithForm, scopeOf,
  serviceNameForProbe, type DeployForm, type DeployScope,
} from './form';
import { revertConfirmText, type HistoryRecord, type RollbackArchive } from './history';
import { beginRun, cancelButtonState, deployButtonState, localGitBlock, sourceReadyLine, stopRun, storedSourceLine, syncedLine } from './run';
import type { DeployHistory } from './useDeployHistory';
import type { DeploySettingsState } from './useDeployForm';
import { useDeployProgress, type DeployRun } from './useDeployRun';
import type { DeployVersion } from './useDeployVersion';
import type { GitWorkingCopy } from './useGitWorkingCopy';
import type { PortCheck } from './usePortCheck';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

export interface DeployJobInputs {
  project: Project;
  settings: DeploySettingsState;
  run: DeployRun;
  git: GitWorkingCopy;
  history: DeployHistory;
  version: DeployVersion;
  port: PortCheck;
  localInstance: boolean;
  projectsLoading: boolean;
  /** A revert started: its progress shows on the Deploy tab. */
  onReverted: () => void;
}

export interface DeployJob {
  button: { label: string; enabled: boolean; busy: boolean };
  deploying: boolean;
  confirmOpen: boolean;
  confirmError: string;
  /** The backend's refusal of the project folder, with the folder it refused. */
  refusedFolder: { folder: string; text: string } | null;
  /** The deploy button opens the confirmation dialog (when it may be pressed). */
  open: () => void;
  close: () => void;
  /** The dialog's "Confirm Deploy": the checks, then the job. */
  confirm: () => Promise<void>;
  revert: (archive: RollbackArchive, record: HistoryRecord) => Promise<void>;
  clearHistory: () => Promise<void>;
  /** The Git source lines of the progress card: the server repository or the last sync, and an error. */
  sourceLine: string;
  sourceError: string;
  setSourceLine: (line: string) => void;
  setSourceError: (line: string) => void;
  /** The server source setup over SSH; the saved project, or null when it failed. */
  bootstrap: (connection: SavedConnection) => Promise<Project | null>;
  /** The progress card's Cancel button, and what it does: the job's end then shows as "Cancelled". */
  cancelButton: { enabled: boolean; label: string; title: string };
  cancel: () => Promise<void>;
}

export function useDeployJob(i: DeployJobInputs): DeployJob {
  const { project, settings, run, git, history, version, port, localInstance } = i;
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [confirmError, setConfirmError] = useState('');
  const [refusedFolder, setRefusedFolder] = useState<{ folder: string; text: string } | null>(null);
  const [gitPreflight, setGitPreflight] = useState(false);
  const [sourceLine, setSourceLine] = useState('');
  const [sourceError, setSourceError] = useState('');
  const [cancellingJob, setCancellingJob] = useState('');
  if (settings.switched) {
    setSourceLine(storedSourceLine(project, settings.switched.projectFolder));
    setSourceError('');
  }

  useDeployProgress(run, project.id, { keepVersion: version.keep, reloadHistory: history.reloadAfterJob });

  const { latest } = settings;

  const startJob = async (f: DeployForm, c: SavedConnection, scope: DeployScope, note: string, nextVersion: string | undefined) => {
    run.setRun((r) => ({ ...r, deployStatus: 'deploying', healthCheckFailed: false, currentStep: 'Starting deployment...', deployUrl: '' }));
    const p = latest.current.project;
    try {
      const answer = await startDeploy(
        buildDeployRequest({
          project: p, form: f, connection: c, scope, note, nextVersion, versionBump: version.bump, runAs: run.runAs, branch: latest.current.branch, localInstance,
        }),
      );
      const jobId = text(answer.job_id);
      if (answer.status === 'started' && jobId) {
        run.setRun((r) => ({ ...r, jobId, jobProjectId: p.id, sentVersion: nextVersion ?? '', sentNote: note }));
        run.follow(jobId);
      } else {
        run.setRun((r) => stopRun(r, text(answer.error) || 'Failed to start deployment'));
      }
    } catch (error) {
      run.setRun((r) => stopRun(r, errorText(error) || 'Network error'));
      // A refusal that names its fields is the form's to mend: the dialog opens again and says which.
      if (error instanceof ApiError && Object.keys(error.fieldErrors).length > 0) {
        const folderTexts = error.fieldErrors.project_folder;
        if (folderTexts?.length) setRefusedFolder({ folder: f.projectFolder, text: folderTexts.join(' ') });
        setConfirmError(errorText(error));
        setConfirmOpen(true);
      }
    }
  };

  /** The server source setup over SSH (run by a deploy of a project whose repository is not ready). */
  const bootstrapServerGitSource = async (c: SavedConnection): Promise<Project | null> => {
    const p = latest.current.project;
    const repo = (text(p.slug) || text(p.name) || 'app').trim();
    setSourceLine('');
    setSourceError('');
    try {
      const answer = await bootstrapGitSource({
        host: c.host,
        port: Number(c.port) || 22,
        username: c.username,
        connection_id: c.id,
        repo_name: repo,
        project_slug: text(p.slug) || repo,
      });
      if (answer.status !== 'ok') {
        setSourceError(text(answer.error) || 'Git source bootstrap failed');
        return null;
      }
      setSourceLine(sourceReadyLine(text(answer.clone_url_ssh) || text(answer.bare_repo_path), text(answer.server_project_folder)));
      const f = latest.current.form;
      const extra: Rec = { gitSourceReady: true, gitSourceRepoName: text(answer.repo_name) || repo };
      if (text(answer.bare_repo_path)) extra.gitSourceBareRepoPath = answer.bare_repo_path;
      if (text(answer.clone_url_ssh)) extra.gitSourceCloneUrl = answer.clone_url_ssh;
      if (text(answer.server_project_folder)) extra.gitSourceServerFolder = answer.server_project_folder;
      const next = projectWithForm(p, { ...f, sourceMode: 'git_source', projectFolder: f.projectFolder.trim() || text(p.projectFolder) }, {
        ...buildDeployConfigFromForm(p, f, latest.current.paired),
        ...extra,
      });
      await settings.saveProject(next);
      return next;
    } catch (error) {
      setSourceError(errorText(error) || 'Git source bootstrap failed');
      return null;
    }
  };

  const confirm = async () => {
    const c = settings.connection;
    if (!c) return;
    const f = latest.current.form;
    let p = latest.current.project;
    const scope = scopeOf(f);
    if (scope.runMigrations && !scope.deployBackend) {
      setConfirmError('Database migrations require Backend to be selected.');
      return;
    }
    const note = run.latest.current.note.trim();
    const nextVersion = version.state.next;
    setConfirmOpen(false);
    setConfirmError('');
    run.setRun((r) => beginRun(r, scope));
    const stop = (message: string) => run.setRun((r) => stopRun(r, message));
    const step = (current: string) => run.setRun((r) => ({ ...r, currentStep: current }));
    const folder = f.projectFolder.trim();
    const connectionId = String(c.id ?? '');

    // Git source mode on this machine: the working copy must match its upstream.
    if (f.sourceMode === 'git_source' && localInstance && folder) {
      step('Checking repository status...');
      try {
        const status = await gitStatus(folder, { branch: latest.current.branch || undefined, connection_id: connectionId });
        git.setStatus(status);
        const block = localGitBlock(status, f.requireCleanTree);
        if (block) return stop(block);
      } catch (error) {
        return stop(errorText(error) || 'Could not check repository status before deploy.');
      }
    }

    // The app port, unless this server, service and port were verified before.
    if (!portAlreadyVerified(p, connectionId, serviceNameForProbe(f, p), f.zomPort) && portProbeAllowed(f.zomPort)) {
      const verified = await port.verify(c, f, p, stop);
      if (!verified) return;
      p = verified;
    }

    // Git source mode: the server's working copy is brought up to the branch before the deploy.
    if (f.sourceMode === 'git_source') {
      setGitPreflight(true);
      try {
        const stored = isMap(p.deployConfig) ? p.deployConfig : {};
        if (stored.gitSourceReady !== true) {
          step('Initializing remote Git repository...');
          const ready = await bootstrapServerGitSource(c);
          if (!ready) return stop('Failed to auto-initialize remote repository. Check logs.');
          p = ready;
        }
        const branch = await git.resolveBranch();
        if (!branch) return stop('Initialize the Git repository first so Tessaryn can determine the branch.');
        if (localInstance && nextVersion) {
          step('Committing local version metadata...');
          const pushed = await gitVersionPush(folder, nextVersion, note || undefined, branch, connectionId);
          if (pushed.status !== 'ok') return stop(text(pushed.error) || 'Could not commit local version metadata.');
          await git.reloadInfo();
          await git.reloadStatus();
        }
        const workingCopy = gitSourceServerFolder(p, f.projectFolder);
        if (!workingCopy) {
          return stop(
            'Git Source mode needs a server working copy path. Please fill in the Remote App Root field in Deploy Settings and save, or click "Setup Server Source Repo" to configure it automatically.',
          );
        }
        const synced = await syncGitSource({ host: c.host, port: Number(c.port) || 22, username: c.username, connection_id: connectionId, project_folder: workingCopy, branch });
        if (synced.status !== 'ok') return stop(text(synced.error) || 'Server sync failed before deploy.');
        setSourceLine(syncedLine(branch, text(synced.commit)));
        step('Checking synchronized Git version...');
        if (!(await version.read(connectionId, workingCopy, 'git_source'))) {
          return stop('Could not read the authoritative Git VERSION after synchronization. Deployment stopped safely.');
        }
      } catch (error) {
        return stop(errorText(error) || 'Source sync failed before deploy.');
      } finally {
        setGitPreflight(false);
      }
    }

    await startJob(f, c, scope, note, nextVersion);
  };

  const revert = async (archive: RollbackArchive, record: HistoryRecord) => {
    const c = settings.connection;
    if (!c) return;
    const f = latest.current.form;
    if (!window.confirm(revertConfirmText(record, archive, String(c.host ?? ''), f.remoteAppRoot.trim()))) return;
    const p = latest.current.project;
    try {
      const request = buildDeployRequest({
        project: p, form: f, connection: c, scope: scopeOf(f), note: run.latest.current.note, nextVersion: version.state.next, versionBump: version.bump,
        runAs: run.runAs, branch: latest.current.branch, localInstance,
      });
      const answer = await rollbackProject(String(c.id), p.id, archive.filename, request, record.version);
      const jobId = text(answer.job_id);
      if (!jobId) return;
      run.setRun((r) => ({ ...r, jobId, jobProjectId: p.id, deployStatus: 'deploying', sentVersion: '', sentNote: '' }));
      run.follow(jobId);
      i.onReverted();
    } catch (error) {
      window.alert(`Rollback failed: ${errorText(error) || 'Unknown error'}`);
    }
  };

  const clearHistory = async () => {
    if (!window.confirm('Clear deploy history for this project?')) return;
    await history.clear();
  };

  const deploying = run.run.deployStatus === 'deploying';
  const { form } = settings;
  const button = deployButtonState({
    deploying,
    projectsLoading: i.projectsLoading,
    hasConnection: !!settings.connection,
    hasFolder: form.projectFolder.trim() !== '',
    hasDomain: form.domain.trim() !== '',
    checksPass: settings.checksPass,
    gitMode: settings.gitMode,
    localInstance,
    gitInfo: git.info,
    syncStatus: git.status,
    gitLoading: git.infoLoading || git.statusLoading,
    requireCleanTree: form.requireCleanTree,
    gitPreflight,
  });

  const cancelling = cancellingJob !== '' && cancellingJob === run.run.jobId && deploying;
  const cancelButton = cancelButtonState(run.run, cancelling);
  const cancel = async () => {
    const jobId = run.latest.current.run.jobId;
    if (!cancelButton.enabled || !jobId) return;
    setCancellingJob(jobId);
    try {
      const answer = await cancelDeploy(jobId);
      // A job that ended meanwhile says so; its end arrives with the next progress answer.
      if (answer.cancelled !== true) {
        setCancellingJob('');
        if (text(answer.message)) run.fail(text(answer.message));
      }
    } catch (error) {
      setCancellingJob('');
      run.fail(`Cancel failed: ${errorText(error) || 'Network error'}`);
    }
  };

  const open = () => {
    if (!button.enabled) return;
    setConfirmError('');
    setConfirmOpen(true);
    version.readOnOpen();
  };
  const close = () => {
    setConfirmOpen(false);
    setConfirmError('');
  };

  return {
    button, deploying, confirmOpen, confirmError, refusedFolder, open, close, confirm, revert, clearHistory, sourceLine, sourceError, setSourceLine, setSourceError,
    bootstrap: bootstrapServerGitSource, cancelButton, cancel,
  };
}

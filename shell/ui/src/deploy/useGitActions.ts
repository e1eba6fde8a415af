// The Git actions of the Deploy screen's status panel: pull (with the offer to stash local changes
// that block it), commit and push, the auto-pull switch and the 20 s auto-pull of a local instance.
import { useState } from 'react';
import { gitCommitPush, gitPull, gitStatus, GitPullBlockedError } from '../api';
import { errorText } from '../api/request';
import { usePolling } from '../state/usePolling';
import {
  AUTO_PULL_SKIPPED, PUSH_TIMED_OUT, pullDoneText, pushBlockText, pushDoneText, pushMessage,
} from './gitPanel';
import { IDLE_RUN } from './run';
import type { DeploySettingsState } from './useDeployForm';
import type { DeployRun } from './useDeployRun';
import type { GitWorkingCopy } from './useGitWorkingCopy';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

export const AUTO_PULL_MS = 20000;

export interface GitActionsInputs {
  settings: DeploySettingsState;
  run: DeployRun;
  git: GitWorkingCopy;
  localInstance: boolean;
  setSourceLine: (line: string) => void;
  setSourceError: (line: string) => void;
}

export interface GitActions {
  busy: boolean;
  commitMessage: string;
  setCommitMessage: (message: string) => void;
  lastPushedMessage: string;
  blockedFiles: string[];
  pull: (force?: boolean) => Promise<void>;
  commitPush: () => Promise<void>;
  setAutoPull: (on: boolean) => Promise<void>;
}

export function useGitActions({ settings, run, git, localInstance, setSourceLine, setSourceError }: GitActionsInputs): GitActions {
  const [busy, setBusy] = useState(false);
  const [commitMessage, setCommitMessage] = useState('');
  const [lastPushedMessage, setLastPushedMessage] = useState('');
  const [blockedFiles, setBlockedFiles] = useState<string[]>([]);
  if (settings.switched) {
    if (commitMessage) setCommitMessage('');
    if (lastPushedMessage) setLastPushedMessage('');
    if (blockedFiles.length) setBlockedFiles([]);
  }
  const { latest } = settings;

  const where = () => {
    const folder = latest.current.form.projectFolder.trim();
    return { folder, auth: { branch: latest.current.branch || undefined, connection_id: latest.current.form.selectedConnId || undefined } };
  };

  const pull = async (force = false) => {
    const { folder, auth } = where();
    if (!folder) return;
    setBusy(true);
    setSourceError('');
    setBlockedFiles([]);
    try {
      const answer = await gitPull(folder, auth, force);
      if (answer.status !== 'ok') {
        setSourceError(text(answer.error) || 'Git pull failed');
      } else {
        await git.reloadBranches();
        await git.reloadInfo();
        await git.reloadStatus();
        setSourceLine(pullDoneText(answer.message));
      }
    } catch (error) {
      if (error instanceof GitPullBlockedError) setBlockedFiles(error.blockingFiles);
      setSourceError(errorText(error) || 'Git pull failed');
    } finally {
      setBusy(false);
    }
  };

  const commitPush = async () => {
    const { folder, auth } = where();
    if (!folder) return;
    setBusy(true);
    setSourceError('');
    setSourceLine('');
    let status: Rec;
    try {
      status = await gitStatus(folder, auth);
      git.setStatus(status);
    } catch (error) {
      setSourceError(errorText(error) || 'Could not check repository status before push');
      setBusy(false);
      return;
    }
    const blocked = pushBlockText(status);
    const typed = commitMessage.trim();
    const message = pushMessage(typed, status);
    if (blocked || !message) {
      if (blocked) setSourceError(blocked);
      setBusy(false);
      return;
    }
    setLastPushedMessage(message);
    run.setRun((r) => ({
      ...r,
      log: [typed ? '[Git] Starting commit & push...' : '[Git] Starting push...', typed ? `[Git] Message: "${message}"` : '[Git] Pushing existing local commit(s)...'],
    }));
    const failed = (line: string) => {
      setSourceError(line);
      run.setRun((r) => ({ ...r, log: [...r.log, `[Git] Error: ${line}`] }));
    };
    try {
      const answer = await gitCommitPush(folder, message, auth);
      if (answer.status !== 'ok') {
        failed(text(answer.error) || 'Git commit/push failed');
      } else {
        setSourceLine(pushDoneText(answer.lastCommit, typed));
        run.setRun(IDLE_RUN);
        setCommitMessage('');
        await git.reloadStatus();
        await git.reloadInfo();
      }
    } catch (error) {
      await git.reloadStatus();
      await git.reloadInfo();
      const timedOut = error instanceof DOMException && error.name === 'TimeoutError';
      failed(timedOut ? PUSH_TIMED_OUT : errorText(error) || 'Network error during push');
    } finally {
      setBusy(false);
    }
  };

  const setAutoPull = async (on: boolean) => {
    const next = { ...latest.current.form, autoLocalSync: on };
    settings.patch({ autoLocalSync: on });
    try {
      await settings.saveForm(next);
    } catch (error) {
      run.fail(errorText(error) || 'Could not save auto-sync setting.');
    }
  };

  const config = isMap(latest.current.project.deployConfig) ? latest.current.project.deployConfig : {};
  const folder = settings.form.projectFolder.trim();
  const autoOn = localInstance && settings.gitMode && settings.form.autoLocalSync && folder !== '' && config.gitSourceReady === true;
  usePolling(
    async (signal) => {
      const { auth } = where();
      let status: Rec;
      try {
        status = await gitStatus(folder, auth);
      } catch {
        return;
      }
      if (signal.aborted) return;
      git.setStatus(status);
      if (text(status.fetchError)) return setSourceError(text(status.fetchError));
      if (status.gitEnabled !== true) return;
      if (status.workingTreeClean === false) return setSourceError(AUTO_PULL_SKIPPED);
      let answer: Rec;
      try {
        answer = await gitPull(folder, auth, false);
      } catch {
        return;
      }
      if (signal.aborted) return;
      if (answer.status !== 'ok') return setSourceError(text(answer.error) || 'Auto-pull failed');
      setSourceError('');
      git.setStatus(answer);
      await git.reloadInfo();
      await git.reloadBranches();
      if (answer.behind === 0) setSourceLine(`Auto-pull checked${text(answer.lastCommit) ? ` @ ${text(answer.lastCommit)}` : ''}`);
    },
    AUTO_PULL_MS,
    { enabled: autoOn, immediate: false, key: folder },
  );

  return { busy, commitMessage, setCommitMessage, lastPushedMessage, blockedFiles, pull, commitPush, setAutoPull };
}

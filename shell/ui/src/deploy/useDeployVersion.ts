// The version of the Deploy tab's project: the current version read from its source (the folder, or
// in Git source mode the server's working copy), the bump the user chose, and what the confirmation
// dialog shows from them and the history.
import { useCallback, useEffect, useMemo, useState, type Dispatch, type SetStateAction } from 'react';
import { getLocalVersion, getRemoteVersion } from '../api';
import type { Project } from '../state/projects';
import { gitSourceServerFolder } from './form';
import type { DeployHistory } from './useDeployHistory';
import type { DeploySettingsState } from './useDeployForm';
import { sharedReads, versionState, type SourceMode, type VersionBump, type VersionState } from './versions';

const VERSION_READ_DELAY_MS = 400;

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export interface DeployVersion {
  state: VersionState;
  bump: VersionBump;
  setBump: Dispatch<SetStateAction<VersionBump>>;
  /** Keeps the version a finished job reports. */
  keep: (version: string | undefined) => void;
  /** The last read of a Git source working copy failed. */
  sshError: boolean;
  /** Reads the current version of `folder` (one read per source at a time): false when a Git source read failed. */
  read: (connId: string, folder: string, mode: SourceMode) => Promise<boolean>;
  /** The confirmation dialog opens: a server instance in Git source mode reads its working copy again. */
  readOnOpen: () => void;
  /** The dialog's "Retry" of a failed read. */
  retry: () => void;
}

export function useDeployVersion(project: Project, settings: DeploySettingsState, history: DeployHistory, localInstance: boolean): DeployVersion {
  const [bump, setBump] = useState<VersionBump>('patch');
  const [current, setCurrent] = useState<string | undefined>();
  const [loading, setLoading] = useState(false);
  const [sshError, setSshError] = useState(false);
  if (settings.switched) {
    setCurrent(undefined);
    setSshError(false);
  }

  const { form, gitMode, latest } = settings;
  const connId = form.selectedConnId;
  const folder = gitMode ? gitSourceServerFolder(project, form.projectFolder) : form.projectFolder.trim() || undefined;
  const state = versionState({
    mode: form.sourceMode,
    projectId: project.id,
    currentVersion: current,
    maxVersion: history.maxVersion,
    records: history.records,
    versionLoading: loading,
    historyLoading: history.loading,
    bump,
  });

  const shareRead = useMemo(() => sharedReads<boolean>(), []);
  const read = useCallback(
    (readConnId: string, readFolder: string, mode: SourceMode) =>
      shareRead(`${mode}|${readConnId}|${readFolder}`, async () => {
        const asked = latest.current.project.id;
        setSshError(false);
        setLoading(true);
        try {
          const answer = mode === 'direct_deploy' || !localInstance ? await getLocalVersion(readFolder) : await getRemoteVersion(readConnId, readFolder);
          if (latest.current.project.id === asked) setCurrent(text(answer.version) || undefined);
          return true;
        } catch {
          if (mode === 'direct_deploy') {
            if (latest.current.project.id === asked) setCurrent(undefined);
            return true;
          }
          if (latest.current.project.id === asked) setSshError(true);
          return false;
        } finally {
          setLoading(false);
        }
      }),
    [shareRead, localInstance, latest],
  );

  // Git source mode on a server instance reads the working copy's version by itself, 400 ms after
  // the connection, the mode or the folder last changed.
  useEffect(() => {
    if (!gitMode || localInstance || !connId || !folder) return;
    const timer = setTimeout(() => void read(connId, folder, 'git_source'), VERSION_READ_DELAY_MS);
    return () => clearTimeout(timer);
  }, [gitMode, localInstance, connId, folder, read]);

  const readOnOpen = () => {
    if (gitMode && !localInstance && connId && folder) void read(connId, folder, 'git_source');
  };
  const retry = () => {
    if (connId && folder) void read(connId, folder, form.sourceMode);
  };

  return { state, bump, setBump, keep: setCurrent, sshError, read, readOnOpen, retry };
}

// The deploy history the Deploy screen holds for its project: loaded when the screen opens and when
// the project, mode or tab change, and reloaded after a job ends.
import { useCallback, useEffect, useRef, useState } from 'react';
import { clearDeployHistoryCache, deleteDeployHistory, fetchDeployHistory, getRemoteVersion, listProjectRollbacks, prefetchDeployHistory } from '../api';
import { defaultHistoryRead, historyReadsFor, type HistoryRead, type HistoryRecord, type RollbackArchive } from './history';
import type { SourceMode } from './versions';

export interface DeployHistory {
  records: HistoryRecord[];
  total: number;
  loading: boolean;
  failed: boolean;
  remoteAvailable: boolean;
  maxVersion?: string;
  archives: RollbackArchive[];
  archivesLoading: boolean;
  /** The server's VERSION in the application root (the version that runs there), when it was read. */
  serverVersion?: string;
  load: (read?: Partial<HistoryRead>) => Promise<void>;
  /** Drops the project's cached history and reads it again (after a job ended). */
  reloadAfterJob: () => void;
  clear: () => Promise<void>;
}

/** `tab` is the screen's tab: every change of it reads the history again (twenty records on "history"). */
export function useDeployHistory(projectId: string, mode: SourceMode, tab: string, connectionId: string, remoteAppRoot: string): DeployHistory {
  const [records, setRecords] = useState<HistoryRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [remoteAvailable, setRemoteAvailable] = useState(true);
  const [maxVersion, setMaxVersion] = useState<string | undefined>();
  const [archives, setArchives] = useState<RollbackArchive[]>([]);
  const [archivesLoading, setArchivesLoading] = useState(false);
  const [serverVersion, setServerVersion] = useState<string | undefined>();
  // Counts finished jobs: a rollback changes the archives' meaning and the server's version, not the total.
  const [jobsEnded, setJobsEnded] = useState(0);
  const current = useRef({ projectId, mode });
  current.current = { projectId, mode };

  const load = useCallback(async (read: Partial<HistoryRead> = {}) => {
    const { includeRemote, spinner, limit } = { ...defaultHistoryRead(current.current.mode), ...read };
    const asked = current.current.projectId;
    if (spinner) setLoading(true);
    setFailed(false);
    try {
      const answer = await fetchDeployHistory(limit, 0, asked, includeRemote);
      if (current.current.projectId !== asked) return;
      if (answer.status === 'ok') {
        setRecords(Array.isArray(answer.history) ? (answer.history as HistoryRecord[]) : []);
        setTotal(typeof answer.total === 'number' ? answer.total : 0);
        setMaxVersion(typeof answer.max_version === 'string' && answer.max_version ? answer.max_version : undefined);
        setRemoteAvailable(includeRemote ? answer.remote_history_available !== false : true);
      } else {
        setFailed(true);
      }
    } catch {
      if (current.current.projectId === asked) setFailed(true);
    } finally {
      if (spinner && current.current.projectId === asked) setLoading(false);
    }
  }, []);

  // The reads of an opening screen, a new project, mode or tab.
  const lastProject = useRef<string | null>(null);
  useEffect(() => {
    if (lastProject.current !== projectId) {
      lastProject.current = projectId;
      setRecords([]);
      setTotal(0);
      setMaxVersion(undefined);
    }
    if (mode === 'direct_deploy') void prefetchDeployHistory(projectId);
    void (async () => {
      for (const read of historyReadsFor(mode, tab === 'history')) await load(read);
    })();
  }, [projectId, mode, tab, load]);

  const reloadAfterJob = useCallback(() => {
    clearDeployHistoryCache(current.current.projectId);
    setJobsEnded((n) => n + 1);
    void load();
  }, [load]);

  const clear = useCallback(async () => {
    const asked = current.current.projectId;
    try {
      await deleteDeployHistory(asked);
    } catch {
      /* the answer is ignored */
    }
    clearDeployHistoryCache(asked);
    if (current.current.projectId !== asked) return;
    setRecords([]);
    setTotal(0);
  }, []);

  // The code archives on the server, for "Revert to this version".
  useEffect(() => {
    if (!connectionId || !remoteAppRoot.trim()) {
      setArchives([]);
      setServerVersion(undefined);
      return;
    }
    let alive = true;
    setArchivesLoading(true);
    (async () => {
      try {
        const [answer, running] = await Promise.all([
          listProjectRollbacks(connectionId, projectId, remoteAppRoot.trim()),
          getRemoteVersion(connectionId, remoteAppRoot.trim()).catch(() => undefined),
        ]);
        if (!alive) return;
        setArchives(Array.isArray(answer.rollbacks) ? (answer.rollbacks as RollbackArchive[]) : []);
        const version = running && typeof running.version === 'string' ? running.version.trim() : '';
        setServerVersion(version || undefined);
      } catch (error) {
        console.warn('Could not list rollback archives:', error instanceof Error ? error.message : error);
        if (alive) setArchives([]);
      } finally {
        if (alive) setArchivesLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, [connectionId, projectId, remoteAppRoot, total, jobsEnded]);

  return { records, total, loading, failed, remoteAvailable, maxVersion, archives, archivesLoading, serverVersion, load, reloadAfterJob, clear };
}

// The Git state of the Deploy screen's working copy in Git source mode: the Git info, the sync status
// and the branch list, loaded when the project, mode, folder or branch change and refreshed every 15 s.
import { useCallback, useEffect, useRef, useState } from 'react';
import { gitBranches, gitInfo, gitStatus } from '../api';
import { usePolling } from '../state/usePolling';
import { branchesOf, defaultBranch, resolveDeployBranch } from './branch';

type Rec = Record<string, unknown>;

export const GIT_REFRESH_MS = 15000;

export interface GitWorkingCopy {
  info: Rec | null;
  status: Rec | null;
  branches: string[];
  infoLoading: boolean;
  statusLoading: boolean;
  branchesLoading: boolean;
  setStatus: (status: Rec | null) => void;
  reloadInfo: () => Promise<void>;
  reloadStatus: () => Promise<void>;
  reloadBranches: () => Promise<void>;
  /** The branch Git actions work on (choosing one that it finds). */
  resolveBranch: () => Promise<string>;
}

export interface GitWorkingCopyInputs {
  projectId: string;
  gitMode: boolean;
  folder: string;
  branch: string;
  connectionId: string;
  setBranch: (branch: string) => void;
}

/** The answer kept before when the new one says the same (the screen then renders nothing anew). */
export function sameAnswer(before: Rec | null, answer: Rec | null): Rec | null {
  return before && answer && JSON.stringify(before) === JSON.stringify(answer) ? before : answer;
}

/**
 * One read for the folder the working copy names now: `apply` gets its answer, or `empty` when there
 * is no folder or the read fails; an answer that comes after the folder changed is dropped, with the
 * loading mark left to the read of the new folder. True when a read's answer was applied.
 */
async function loadForFolder<T>(
  live: { current: { dir: string } },
  setLoading: (loading: boolean) => void,
  read: (dir: string) => Promise<T>,
  empty: T,
  apply: (answer: T) => void,
): Promise<boolean> {
  const asked = live.current.dir;
  if (!asked) {
    apply(empty);
    setLoading(false);
    return false;
  }
  setLoading(true);
  let answer = empty;
  try {
    answer = await read(asked);
  } catch {
    answer = empty;
  }
  if (live.current.dir !== asked) return false;
  apply(answer);
  setLoading(false);
  return true;
}

export function useGitWorkingCopy({ projectId, gitMode, folder, branch, connectionId, setBranch }: GitWorkingCopyInputs): GitWorkingCopy {
  const [info, setInfo] = useState<Rec | null>(null);
  const [status, setStatus] = useState<Rec | null>(null);
  const [branches, setBranches] = useState<string[]>([]);
  const [infoLoading, setInfoLoading] = useState(false);
  const [statusLoading, setStatusLoading] = useState(false);
  const [branchesLoading, setBranchesLoading] = useState(false);

  const dir = folder.trim();
  const live = useRef({ dir, branch, connectionId, info, branches, setBranch });
  live.current = { dir, branch, connectionId, info, branches, setBranch };

  // Each load drops an answer that arrives after the folder changed; an empty folder clears instead.
  const loadInfo = useCallback(async () => {
    await loadForFolder(live, setInfoLoading, gitInfo, null, (answer) => setInfo((before) => sameAnswer(before, answer)));
  }, []);

  const loadStatus = useCallback(async () => {
    const read = (asked: string) => gitStatus(asked, { branch: live.current.branch || undefined, connection_id: live.current.connectionId || undefined });
    await loadForFolder(live, setStatusLoading, read, null, (answer) => setStatus((before) => sameAnswer(before, answer)));
  }, []);

  const loadBranches = useCallback(async () => {
    const read = async (asked: string) => branchesOf(await gitBranches(asked));
    let list: string[] = [];
    const apply = (answer: string[]) => {
      list = answer;
      setBranches(answer);
    };
    if (!(await loadForFolder(live, setBranchesLoading, read, [], apply))) return;
    if (!live.current.branch) {
      const pick = defaultBranch(list);
      if (pick) live.current.setBranch(pick);
    }
  }, []);

  // A new project or mode clears everything and loads branches, info and status one after the other;
  // a new folder loads the three at once.
  const seen = useRef<{ projectId: string; gitMode: boolean; dir: string } | null>(null);
  useEffect(() => {
    const before = seen.current;
    seen.current = { projectId, gitMode, dir };
    const fresh = !before || before.projectId !== projectId || before.gitMode !== gitMode;
    if (fresh) {
      setInfo(null);
      setStatus(null);
      setBranches([]);
    }
    if (!gitMode) return;
    if (fresh) {
      void (async () => {
        await loadBranches();
        await loadInfo();
        await loadStatus();
      })();
    } else if (before && before.dir !== dir) {
      void Promise.all([loadBranches(), loadInfo(), loadStatus()]);
    }
  }, [projectId, gitMode, dir, loadBranches, loadInfo, loadStatus]);

  // A newly chosen branch is checked against its upstream.
  const lastBranch = useRef(branch);
  useEffect(() => {
    if (lastBranch.current === branch) return;
    lastBranch.current = branch;
    if (gitMode && branch) void loadStatus();
  }, [branch, gitMode, loadStatus]);

  const ticks = useRef(0);
  usePolling(
    async () => {
      ticks.current += 1;
      await loadInfo();
      if (ticks.current % 4 === 0) await loadStatus();
    },
    GIT_REFRESH_MS,
    { enabled: gitMode && dir !== '', immediate: false, key: dir },
  );

  const resolveBranch = useCallback(
    () =>
      resolveDeployBranch({
        chosen: live.current.branch,
        infoBranch: typeof live.current.info?.branch === 'string' ? live.current.info.branch : '',
        branches: live.current.branches,
        folder: live.current.dir,
        readInfo: gitInfo,
        readBranches: gitBranches,
        keepInfo: setInfo,
        keepBranches: setBranches,
        choose: live.current.setBranch,
      }),
    [],
  );

  return { info, status, branches, infoLoading, statusLoading, branchesLoading, setStatus, reloadInfo: loadInfo, reloadStatus: loadStatus, reloadBranches: loadBranches, resolveBranch };
}

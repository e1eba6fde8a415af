// The deploy run of the Deploy tab: the run the progress card shows, the job it follows, the "Run as"
// role and the note of the next deploy; and the following of a job through its progress answers.
import { useCallback, useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { getActiveDeploy, getDeployProgress, type Answer } from '../api';
import { usePolling } from '../state/usePolling';
import { applyProgress, IDLE_RUN, resumedRun, type RunState } from './run';

export const POLL_MS = 1500;

export interface RunAs {
  id: string;
  label: string;
}

export interface DeployRun {
  run: RunState;
  setRun: Dispatch<SetStateAction<RunState>>;
  /** The job whose progress is polled ('' when none). */
  jobId: string;
  follow: (jobId: string) => void;
  runAs: RunAs;
  setRunAs: Dispatch<SetStateAction<RunAs>>;
  note: string;
  setNote: (note: string) => void;
  /** The run and note of the last render, for steps after an await; a progress answer moves the run at once. */
  latest: RefObject<{ run: RunState; note: string }>;
  /** Shows a message in the run's error line (a failed save or option). */
  fail: (message: string) => void;
}

/** The run's state. It holds no effects: `useDeployProgress` follows the job, after the screen's reads. */
export function useDeployRun(): DeployRun {
  const [run, setRun] = useState<RunState>(IDLE_RUN);
  const [jobId, setJobId] = useState('');
  const [runAs, setRunAs] = useState<RunAs>({ id: 'deploy_agent', label: 'Deploy Agent' });
  const [note, setNote] = useState('');
  const latest = useRef({ run, note });
  latest.current = { run, note };
  const fail = useCallback((message: string) => setRun((r) => ({ ...r, errorMsg: message })), []);
  return { run, setRun, jobId, follow: setJobId, runAs, setRunAs, note, setNote, latest, fail };
}

export interface OwnJobEnd {
  /** The version a completed job of the project on screen reports. */
  keepVersion: (version: string) => void;
  /** Reads the project's history again after its job ended. */
  reloadHistory: () => void;
}

/**
 * Polls the followed job every 1.5 s until it ends, and on opening follows a job already running (the
 * newest deploy of any project). `projectId` is the project on screen: only the end of its own job
 * clears the note, keeps the version and reloads the history.
 */
export function useDeployProgress(r: DeployRun, projectId: string, ownEnd: OwnJobEnd): void {
  const current = useRef({ projectId, ownEnd });
  current.current = { projectId, ownEnd };
  const { latest, setRun, follow, setRunAs, setNote } = r;

  usePolling(
    async (signal) => {
      const jobId = r.jobId;
      let answer: Answer;
      try {
        answer = await getDeployProgress(jobId);
      } catch {
        return; // a failed poll changes nothing
      }
      if (signal.aborted) return;
      const { run: next, end } = applyProgress(latest.current.run, answer, current.current.projectId);
      latest.current.run = next;
      setRun(next);
      if (end.roleLabel) setRunAs((a) => (a.label === end.roleLabel ? a : { ...a, label: end.roleLabel as string }));
      if (!end.ended) return;
      follow('');
      if (!end.ownProject) return;
      if (answer.status === 'completed') {
        if (end.version) current.current.ownEnd.keepVersion(end.version);
        setNote('');
      }
      current.current.ownEnd.reloadHistory();
    },
    POLL_MS,
    { enabled: r.jobId !== '', immediate: false, key: r.jobId },
  );

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const active = await getActiveDeploy();
        const resumed = resumedRun(latest.current.run, active);
        if (!alive || !resumed) return;
        setRun(resumed);
        follow(resumed.jobId);
      } catch {
        /* ignored */
      }
    })();
    return () => {
      alive = false;
    };
  }, [latest, setRun, follow]);
}

// The Firebase deploy job of the Deploy screen: started from the Advanced tab's panel, followed every
// 1.5 s by the screen (so it runs on while another tab shows), the history read again at its end.
import { useState } from 'react';
import { getFirebaseProgress, startFirebaseDeploy } from '../api';
import { errorText } from '../api/request';
import { usePolling } from '../state/usePolling';

export type FirebaseJobState = 'idle' | 'running' | 'completed' | 'error';

export interface FirebaseJob {
  state: FirebaseJobState;
  progress: number;
  log: string[];
  error: string;
  starting: boolean;
  start: (folder: string, firebaseProjectId: string, targets: string[]) => Promise<void>;
}

export const FIREBASE_POLL_MS = 1500;


export function useFirebaseJob(projectId: string, reloadHistory: () => void): FirebaseJob {
  const [jobId, setJobId] = useState('');
  const [state, setState] = useState<FirebaseJobState>('idle');
  const [progress, setProgress] = useState(0);
  const [log, setLog] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [starting, setStarting] = useState(false);

  const start = async (folder: string, firebaseProjectId: string, targets: string[]) => {
    if (!folder.trim() || targets.length === 0) return;
    setStarting(true);
    setError('');
    setLog([]);
    setProgress(0);
    setState('running');
    setJobId('');
    try {
      const request: Record<string, unknown> = { project_folder: folder.trim(), targets, app_project_id: projectId };
      if (firebaseProjectId.trim()) request.firebase_project_id = firebaseProjectId.trim();
      const answer = await startFirebaseDeploy(request);
      if (answer.status === 'started' && typeof answer.job_id === 'string' && answer.job_id) setJobId(answer.job_id);
      else {
        setState('error');
        setError((typeof answer.error === 'string' && answer.error) || 'Failed to start Firebase deployment');
      }
    } catch (failure) {
      setState('error');
      setError(errorText(failure) || 'Failed to start Firebase deployment');
    } finally {
      setStarting(false);
    }
  };

  usePolling(
    async (signal) => {
      const answer = await getFirebaseProgress(jobId);
      if (signal.aborted) return;
      setProgress(typeof answer.progress === 'number' ? answer.progress : 0);
      if (Array.isArray(answer.log)) setLog(answer.log.map((line) => (typeof line === 'string' ? line : JSON.stringify(line))));
      if (answer.status === 'completed') {
        setState('completed');
        setProgress(100);
        setJobId('');
        reloadHistory();
      } else if (answer.status === 'error') {
        setState('error');
        setError((typeof answer.error === 'string' && answer.error) || 'Deployment failed');
        setJobId('');
        reloadHistory();
      }
    },
    FIREBASE_POLL_MS,
    { enabled: jobId !== '', immediate: false, key: jobId },
  );

  return { state, progress, log, error, starting, start };
}

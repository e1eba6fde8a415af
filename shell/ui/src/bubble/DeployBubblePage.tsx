// The deployment bubble window: the active deploy's step and progress.
import { useEffect, useState, type PointerEvent } from 'react';
import { EyeOff, Maximize2, Rocket } from 'lucide-react';
import { bubbleCommand, getActiveDeploy } from '../api';
import { usePolling } from '../state/usePolling';

export function shownPercent(progress: unknown): number {
  const n = typeof progress === 'number' && Number.isFinite(progress) ? progress : 0;
  return Math.max(0, Math.min(100, Math.round(n)));
}

interface BubbleState {
  active: boolean;
  progress: number;
  current?: string;
  namespace?: string;
  status?: string;
}

export const BUBBLE_POLL_MS = 1500;

export function DeployBubblePage() {
  const [state, setState] = useState<BubbleState>({ active: false, progress: 0 });

  useEffect(() => {
    const root = document.documentElement;
    const mount = document.getElementById('root');
    const saved = [root.style.backgroundColor, document.body.style.backgroundColor, mount?.style.backgroundColor ?? ''];
    root.classList.add('deploy-bubble-window');
    document.body.classList.add('deploy-bubble-window');
    root.style.backgroundColor = 'transparent';
    document.body.style.backgroundColor = 'transparent';
    if (mount) mount.style.backgroundColor = 'transparent';
    return () => {
      root.classList.remove('deploy-bubble-window');
      document.body.classList.remove('deploy-bubble-window');
      root.style.backgroundColor = saved[0];
      document.body.style.backgroundColor = saved[1];
      if (mount) mount.style.backgroundColor = saved[2];
    };
  }, []);

  usePolling(async (signal) => {
    try {
      const answer = await getActiveDeploy();
      if (signal.aborted) return;
      if (answer.active !== true) {
        // Forget the finished job, so that the next deploy does not open on its name and progress.
        setState({ active: false, progress: 0 });
        await bubbleCommand('hide_deploy_bubble');
        return;
      }
      setState({
        active: true,
        progress: typeof answer.progress === 'number' ? answer.progress : 0,
        current: typeof answer.current === 'string' ? answer.current : undefined,
        namespace: typeof answer.namespace === 'string' ? answer.namespace : undefined,
        status: typeof answer.status === 'string' ? answer.status : undefined,
      });
    } catch {
      /* keep what is shown */
    }
  }, BUBBLE_POLL_MS);

  const percent = shownPercent(state.progress);
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if ((event.target as HTMLElement).closest('button')) return;
    void bubbleCommand('start_deploy_bubble_drag');
  };
  return (
    <div className="deploy-bubble-shell">
      <div className="deploy-bubble-card" onPointerDown={onPointerDown}>
        <div className="deploy-bubble-header">
          <span className="deploy-bubble-icon">
            <Rocket size={18} />
          </span>
          <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column' }}>
            <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
              Deploying <strong>{state.namespace || 'project'}</strong>
            </span>
            <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{state.current || 'Preparing deployment...'}</span>
          </div>
          <button type="button" className="deploy-bubble-action" title="Open Tessaryn" aria-label="Open Tessaryn" onClick={() => void bubbleCommand('focus_main_window')}>
            <Maximize2 size={14} />
          </button>
          <button
            type="button"
            className="deploy-bubble-action"
            title="Hide deployment status"
            aria-label="Hide deployment status"
            onClick={() => void bubbleCommand('hide_deploy_bubble')}
          >
            <EyeOff size={14} />
          </button>
        </div>
        <div className="deploy-bubble-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div style={{ width: `${percent}%` }} />
        </div>
        <div className="deploy-bubble-footer">
          <span>{state.status === 'starting' ? 'Starting' : 'In progress'}</span>
          <span>{`${percent}%`}</span>
        </div>
      </div>
    </div>
  );
}

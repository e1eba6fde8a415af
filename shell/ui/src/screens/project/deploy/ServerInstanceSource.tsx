// A server instance in Git source mode: the browser-folder upload into the server working copy (then
// the deploy from its confirm step), and the "New code pushed" banner of a teammate's push.
import { useState } from 'react';
import { FolderUp } from 'lucide-react';
import { getPushStatus, markDeployed, receiveAndCommitLocal } from '../../../api';
import { errorText } from '../../../api/request';
import { zipLocalFolder, type FolderHandle } from '../../../files/folderZip';
import type { DeployRun } from '../../../deploy/useDeployRun';
import { usePolling } from '../../../state/usePolling';
import { Button } from '../../../widgets/Button';
import { localDateTime } from '../../../widgets/time';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export const PUSH_STATUS_MS = 30000;

interface DirectoryPicker {
  showDirectoryPicker?: (options?: { mode?: 'read' }) => Promise<FolderHandle>;
}

/** The log lines after a successful upload: the answer split at each escaped line break. */
export function uploadDoneLines(answer: string): string[] {
  return ['[Sync] Success! Server Git Repository updated.', '-'.repeat(34), ...answer.split('\\n')];
}

export function BrowserFolderUpload({ run, workingCopy, resolveBranch, onUploaded }: {
  run: DeployRun;
  workingCopy: string;
  resolveBranch: () => Promise<string>;
  onUploaded: () => void;
}) {
  const [handle, setHandle] = useState<FolderHandle | null>(null);
  const [busy, setBusy] = useState(false);

  const choose = async () => {
    const picker = (window as unknown as DirectoryPicker).showDirectoryPicker;
    if (typeof picker !== 'function') {
      window.alert('Your browser does not support the File System Access API (try Chrome, Edge, or Safari 15.2+).');
      return;
    }
    try {
      setHandle(await picker.call(window, { mode: 'read' }));
    } catch {
      /* a cancelled choice changes nothing */
    }
  };

  const sync = async () => {
    if (!handle) return;
    setBusy(true);
    const add = (...lines: string[]) => run.setRun((r) => ({ ...r, log: [...r.log, ...lines] }));
    run.setRun((r) => ({ ...r, log: ['[Sync] Reading local files and compressing into zip archive...'] }));
    try {
      const archive = await zipLocalFolder(handle);
      const branch = await resolveBranch();
      if (!branch) throw new Error('Choose or initialize a Git branch before syncing.');
      add('[Sync] Uploading to Server Instance Git repository...');
      const answer = await receiveAndCommitLocal(archive, workingCopy, branch);
      add(...uploadDoneLines(answer));
      onUploaded();
    } catch (error) {
      add(`[Sync Error] ${errorText(error) || 'Upload failed'}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="space-y-2" data-testid="browser-upload">
      <p className="text-sm font-medium">Git working copy on target server</p>
      <p className="text-xs text-[var(--pallox-muted)]">Since you are accessing the server instance via a browser, you must grant permission to read your local folder for synchronization.</p>
      <div className="flex flex-wrap gap-2">
        <Button variant="secondary" className="!px-3 !py-1.5 text-xs" onClick={() => void choose()}>
          <FolderUp size={12} /> {handle ? 'Change Local Folder' : 'Select Local Folder'}
        </Button>
        <Button className="!px-3 !py-1.5 text-xs" disabled={!handle || busy} loading={busy} onClick={() => void sync()}>
          Sync to Server
        </Button>
      </div>
      {handle && <p className="text-xs font-mono">{`Selected: ${handle.name}`}</p>}
    </div>
  );
}

/** The latest push event of the working copy that was not deployed yet (polled every 30 s). */
export function usePushNotification(enabled: boolean, workingCopy: string, tab: string) {
  const [event, setEvent] = useState<Rec | null>(null);
  usePolling(
    async (signal) => {
      let answer: Rec;
      try {
        answer = await getPushStatus({ project_folder: workingCopy });
      } catch {
        return;
      }
      if (signal.aborted) return;
      setEvent(answer.has_push === true && answer.deployed !== true ? answer : null);
    },
    PUSH_STATUS_MS,
    { enabled: enabled && workingCopy !== '', immediate: true, key: `${workingCopy}\u0000${tab}` },
  );
  const dismiss = async () => {
    await markDeployed(workingCopy);
    setEvent(null);
  };
  return { event: enabled ? event : null, dismiss };
}

export function PushBanner({ event, canDeploy, onDeploy, onDismiss }: { event: Rec; canDeploy: boolean; onDeploy: () => void; onDismiss: () => Promise<void> }) {
  const [dismissing, setDismissing] = useState(false);
  const parts = [
    text(event.pusher) ? <b key="p">{text(event.pusher)}</b> : null,
    text(event.pushed_at) ? localDateTime(event.pushed_at) : null,
    text(event.commit) ? text(event.commit).slice(0, 7) : null,
    text(event.message) ? `"${text(event.message)}"` : null,
  ].filter((p) => p !== null);
  return (
    <div className="rounded-xl border border-sky-500/30 bg-sky-500/10 p-3 text-sm space-y-2" role="status" data-testid="push-banner">
      <p className="font-semibold text-sky-700 dark:text-sky-300">New code pushed</p>
      <p className="text-xs">
        {parts.map((p, i) => (
          <span key={i}>
            {i > 0 && ' · '}
            {p}
          </span>
        ))}
      </p>
      <div className="flex gap-2">
        <Button className="!px-3 !py-1 text-xs" disabled={!canDeploy} onClick={onDeploy}>
          Deploy now
        </Button>
        <Button
          variant="secondary"
          className="!px-3 !py-1 text-xs"
          loading={dismissing}
          disabled={dismissing}
          onClick={() => {
            setDismissing(true);
            void onDismiss().finally(() => setDismissing(false));
          }}
        >
          Dismiss
        </Button>
      </div>
    </div>
  );
}

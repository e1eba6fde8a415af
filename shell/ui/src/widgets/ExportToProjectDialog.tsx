// Export into a project folder: projects with a local folder first, the others listed but disabled.
import { useEffect, useState } from 'react';
import { errorText } from '../api/request';
import { DialogActions } from './DialogActions';
import { Modal } from './Modal';
import { Button } from './Button';
import type { Project } from '../state/projects';

/** The projects that can take an export (a local folder) and those that cannot, each sorted as given. */
export function splitByLocalFolder(projects: Project[]): { withFolder: Project[]; withoutFolder: Project[] } {
  const withFolder: Project[] = [];
  const withoutFolder: Project[] = [];
  for (const project of projects) {
    if (typeof project.projectFolder === 'string' && project.projectFolder.trim() !== '') withFolder.push(project);
    else withoutFolder.push(project);
  }
  return { withFolder, withoutFolder };
}

export interface ExportToProjectDialogProps {
  open: boolean;
  onClose: () => void;
  title: string;
  /** The sentence that says what is written where. */
  description: string;
  projects: Project[];
  /** Sends the export; answers the backend's body. `dest` of an "ok" answer is shown. */
  onExport: (projectId: string) => Promise<{ status?: string; dest?: string } & Record<string, unknown>>;
  /** Called after an "ok" answer. */
  onExported?: () => void;
}

export function ExportToProjectDialog({ open, onClose, title, description, projects, onExport, onExported }: ExportToProjectDialogProps) {
  const { withFolder, withoutFolder } = splitByLocalFolder(projects);
  const [projectId, setProjectId] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);

  // Opening clears the last result and preselects the first project that has a folder.
  useEffect(() => {
    if (!open) return;
    setResult(null);
    setProjectId(withFolder[0]?.id ?? '');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const run = async () => {
    if (!projectId) return;
    setBusy(true);
    setResult(null);
    try {
      const answer = await onExport(projectId);
      if (answer && answer.status === 'ok') {
        setResult({ ok: true, text: `✓ Exported to ${String(answer.dest ?? '')}` });
        onExported?.();
      } else {
        setResult({ ok: false, text: '✗ Export failed.' });
      }
    } catch (err) {
      const text = errorText(err, 'Export failed.');
      setResult({ ok: false, text: `✗ ${text}` });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onClose={onClose} title={title}>
      <div className="space-y-4 text-sm">
        <p className="text-zinc-600 dark:text-zinc-400">{description}</p>
        <label className="block">
          <span className="block text-xs font-medium text-zinc-500 mb-1">Project</span>
          <select
            value={projectId}
            onChange={(event) => {
              setProjectId(event.target.value);
              setResult(null);
            }}
            className="w-full rounded-md border border-zinc-900/15 dark:border-white/[.12] bg-white dark:bg-zinc-900 px-2 py-1.5"
          >
            {withFolder.length === 0 && <option value="">No project with a local folder</option>}
            {withFolder.map((project) => (
              <option key={project.id} value={project.id}>
                {project.name || project.slug || project.id}
              </option>
            ))}
            {withoutFolder.length > 0 && (
              <optgroup label="No local folder set">
                {withoutFolder.map((project) => (
                  <option key={project.id} value={project.id} disabled>
                    {project.name || project.slug || project.id}
                  </option>
                ))}
              </optgroup>
            )}
          </select>
        </label>
        {result && (
          <p role="status" className={result.ok ? 'text-[#16a34a] dark:text-[#22c55e]' : 'text-red-600 dark:text-red-400'}>
            {result.text}
          </p>
        )}
        <DialogActions onCancel={onClose} cancelLabel="Close">
          <Button onClick={run} disabled={busy || !projectId}>
            {busy ? 'Exporting…' : 'Export'}
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}

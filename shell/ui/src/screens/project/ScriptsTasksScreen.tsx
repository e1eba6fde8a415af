// Scripts and Tasks of a project, one screen in two modes: one-click commands run in the project
// folder with the project's startup script, and quick to-dos with pictures.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { ListTodo, Loader2, Pencil, Play, Plus, RotateCcw, ScrollText, Trash2, X } from 'lucide-react';
import { installLocalLauncher, runCommand, startLocalLauncher } from '../../api';
import { errorText } from '../../api/request';
import { useProjectSave } from '../../projects/save';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions } from '../../widgets/DialogActions';
import { ErrorLine } from '../../widgets/ErrorLine';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { compressPictureFile, safeImageSrc } from '../../widgets/pictures';
import { TextArea, TextField } from '../../widgets/TextField';
import { ProjectTab } from './NoProject';
import {
  defaultScripts, failedRunResult, orderedTasks, resultBadge, runResult, runTimeout, scriptTip, startupCommand, startupSuccessText,
  type RunResult, type Script, type Task,
} from './scripts';

type Rec = Record<string, unknown>;
const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** A row's edit and delete buttons, shown while the row is hovered or has focus. */
function EditDeleteButtons({ onEdit, onDelete }: { onEdit: () => void; onDelete: () => void }) {
  return (
    <span className="flex gap-1 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 focus:opacity-100 transition-opacity">
      <button type="button" title="Edit" onClick={onEdit} className="p-1 text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
        <Pencil size={13} />
      </button>
      <button type="button" title="Delete" onClick={onDelete} className="p-1 text-[var(--pallox-muted)] hover:text-red-500">
        <Trash2 size={13} />
      </button>
    </span>
  );
}

export function ScriptsTasksScreen() {
  return <ProjectTab page={ScriptsTasks} />;
}

function ScriptsTasks({ project }: { project: Project }) {
  const mode = useLocation().pathname.endsWith('/tasks') ? 'tasks' : 'scripts';
  const { save, error: saveError } = useProjectSave();
  const latest = useRef(project);
  latest.current = project;
  const scripts = Array.isArray(project.commands) ? (project.commands as Script[]) : [];
  const tasks = Array.isArray(project.tasks) ? (project.tasks as Task[]) : [];
  const folder = text(project.projectFolder);
  const config = (project.deployConfig && typeof project.deployConfig === 'object' ? project.deployConfig : {}) as Rec;

  const storeScripts = (list: Script[]) => save({ ...latest.current, commands: list });
  const storeTasks = (list: Task[]) => save({ ...latest.current, tasks: list });

  // Seeding: an empty script list gets the seven defaults.
  const seeded = useRef(false);
  useEffect(() => {
    if (scripts.length > 0) {
      seeded.current = false;
      return;
    }
    if (seeded.current) return;
    seeded.current = true;
    void storeScripts(defaultScripts());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scripts.length]);

  // Runs.
  const [running, setRunning] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [results, setResults] = useState<Record<string, RunResult | null>>({});
  const outputRef = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    if (outputRef.current) outputRef.current.scrollTop = outputRef.current.scrollHeight;
  }, [results, expanded]);

  const run = async (script: Script) => {
    if (running) return;
    setRunning(script.id);
    setExpanded(script.id);
    setResults((r) => ({ ...r, [script.id]: null }));
    let result: RunResult;
    try {
      const timeout = runTimeout(script.cmd);
      const request: Parameters<typeof runCommand>[0] = { context: 'local-app', command: script.cmd, project_folder: folder };
      if (timeout !== undefined) request.timeout = timeout;
      result = runResult(await runCommand(request));
    } catch (error) {
      result = failedRunResult(error);
    }
    setResults((r) => ({ ...r, [script.id]: result }));
    setRunning(null);
  };

  // Startup script.
  const [starting, setStarting] = useState(false);
  const [startOk, setStartOk] = useState('');
  const [startError, setStartError] = useState('');
  const runStartup = async () => {
    if (starting) return;
    setStartOk('');
    setStartError('');
    setStarting(true);
    try {
      const dir = folder.trim();
      if (!dir) throw new Error('Set the project folder before installing a startup script.');
      const install = await installLocalLauncher({ project_folder: dir, project_name: text(project.name) });
      const scriptPath = text(install.script_path);
      const current = latest.current;
      const currentConfig = (current.deployConfig && typeof current.deployConfig === 'object' ? current.deployConfig : {}) as Rec;
      await save({
        ...current,
        deployConfig: { ...currentConfig, localLauncherScript: scriptPath, localLauncherCommand: text(currentConfig.localLauncherCommand) || 'npm run dev' },
      });
      await startLocalLauncher({ project_folder: dir, start_command: startupCommand(scriptPath) });
      setStartOk(startupSuccessText(install));
    } catch (error) {
      setStartError(errorText(error, 'Failed to run the startup script'));
    } finally {
      setStarting(false);
    }
  };

  // Script dialog.
  const [scriptDialog, setScriptDialog] = useState<{ open: boolean; editing: Script | null }>({ open: false, editing: null });
  const [label, setLabel] = useState('');
  const [cmd, setCmd] = useState('');
  const openScript = (script: Script | null) => {
    setLabel(script?.label ?? '');
    setCmd(script?.cmd ?? '');
    setScriptDialog({ open: true, editing: script });
  };
  const saveScript = async () => {
    const editing = scriptDialog.editing;
    const list = editing
      ? scripts.map((s) => (s.id === editing.id ? { ...s, label: label.trim(), cmd: cmd.trim() } : s))
      : [...scripts, { id: `cmd_${Date.now()}`, label: label.trim(), cmd: cmd.trim(), context: 'local-app' as const }];
    await storeScripts(list);
    setScriptDialog({ open: false, editing: null });
  };
  const loadDefaults = async () => {
    setResults({});
    await storeScripts(defaultScripts(Date.now()));
  };

  // Task dialog and quick add.
  const [quick, setQuick] = useState('');
  const [taskDialog, setTaskDialog] = useState<{ open: boolean; editing: Task | null }>({ open: false, editing: null });
  const [title, setTitle] = useState('');
  const [images, setImages] = useState<string[]>([]);
  const [imageError, setImageError] = useState('');
  const imageInput = useRef<HTMLInputElement>(null);
  const openTask = (task: Task | null) => {
    setTitle(task?.title ?? '');
    setImages(task?.images ?? []);
    setImageError('');
    setTaskDialog({ open: true, editing: task });
  };
  const closeTask = () => {
    setTaskDialog({ open: false, editing: null });
    setImageError('');
  };
  const saveTask = async () => {
    if (!title.trim()) return;
    const editing = taskDialog.editing;
    const list = editing
      ? tasks.map((t) => (t.id === editing.id ? { ...t, title: title.trim(), images } : t))
      : [...tasks, { id: `tk_${Date.now()}`, title: title.trim(), completed: false, priority: 'med', images }];
    await storeTasks(list);
    closeTask();
  };
  const addImages = async (files: FileList | null) => {
    const chosen = files ? Array.from(files) : [];
    if (imageInput.current) imageInput.current.value = '';
    for (const file of chosen) {
      if (!file.type.startsWith('image/')) continue;
      try {
        const data = await compressPictureFile(file, 800, 0.7);
        setImages((list) => [...list, data]);
      } catch (error) {
        setImageError(errorText(error, 'Failed to add image'));
      }
    }
  };
  const quickAdd = async () => {
    const value = quick.trim();
    if (!value) return;
    await storeTasks([...tasks, { id: `tk_${Date.now()}`, title: value, completed: false, priority: 'med' }]);
    setQuick('');
  };

  // Deletion and preview.
  const [pending, setPending] = useState<{ type: 'script' | 'task'; id: string } | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const confirmDelete = async () => {
    if (!pending) return;
    if (pending.type === 'script') await storeScripts(scripts.filter((s) => s.id !== pending.id));
    else await storeTasks(tasks.filter((t) => t.id !== pending.id));
    setPending(null);
  };
  useEffect(() => {
    if (!preview) return;
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && setPreview(null);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [preview]);

  const expandedResult = expanded ? results[expanded] : undefined;
  const tip = scriptTip(cmd);
  return (
    <div data-testid={`${mode}-screen`}>
      <PageHeader
        title={mode === 'tasks' ? 'Tasks' : 'Scripts'}
        icon={mode === 'tasks' ? <ListTodo size={26} /> : <ScrollText size={26} />}
        actions={
          <Button onClick={() => (mode === 'tasks' ? openTask(null) : openScript(null))}>
            <Plus size={15} /> {mode === 'tasks' ? 'Add Task' : 'Add Script'}
          </Button>
        }
      />
      <ErrorLine text={saveError} className="mb-4 text-sm text-red-500" testId="scripts-save-error" />

      {mode === 'scripts' ? (
        <div className="space-y-4">
          {folder && <p className="font-mono text-xs text-[var(--pallox-muted)]">{folder}</p>}
          <Card className="p-5">
            <h2 className="font-semibold">Project startup script</h2>
            <p className="mt-1 text-sm text-[var(--pallox-muted)]">
              {`Installs Start ${text(project.name)}.command if it is missing, finds available frontend and backend ports, starts the app, and opens the browser.`}
            </p>
            {text(config.localLauncherScript) && <p className="mt-2 text-xs font-mono text-[var(--pallox-muted)]">{`Installed: ${text(config.localLauncherScript)}`}</p>}
            {startOk && <p className="mt-2 text-sm text-[#16a34a] dark:text-[#57d68d]">{startOk}</p>}
            {startError && <p className="mt-2 text-sm text-red-500" data-testid="startup-error">{startError}</p>}
            <Button className="mt-3" disabled={starting || !folder} onClick={() => void runStartup()}>
              <Play size={15} /> {starting ? 'Starting...' : 'Run startup script'}
            </Button>
          </Card>

          {scripts.length === 0 ? (
            <Card className="p-8 text-center">
              <p className="font-semibold">No scripts configured</p>
              <p className="mt-1 text-sm text-[var(--pallox-muted)]">Add common commands to run them with one click.</p>
              <div className="mt-4 flex justify-center gap-2">
                <Button variant="secondary" onClick={() => openScript(null)}>
                  Add Custom Script
                </Button>
                <Button variant="secondary" onClick={() => void loadDefaults()}>
                  Load Defaults
                </Button>
              </div>
            </Card>
          ) : (
            <Card className="divide-y divide-[var(--pallox-border)]" data-testid="script-list">
              {scripts.map((script) => {
                const hasEntry = script.id in results;
                const result = results[script.id];
                return (
                  <div key={script.id} className="group" data-testid={`script-${script.id}`}>
                    <div className="flex items-center gap-3 px-4 py-3">
                      <button
                        type="button"
                        title={`Run ${script.label}`}
                        aria-label={`Run ${script.label}`}
                        disabled={running !== null}
                        onClick={() => void run(script)}
                        className="p-2 rounded-lg bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] disabled:opacity-50"
                      >
                        {running === script.id ? <Loader2 size={14} className="animate-spin" /> : <Play size={14} />}
                      </button>
                      <button type="button" className="flex-1 min-w-0 text-left" onClick={() => hasEntry && setExpanded((e) => (e === script.id ? null : script.id))}>
                        <span className="block text-sm font-medium truncate">{script.label}</span>
                        <span className="block text-xs font-mono text-[var(--pallox-muted)] truncate">{script.cmd}</span>
                      </button>
                      {running === script.id && <span className="rounded-full px-2 py-0.5 text-[10px] font-semibold bg-amber-500/15 text-amber-600">Running...</span>}
                      {result && (
                        <span
                          data-testid="run-badge"
                          className={`rounded-full px-2 py-0.5 text-[10px] font-semibold ${result.exitCode === 0 || result.exitCode === -2 ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'bg-red-500/15 text-red-600'}`}
                        >
                          {resultBadge(result.exitCode)}
                        </span>
                      )}
                      <EditDeleteButtons onEdit={() => openScript(script)} onDelete={() => setPending({ type: 'script', id: script.id })} />
                    </div>
                    {expanded === script.id && hasEntry && (
                      <pre ref={outputRef} className="mx-4 mb-3 max-h-72 overflow-auto rounded-lg bg-black/80 p-3 text-xs font-mono text-zinc-100 whitespace-pre-wrap" data-testid="script-output">
                        {expandedResult ? (
                          expandedResult.stdout || expandedResult.stderr ? (
                            <>
                              {expandedResult.stdout}
                              {expandedResult.stdout && expandedResult.stderr ? '\n' : ''}
                              <span className={expandedResult.exitCode === 0 || expandedResult.exitCode === -2 ? '' : 'text-red-400'}>{expandedResult.stderr}</span>
                            </>
                          ) : (
                            '(no output)'
                          )
                        ) : (
                          'Executing...'
                        )}
                      </pre>
                    )}
                  </div>
                );
              })}
              <div className="px-4 py-3">
                <Button variant="ghost" className="text-xs !px-2 !py-1" onClick={() => void loadDefaults()}>
                  <RotateCcw size={13} /> Reset to defaults
                </Button>
              </div>
            </Card>
          )}
        </div>
      ) : (
        <div className="space-y-4">
          <input
            value={quick}
            onChange={(e) => setQuick(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && void quickAdd()}
            placeholder="Add a task… (press Enter)"
            aria-label="Add a task"
            className="w-full rounded-lg border border-[var(--pallox-border)] bg-[var(--pallox-panel)] px-3 py-2 text-sm outline-none focus:border-[#22c55e]/60"
          />
          {tasks.length === 0 ? (
            <Card className="p-8 text-center">
              <p className="font-semibold">Nothing here yet</p>
              <p className="mt-1 text-sm text-[var(--pallox-muted)]">Quick to-dos for this project.</p>
              <Button className="mt-4" variant="secondary" onClick={() => openTask(null)}>
                Add Task
              </Button>
            </Card>
          ) : (
            <Card className="divide-y divide-[var(--pallox-border)]" data-testid="task-list">
              {orderedTasks(tasks).map((task) => (
                <div key={task.id} className="group flex items-center gap-3 px-4 py-3" data-testid="task-row">
                  <input
                    type="checkbox"
                    checked={task.completed}
                    aria-label={`Done: ${task.title}`}
                    onChange={() => void storeTasks(tasks.map((t) => (t.id === task.id ? { ...t, completed: !t.completed } : t)))}
                  />
                  <span className={`flex-1 min-w-0 text-sm ${task.completed ? 'line-through text-[var(--pallox-muted)]' : ''}`}>{task.title}</span>
                  {(task.images ?? []).slice(0, 4).map((src, i) =>
                    safeImageSrc(src) ? (
                      <button key={i} type="button" onClick={() => setPreview(src)} className="shrink-0">
                        <img src={safeImageSrc(src)} alt="" className="w-8 h-8 rounded object-cover" />
                      </button>
                    ) : null,
                  )}
                  {(task.images ?? []).length > 4 && <span className="text-xs text-[var(--pallox-muted)]">+{(task.images ?? []).length - 4}</span>}
                  <EditDeleteButtons onEdit={() => openTask(task)} onDelete={() => setPending({ type: 'task', id: task.id })} />
                </div>
              ))}
            </Card>
          )}
        </div>
      )}

      <Modal open={scriptDialog.open} onClose={() => setScriptDialog({ open: false, editing: null })} title={scriptDialog.editing ? 'Edit Script' : 'Add Script'}>
        <div className="space-y-4">
          <TextField label="Label" autoFocus value={label} placeholder="Build for Production" onChange={(e) => setLabel(e.target.value)} />
          <TextArea
            label="Command"
            mono
            rows={3}
            value={cmd}
            placeholder="npm run build"
            onChange={(e) => setCmd(e.target.value)}
            hint={`Runs in the project root: ${folder || '(no folder set)'}. Chain steps with && or ; — cd /some/path bash script.sh is invalid shell; use cd /some/path && bash script.sh.`}
          />
          {tip && <p className="text-xs text-amber-500">{tip}</p>}
          <DialogActions onCancel={() => setScriptDialog({ open: false, editing: null })} variant="ghost">
            <Button disabled={!label.trim() || !cmd.trim()} onClick={() => void saveScript()}>
              {scriptDialog.editing ? 'Save Changes' : 'Add Script'}
            </Button>
          </DialogActions>
        </div>
      </Modal>

      <Modal open={taskDialog.open} onClose={closeTask} title={taskDialog.editing ? 'Edit Task' : 'Add Task'}>
        <div className="space-y-4">
          <TextField
            label="What needs doing?"
            autoFocus
            value={title}
            placeholder="Fix login redirect, update API keys..."
            onChange={(e) => setTitle(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && void saveTask()}
          />
          <div>
            <span className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Images</span>
            <div className="flex flex-wrap gap-2">
              {images.map((src, i) => (
                <span key={i} className="relative">
                  <img src={safeImageSrc(src)} alt="" className="w-16 h-16 rounded object-cover" data-testid="task-image" />
                  <button type="button" title="Remove image" onClick={() => setImages((list) => list.filter((_, j) => j !== i))} className="absolute -top-1.5 -right-1.5 rounded-full bg-black/70 text-white p-0.5">
                    <X size={10} />
                  </button>
                </span>
              ))}
              <button type="button" title="Add images" onClick={() => imageInput.current?.click()} className="w-16 h-16 rounded border border-dashed border-[var(--pallox-border)] flex items-center justify-center text-[var(--pallox-muted)]">
                <Plus size={16} />
              </button>
              <input ref={imageInput} type="file" accept="image/*" multiple className="hidden" onChange={(e) => void addImages(e.target.files)} data-testid="task-image-input" />
            </div>
            <p className="mt-1 text-xs text-[var(--pallox-muted)]">Images are compressed to save space.</p>
            {imageError && <p className="mt-1 text-xs text-red-500">{imageError}</p>}
          </div>
          <DialogActions onCancel={closeTask} variant="ghost">
            <Button disabled={!title.trim()} onClick={() => void saveTask()}>
              {taskDialog.editing ? 'Save' : 'Add Task'}
            </Button>
          </DialogActions>
        </div>
      </Modal>

      <Modal open={pending !== null} onClose={() => setPending(null)} title="Confirm Delete">
        <p className="text-sm">{`Are you sure you want to delete this ${pending?.type ?? 'script'}? This cannot be undone.`}</p>
        <div className="mt-6 flex justify-end gap-2">
          <Button variant="ghost" onClick={() => setPending(null)}>
            Cancel
          </Button>
          <Button variant="danger" onClick={() => void confirmDelete()}>
            Delete
          </Button>
        </div>
      </Modal>

      {preview && (
        <div className="fixed inset-0 z-[2000] bg-black/90 flex items-center justify-center" onClick={() => setPreview(null)} role="dialog" aria-label="Picture preview">
          <img src={safeImageSrc(preview)} alt="" className="max-h-[90vh] max-w-[90vw]" onClick={(e) => e.stopPropagation()} />
          <button type="button" onClick={() => setPreview(null)} className="absolute top-4 right-4 rounded-full bg-white/10 text-white px-3 py-1.5 text-sm">
            Close
          </button>
        </div>
      )}
    </div>
  );
}

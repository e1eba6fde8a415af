// The project overview's state: the Git facts of its folder, the framework core's versions and
// install, the environment drift, the notes saved as they are typed, the copied palette chip, the
// details editor (save and delete) and the sync server setup.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { useNavigate } from 'react-router';
import { checkZomVersions, getProjectEnvDrift, gitInfo, gitSetupRemote, scaffoldZom, type Answer } from '../api';
import { errorText } from '../api/request';
import { formFromProject, projectKey, projectWithDetails, type ProjectForm } from '../projects/rules';
import { useProjectSave } from '../projects/save';
import { projectWithGitFacts } from '../screens/project/overview';
import { useConnections } from '../state/connections';
import { useProjects, type Project } from '../state/projects';
import { copyToClipboard, type SavedConnection } from '../widgets/util';

export const NOTES_DELAY_MS = 800;
const SAVED_MS = 2000;
const COPIED_MS = 1500;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

type Save = (project: Project) => Promise<boolean>;

export interface EnvDrift {
  missing_keys?: string[];
  extra_keys?: string[];
  matched_keys?: string[];
}

/** The Git card: the facts are read when the folder has none yet, and again on "Refresh". */
function useGitFacts(project: Project, latest: RefObject<Project>, save: Save) {
  const folder = text(project.projectFolder);
  const [busy, setBusy] = useState(false);
  const refresh = useCallback(async () => {
    const current = latest.current;
    const dir = text(current.projectFolder);
    if (!dir) return;
    setBusy(true);
    let answer: Answer | null;
    try {
      answer = await gitInfo(dir);
    } catch {
      answer = null;
    }
    await save(projectWithGitFacts(latest.current, answer, text(current.repoUrl)));
    setBusy(false);
  }, [save, latest]);
  useEffect(() => {
    if (folder && project.gitEnabled === undefined) void refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder, project.gitEnabled]);
  return { busy, refresh };
}

/** The ZOM Core card: the project's and the golden version, and the install into the folder. */
function useCoreVersions(project: Project) {
  const folder = text(project.projectFolder);
  const [versions, setVersions] = useState<{ project?: string; golden?: string }>({});
  const [failure, setFailure] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const check = useCallback(async () => {
    if (!folder) return;
    setChecking(true);
    const answer = await checkZomVersions(folder);
    setVersions({ project: answer.project, golden: answer.golden });
    setFailure(answer.failure ?? null);
    setChecking(false);
  }, [folder]);
  useEffect(() => {
    void check();
  }, [check]);

  const install = async () => {
    if (versions.project && !window.confirm(`This project already has ZOM Core (v${versions.project}). Re-installing replaces files under server/zom (config may be regenerated if missing). Continue?`)) return;
    setInstalling(true);
    const dir = folder.trim();
    try {
      const answer = await scaffoldZom({ project_folder: dir, project_name: text(project.name).trim(), zom_port: Number(project.port) || 8000 });
      if (answer.status === 'ok') {
        await check();
        if (answer.database_initialized === true) window.alert(`ZOM Core installed with database initialized at:\n${dir}/server/zom`);
        else if (answer.database_init_error) window.alert(`ZOM Core installed, but database init failed:\n${String(answer.database_init_error)}\n\nStart the ZOM server once to initialize the database.`);
        else window.alert(`ZOM Core installed at:\n${dir}/server/zom`);
      } else {
        window.alert(`ZOM install failed: ${answer.error ? String(answer.error) : 'Unknown error'}`);
      }
    } catch (error) {
      console.error('ZOM scaffold failed:', error);
      window.alert(`ZOM install failed: ${errorText(error) || 'Cannot reach backend. Is Tessaryn running?'}`);
    } finally {
      setInstalling(false);
    }
  };
  return { versions, failure, checking, installing, install };
}

/** The Environment Drift card: the deployed server's variables against the workspace's. */
function useEnvDrift(project: Project) {
  const key = projectKey(project);
  const [result, setResult] = useState<EnvDrift | null>(null);
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);
  const calculate = async () => {
    setRunning(true);
    setError('');
    try {
      const answer = await getProjectEnvDrift(key);
      if (answer.success === true && answer.data && typeof answer.data === 'object') setResult(answer.data as EnvDrift);
      else setError('Failed to calculate drift');
    } catch (e) {
      setError(errorText(e) || 'Unknown error');
    } finally {
      setRunning(false);
    }
  };
  return { result, error, running, calculate };
}

/**
 * The notes: saved (trimmed) 0.8 s after the last keystroke, "Saved" for 2 s after; a stored text
 * that changed elsewhere replaces the field unless the field holds it already (blanks aside).
 */
function useProjectNotes(project: Project, latest: RefObject<Project>, save: Save) {
  const [value, setValue] = useState(text(project.notes));
  const [state, setState] = useState<'' | 'saving' | 'saved'>('');
  const notesTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    setValue((current) => (current.trim() === text(project.notes) ? current : text(project.notes)));
  }, [project.notes]);
  useEffect(
    () => () => {
      if (notesTimer.current) clearTimeout(notesTimer.current);
      if (savedTimer.current) clearTimeout(savedTimer.current);
    },
    [],
  );
  const edit = (next: string) => {
    setValue(next);
    if (notesTimer.current) clearTimeout(notesTimer.current);
    notesTimer.current = setTimeout(async () => {
      setState('saving');
      const ok = await save({ ...latest.current, notes: next.trim() });
      setState(ok ? 'saved' : '');
      if (savedTimer.current) clearTimeout(savedTimer.current);
      if (ok) savedTimer.current = setTimeout(() => setState(''), SAVED_MS);
    }, NOTES_DELAY_MS);
  };
  return { value, state, edit };
}

/** The palette chips: the one copied last says "Copied" for 1.5 s. */
function useCopiedChip() {
  const [copied, setCopied] = useState<number | null>(null);
  const copy = async (index: number, hex: string) => {
    await copyToClipboard(hex);
    setCopied(index);
    setTimeout(() => setCopied((c) => (c === index ? null : c)), COPIED_MS);
  };
  return { copied, copy };
}

/** The details editor: opened on the stored project; a save under a new name moves to the new address. */
function useDetailsEditor(project: Project, latest: RefObject<Project>, save: Save) {
  const { deleteProject } = useProjects();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<ProjectForm>(() => formFromProject(project));
  const show = () => {
    setForm(formFromProject(project));
    setOpen(true);
  };
  const saveDetails = async () => {
    const next = projectWithDetails(latest.current, form, project);
    if (!next) return;
    if (await save(next)) {
      setOpen(false);
      if (next.slug !== text(project.slug)) navigate(`/projects/${next.slug}/overview`, { replace: true });
    }
  };
  const remove = async () => {
    try {
      await deleteProject(project.id);
      setOpen(false);
      navigate('/projects');
    } catch (error) {
      window.alert(`Could not delete the project: ${errorText(error) || 'Unknown error'}`);
    }
  };
  return { open, close: () => setOpen(false), form, setForm, show, save: saveDetails, remove };
}

/** "Setup Sync Server": a bare repository on the project's server that the folder pushes to. */
function useSyncServer(project: Project, connection: SavedConnection | undefined, onDone: () => void) {
  const [open, setOpen] = useState(false);
  const [path, setPath] = useState('');
  const [running, setRunning] = useState(false);
  const show = () => {
    setPath(`/root/repos/${text(project.slug)}.git`);
    setOpen(true);
  };
  const run = async () => {
    if (!connection) return;
    setRunning(true);
    try {
      const answer: Answer = await gitSetupRemote({
        host: connection.host, port: connection.port, username: connection.username, connection_id: connection.id, remote_folder: path.trim(),
        local_project_folder: text(project.projectFolder),
      });
      if (answer.status === 'warning') window.alert(String(answer.message ?? ''));
      if (answer.status === 'ok' || answer.status === 'warning') {
        setOpen(false);
        onDone();
      } else window.alert(`Failed: ${String(answer.error ?? '')}`);
    } catch (error) {
      window.alert(`Error: ${errorText(error)}`);
    } finally {
      setRunning(false);
    }
  };
  return { open, close: () => setOpen(false), path, setPath, running, show, run };
}

export function useOverviewState(project: Project) {
  const { projects } = useProjects();
  const { connections } = useConnections();
  const { save, error: saveError } = useProjectSave();
  const connection = typeof project.serverId === 'string' ? connections[project.serverId] : undefined;
  const latest = useRef(project);
  latest.current = project;

  const git = useGitFacts(project, latest, save);
  const core = useCoreVersions(project);
  const drift = useEnvDrift(project);
  const notes = useProjectNotes(project, latest, save);
  const chips = useCopiedChip();
  const editor = useDetailsEditor(project, latest, save);
  const sync = useSyncServer(project, connection, () => void git.refresh());
  const connectionList = useMemo(() => Object.values(connections), [connections]);

  return {
    projects, connection, connections: connectionList, saveError, git, core, drift, notes, chips, editor, sync,
    /** The infrastructure cost card's save. */
    saveCost: (cost: unknown) => void save({ ...latest.current, cost }),
  };
}

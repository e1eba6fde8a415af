// The Deploy tab's settings form: its values for the project on screen, the server chooser, the
// scope chips and the remembered folder that follow the stored project, the chosen branch, and the
// saves (the Save button, a scope chip, the local launcher).
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { saveProjectDeployEnv } from '../api';
import { errorText } from '../api/request';
import { deployDefaultsForProject, projectFolderStorageKey, storesProjectFolder } from '../projects/deployDefaults';
import { withClearedKeys } from '../projects/save';
import { useConnections } from '../state/connections';
import { useProjects, type Project } from '../state/projects';
import type { SavedConnection } from '../widgets/util';
import {
  buildDeployConfigFromForm, chooseConnectionId, firstMessage, formMessages, projectWithForm, secretPayload, serviceNameForProbe, sourceModeOf,
  withScope, type DeployForm, type DeployScope, type FormMessages, type PairedServerFields,
} from './form';

const SAVED_MS = 2200;

type Rec = Record<string, unknown>;
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

function storedFolder(project: Project): string | null {
  try {
    return window.localStorage.getItem(projectFolderStorageKey(project));
  } catch {
    return null;
  }
}

/** The paired team server fields a project was saved with. */
function pairedOf(project: Project): PairedServerFields {
  const config = isMap(project.deployConfig) ? project.deployConfig : {};
  const get = (key: string) => (typeof config[key] === 'string' ? (config[key] as string) : '');
  return { teamServerUrl: get('teamServerUrl'), teamServerToken: get('teamServerToken'), lastKnownServerCommit: get('lastKnownServerCommit') };
}

function formFor(project: Project, connections: SavedConnection[]): DeployForm {
  return {
    ...deployDefaultsForProject(project, storedFolder(project)),
    sourceMode: sourceModeOf(project),
    selectedConnId: chooseConnectionId('', project.serverId, connections),
  };
}

export interface DeploySettingsState {
  form: DeployForm;
  patch: (change: Partial<DeployForm>) => void;
  /**
   * The fresh form of a project that has just replaced the one on screen, only in the render that
   * notices it (else null): the other hooks of the screen reset their project's state with it.
   */
  switched: DeployForm | null;
  /** The saved connections, each with its id. */
  connections: SavedConnection[];
  /** The chosen server's connection. */
  connection?: SavedConnection;
  gitMode: boolean;
  messages: FormMessages;
  checksPass: boolean;
  /** The service name the port check and the quick actions use. */
  service: string;
  /** The branch a Git source deploy works on ('' until one is chosen or found). */
  branch: string;
  setBranch: Dispatch<SetStateAction<string>>;
  saving: boolean;
  /** When the last save succeeded (0: "Saved" is not shown). */
  justSaved: number;
  /** The paired team server's address, token and last known head (saved with the project). */
  paired: PairedServerFields;
  setPaired: (change: PairedServerFields) => void;
  /** The project, projects, form, branch and paired server of the last render, for steps after an await. */
  latest: RefObject<{ project: Project; projects: Project[]; form: DeployForm; branch: string; paired: PairedServerFields }>;
  /** Saves the project over the stored one, sending keys it cleared. */
  saveProject: (next: Project) => Promise<void>;
  /** Saves the form (and `extra` deploy settings) into the project. */
  saveForm: (form: DeployForm, extra?: Rec) => Promise<void>;
  /** The Save button: the backend secrets, then the form. */
  save: () => Promise<void>;
  /** A scope chip: the form changes and is saved at once. */
  changeScope: (key: keyof DeployScope, value: boolean) => Promise<void>;
  /** The local dev launcher's settings; false when the save failed. */
  saveLauncher: (deployConfig: Rec) => Promise<boolean>;
}

/** `onError` shows a failed save in the run's error line. */
export function useDeployForm(project: Project, onError: (message: string) => void): DeploySettingsState {
  const { projects, updateProject } = useProjects();
  const { connections: saved } = useConnections();
  const connections = useMemo<SavedConnection[]>(
    () => Object.entries(saved).map(([id, c]) => ({ ...c, id: typeof c.id === 'string' && c.id ? c.id : id })),
    [saved],
  );

  const [form, setForm] = useState<DeployForm>(() => formFor(project, connections));
  const [branch, setBranch] = useState('');
  const [paired, setPairedState] = useState<PairedServerFields>(() => pairedOf(project));
  const [saving, setSaving] = useState(false);
  const [justSaved, setJustSaved] = useState(0);

  // A different project re-derives the form (a running poll goes on).
  const [formProject, setFormProject] = useState(project.id);
  let switched: DeployForm | null = null;
  if (formProject !== project.id) {
    switched = formFor(project, connections);
    setFormProject(project.id);
    setForm(switched);
    setBranch('');
    setPairedState(pairedOf(project));
    setJustSaved(0);
  }

  const latest = useRef({ project, projects, form, branch, paired });
  latest.current = { project, projects, form, branch, paired };
  const setPaired = useCallback((change: PairedServerFields) => {
    latest.current = { ...latest.current, paired: { ...latest.current.paired, ...change } };
    setPairedState(latest.current.paired);
  }, []);
  const patch = useCallback((change: Partial<DeployForm>) => setForm((f) => ({ ...f, ...change })), []);

  // The server chooser follows the saved connections and the project's server.
  useEffect(() => {
    if (connections.length === 0) return;
    setForm((f) => {
      const id = chooseConnectionId(f.selectedConnId, project.serverId, connections);
      return id === f.selectedConnId ? f : { ...f, selectedConnId: id };
    });
  }, [connections, project.id, project.serverId]);

  // The four scope chips follow the stored options (a save elsewhere changes them).
  const config = isMap(project.deployConfig) ? project.deployConfig : {};
  const storedScope = [config.deployFrontend, config.deployBackend, config.rebuildFrontend, config.runMigrations].map(String).join('|');
  const seenScope = useRef(storedScope);
  useEffect(() => {
    if (seenScope.current === storedScope) return;
    seenScope.current = storedScope;
    const d = deployDefaultsForProject(latest.current.project);
    setForm((f) => ({ ...f, deployFrontend: d.deployFrontend, deployBackend: d.deployBackend, rebuildFrontend: d.rebuildFrontend, runMigrations: d.runMigrations }));
  }, [storedScope]);

  // A typed absolute folder is remembered for the project in this browser.
  useEffect(() => {
    if (!storesProjectFolder(form.projectFolder)) return;
    try {
      window.localStorage.setItem(projectFolderStorageKey(latest.current.project), form.projectFolder);
    } catch {
      /* not remembered */
    }
  }, [form.projectFolder]);

  // "Saved" shows for 2.2 s; leaving the screen cancels the timer.
  useEffect(() => {
    if (!justSaved) return;
    const timer = setTimeout(() => setJustSaved(0), SAVED_MS);
    return () => clearTimeout(timer);
  }, [justSaved]);

  const connection = connections.find((c) => c.id === form.selectedConnId);
  const messages = useMemo(() => formMessages(form, project, projects), [form, project, projects]);
  const checksPass = firstMessage(messages) === '';

  const saveProject = useCallback(
    async (next: Project) => {
      const before = latest.current.projects.find((p) => p.id === next.id) ?? latest.current.project;
      await updateProject(withClearedKeys(before, next));
    },
    [updateProject],
  );
  const saveForm = useCallback(
    (f: DeployForm, extra: Rec = {}) => {
      const p = latest.current.project;
      return saveProject(projectWithForm(p, f, { ...buildDeployConfigFromForm(p, f, latest.current.paired), ...extra }));
    },
    [saveProject],
  );

  const save = async () => {
    const first = firstMessage(messages);
    if (first || !checksPass) return onError(first || 'Fix validation errors before saving.');
    setSaving(true);
    try {
      const secrets = secretPayload(form.envVarRows);
      await saveProjectDeployEnv(project.id, secrets.env_vars, secrets.preserve_keys);
      await saveForm(form);
      setJustSaved(Date.now());
    } catch (error) {
      onError(errorText(error) || 'Could not save deploy settings.');
    } finally {
      setSaving(false);
    }
  };

  const changeScope = async (key: keyof DeployScope, value: boolean) => {
    const next = withScope(latest.current.form, key, value);
    setForm(next);
    try {
      await saveForm(next);
    } catch (error) {
      onError(errorText(error) || 'Could not save deploy option.');
    }
  };

  const saveLauncher = useCallback(
    async (deployConfig: Rec) => {
      try {
        await saveProject({ ...latest.current.project, deployConfig });
        return true;
      } catch (error) {
        onError(errorText(error) || 'Could not save deploy settings.');
        return false;
      }
    },
    [saveProject, onError],
  );

  return {
    form, patch, switched, connections, connection, gitMode: form.sourceMode === 'git_source', messages, checksPass,
    service: serviceNameForProbe(form, project), branch, setBranch, paired, setPaired, saving, justSaved, latest, saveProject, saveForm, save, changeScope, saveLauncher,
  };
}

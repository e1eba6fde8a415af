// Saving a project record. The registry keeps every key the page leaves out unless the key is one the
// page manages, so a key the user cleared must be sent empty ("" for text, null otherwise), or the
// stored value comes back. `useProjectSave` stores a record that way and keeps the failure text.
import { useCallback, useState } from 'react';
import { useProjects, type Project } from '../state/projects';

/** Top-level keys the registry drops when a sync leaves them out. */
export const UI_MANAGED_TOP_LEVEL_KEYS: ReadonlySet<string> = new Set([
  'id', 'apis', 'icon', 'name', 'port', 'slug', 'tasks', 'assets', 'status', 'prompts', 'commands', 'serverId',
  'thumbnail', 'gitEnabled', 'sourceMode', 'adminLogins', 'codeChanges', 'description', 'colorPalette', 'deployConfig',
  'projectFolder', 'cloudResources', 'serverLocation',
]);

/** `deployConfig` keys the registry drops when a sync leaves them out. */
export const UI_MANAGED_DEPLOY_CONFIG_KEYS: ReadonlySet<string> = new Set([
  'envVars', 'webRoot', 'namespace', 'routePrefix', 'serviceName', 'autoRollback', 'autoLocalSync', 'deployBackend',
  'deployPreview', 'remoteAppRoot', 'runMigrations', 'deployFrontend', 'rebuildFrontend', 'requireCleanTree',
]);

type Rec = Record<string, unknown>;

const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);

/** The empty value that clears a key: "" where the old value was text, null otherwise. */
export function clearedValue(previous: unknown): '' | null {
  return typeof previous === 'string' ? '' : null;
}

function fillCleared(before: Rec, after: Rec, managed: ReadonlySet<string>): Rec {
  const out: Rec = { ...after };
  for (const key of Object.keys(before)) {
    if (managed.has(key) || key in out) continue;
    if (before[key] === undefined || before[key] === null || before[key] === '') continue;
    out[key] = clearedValue(before[key]);
  }
  return out;
}

/**
 * The record to send for `after`, given the stored `before`: every key `before` holds that `after`
 * dropped and the registry would carry forward is sent as "" (text) or null, at the top level and
 * inside `deployConfig`. Managed keys stay left out: the registry drops those by itself.
 */
export function withClearedKeys(before: Project | null | undefined, after: Project): Project {
  if (!before) return after;
  const out = fillCleared(before, after, UI_MANAGED_TOP_LEVEL_KEYS) as Project;
  if (isMap(before.deployConfig)) {
    const config = isMap(after.deployConfig) ? after.deployConfig : {};
    out.deployConfig = fillCleared(before.deployConfig, config, UI_MANAGED_DEPLOY_CONFIG_KEYS);
  }
  return out;
}

/** "Not saved: <error>". */
export function notSavedText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return `Not saved: ${text || 'Unknown error'}`;
}

export interface ProjectSave {
  /** Stores the record (cleared keys sent empty); resolves to true when the registry took it. */
  save: (project: Project) => Promise<boolean>;
  /** "Not saved: …" after a failed store, until the next store succeeds. */
  error: string;
  clearError: () => void;
}

export function useProjectSave(): ProjectSave {
  const { projects, updateProject } = useProjects();
  const [error, setError] = useState('');
  const save = useCallback(
    async (project: Project) => {
      const before = projects.find((p) => p.id === project.id);
      try {
        await updateProject(withClearedKeys(before, project));
        setError('');
        return true;
      } catch (failure) {
        setError(notSavedText(failure));
        return false;
      }
    },
    [projects, updateProject],
  );
  const clearError = useCallback(() => setError(''), []);
  return { save, error, clearError };
}

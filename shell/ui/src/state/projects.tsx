// The registered projects, sorted by name, and the project the user works in.
import { createContext, useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { useRequired } from './useRequired';
import { getProjects, prefetchDeployHistory, revisionsOf, staleListOf, syncProjectsToMCP } from '../api';
import { sortProjectsByName } from '../widgets/util';

export interface Project {
  id: string;
  slug?: string;
  name?: string;
  domain?: string;
  serverId?: string;
  projectFolder?: string;
  port?: number | string;
  deployConfig?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface ProjectsState {
  projects: Project[];
  activeProject: Project | null;
  /** Whether the list has been read from the backend (no write is sent before it has). */
  loaded: boolean;
  /** Reads the projects from the backend: two attempts, 750 ms apart. */
  loadProjects: (signal?: AbortSignal) => Promise<void>;
  addProject: (project: Project) => Promise<void>;
  updateProject: (project: Project) => Promise<void>;
  deleteProject: (projectId: string) => Promise<void>;
  /** Makes a project the active one (null: none) and warms its deploy history. */
  selectProject: (project: Project | null) => void;
}

const ProjectsContext = createContext<ProjectsState | null>(null);

export function useProjects(): ProjectsState {
  return useRequired(ProjectsContext, 'useProjects must be used within a ProjectsProvider');
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export const NOT_LOADED_TEXT = 'The project list could not be read from the backend yet; nothing was saved. Check the connection and try again.';
export const CHANGED_ELSEWHERE_TEXT = 'This project was changed in another window meanwhile; the list now shows the saved state. Nothing of yours was saved: make the change again.';

/**
 * Whether a project is as this page last read or wrote it: its revision then (`known`, none for a project
 * the page did not have) and now (`current`, none when the registry no longer holds it) are the same.
 */
export function unchangedSince(known: Record<string, string>, current: Record<string, string>, id: string): boolean {
  return known[id] === current[id];
}

/**
 * Holds the projects of the registry and writes them back. A write is based on the list as last read
 * from the backend (or as last written) and carries that list's revision; when the backend finds the
 * list changed meanwhile (another window, the desktop beside the browser) it answers with the current
 * list, which replaces the page's. The change is then made again on the current list when it cannot
 * undo another's: a new project always, an edit or a delete only when that project is as this page
 * knew it; otherwise the write fails with CHANGED_ELSEWHERE_TEXT. Nothing is written before the list
 * has been read.
 */
export function ProjectsProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [activeProject, setActiveProject] = useState<Project | null>(null);
  const [loaded, setLoaded] = useState(false);
  const projectsRef = useRef<Project[]>([]);
  /** The revision the list in projectsRef was read or written at; null until read. */
  const revisionRef = useRef<string | null>(null);
  /** The revision of each project then, by id. */
  const revisionsRef = useRef<Record<string, string>>({});
  /**
   * Counts the times the list was replaced. A read answered after the list changed since it was sent
   * is older than what the page holds (a write of this page, or a read answered first) and is dropped.
   */
  const changesRef = useRef(0);

  const replaceProjects = useCallback((list: Project[]) => {
    changesRef.current += 1;
    projectsRef.current = list;
    setProjects(list);
  }, []);

  const takeCurrent = useCallback(
    (list: Project[], revision: string, revisions: Record<string, string>) => {
      revisionRef.current = revision;
      revisionsRef.current = revisions;
      replaceProjects(sortProjectsByName(list));
      setLoaded(true);
      setActiveProject((active) => (active ? (list.find((p) => p.id === active.id) ?? null) : active));
    },
    [replaceProjects],
  );

  const loadProjects = useCallback(
    async (signal?: AbortSignal) => {
      for (let attempt = 0; attempt < 2 && !signal?.aborted; attempt += 1) {
        try {
          const changesBefore = changesRef.current;
          const answer = await getProjects();
          if (changesRef.current !== changesBefore) break;
          if (!signal?.aborted && answer.status === 'ok' && Array.isArray(answer.projects)) {
            takeCurrent(answer.projects as Project[], typeof answer.revision === 'string' ? answer.revision : '', revisionsOf(answer.revisions));
          }
          break;
        } catch {
          if (attempt === 0) await wait(750);
        }
      }
    },
    [takeCurrent],
  );

  /**
   * Writes `change(list)` based on the list as read. `mayRedo(current)` says whether the change may be
   * made again on the current list after the backend refused a stale one.
   */
  const commit = useCallback(
    async (
      change: (list: Project[]) => Project[],
      mayRedo: (known: Record<string, string>, current: Record<string, string>) => boolean,
      optimistic: boolean,
    ) => {
      if (revisionRef.current === null) await loadProjects();
      for (let attempt = 0; ; attempt += 1) {
        const base = revisionRef.current;
        if (base === null) throw new Error(NOT_LOADED_TEXT);
        const list = sortProjectsByName(change(projectsRef.current));
        if (optimistic) replaceProjects(list);
        try {
          const answer = await syncProjectsToMCP(list, base);
          // An answer without a revision (an older backend) leaves the next write to read the list first.
          revisionRef.current = typeof answer.revision === 'string' ? answer.revision : null;
          revisionsRef.current = revisionsOf(answer.revisions);
          replaceProjects(list);
          return;
        } catch (error) {
          const stale = staleListOf(error);
          if (!stale) throw error;
          const redo = attempt < 3 && mayRedo(revisionsRef.current, stale.revisions);
          takeCurrent(stale.projects as Project[], stale.revision, stale.revisions);
          if (!redo) throw new Error(CHANGED_ELSEWHERE_TEXT);
        }
      }
    },
    [loadProjects, replaceProjects, takeCurrent],
  );

  const addProject = useCallback(
    async (project: Project) => {
      await commit((list) => [...list.filter((p) => p.id !== project.id), project], () => true, true);
    },
    [commit],
  );

  const updateProject = useCallback(
    async (project: Project) => {
      setActiveProject((active) => (active && active.id === project.id ? project : active));
      await commit(
        (list) => list.map((p) => (p.id === project.id ? project : p)),
        (known, current) => current[project.id] !== undefined && unchangedSince(known, current, project.id),
        true,
      );
      setActiveProject((active) => (active && active.id === project.id ? project : active));
    },
    [commit],
  );

  const deleteProject = useCallback(
    async (projectId: string) => {
      await commit(
        (list) => list.filter((p) => p.id !== projectId),
        (known, current) => unchangedSince(known, current, projectId),
        false,
      );
      setActiveProject((active) => (active && active.id === projectId ? null : active));
    },
    [commit],
  );

  const selectProject = useCallback((project: Project | null) => {
    setActiveProject(project);
    if (project && project.id) void prefetchDeployHistory(project.id);
  }, []);

  const value = useMemo<ProjectsState>(
    () => ({ projects, activeProject, loaded, loadProjects, addProject, updateProject, deleteProject, selectProject }),
    [projects, activeProject, loaded, loadProjects, addProject, updateProject, deleteProject, selectProject],
  );
  return <ProjectsContext.Provider value={value}>{children}</ProjectsContext.Provider>;
}

// The registered projects, sorted by name, and the project the user works in.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { getProjects, prefetchDeployHistory, syncProjectsToMCP } from '../api';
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
  const value = useContext(ProjectsContext);
  if (!value) throw new Error('useProjects must be used within a ProjectsProvider');
  return value;
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function ProjectsProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [activeProject, setActiveProject] = useState<Project | null>(null);
  const projectsRef = useRef<Project[]>([]);

  const replaceProjects = useCallback((list: Project[]) => {
    projectsRef.current = list;
    setProjects(list);
  }, []);

  const loadProjects = useCallback(
    async (signal?: AbortSignal) => {
      for (let attempt = 0; attempt < 2 && !signal?.aborted; attempt += 1) {
        try {
          const answer = await getProjects();
          if (!signal?.aborted && answer.status === 'ok' && Array.isArray(answer.projects)) {
            replaceProjects(sortProjectsByName(answer.projects as Project[]));
          }
          break;
        } catch {
          if (attempt === 0) await wait(750);
        }
      }
    },
    [replaceProjects],
  );

  const addProject = useCallback(
    async (project: Project) => {
      const list = sortProjectsByName([...projectsRef.current, project]);
      replaceProjects(list);
      await syncProjectsToMCP(list);
    },
    [replaceProjects],
  );

  const updateProject = useCallback(
    async (project: Project) => {
      const list = sortProjectsByName(projectsRef.current.map((p) => (p.id === project.id ? project : p)));
      replaceProjects(list);
      setActiveProject((active) => (active && active.id === project.id ? project : active));
      await syncProjectsToMCP(list);
    },
    [replaceProjects],
  );

  const deleteProject = useCallback(
    async (projectId: string) => {
      const list = projectsRef.current.filter((p) => p.id !== projectId);
      await syncProjectsToMCP(list);
      replaceProjects(list);
      setActiveProject((active) => (active && active.id === projectId ? null : active));
    },
    [replaceProjects],
  );

  const selectProject = useCallback((project: Project | null) => {
    setActiveProject(project);
    if (project && project.id) void prefetchDeployHistory(project.id);
  }, []);

  const value = useMemo<ProjectsState>(
    () => ({ projects, activeProject, loadProjects, addProject, updateProject, deleteProject, selectProject }),
    [projects, activeProject, loadProjects, addProject, updateProject, deleteProject, selectProject],
  );
  return <ProjectsContext.Provider value={value}>{children}</ProjectsContext.Provider>;
}

// Project and connection state of the page (`useAppContext`), the theme and the reachability watch.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { checkBackendReachable, getConnections, getProjects, prefetchDeployHistory, saveConnections, syncProjectsToMCP } from '../api';
import { sortProjectsByName, type SavedConnection } from '../widgets/util';
import { importLegacyBrowserData } from './legacyImport';
import { nextReachability, type ReachabilityState } from './reachability';
import { applyDarkMode, readDarkMode } from './theme';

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

export type ConnectionMap = Record<string, SavedConnection>;

export interface AppState {
  projects: Project[];
  connections: ConnectionMap;
  isCloudOnline: boolean;
  activeProject: Project | null;
  isSidebarOpen: boolean;
  darkMode: boolean;
  isLoading: boolean;
  setIsSidebarOpen: (open: boolean) => void;
  setDarkMode: (dark: boolean) => void;
  setIsCloudOnline: (online: boolean) => void;
  handleAddProject: (project: Project) => Promise<void>;
  handleUpdateProject: (project: Project) => Promise<void>;
  handleDeleteProject: (projectId: string) => Promise<void>;
  handleSelectProject: (project: Project | null) => void;
  handleUpdateConnections: (connections: ConnectionMap) => Promise<void>;
}

const AppContext = createContext<AppState | null>(null);

export function useAppContext(): AppState {
  const value = useContext(AppContext);
  if (!value) throw new Error('useAppContext must be used within an AppProvider');
  return value;
}

export function useOptionalAppContext(): AppState | null {
  return useContext(AppContext);
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
export const REACHABILITY_INTERVAL_MS = 15000;

export function AppProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [connections, setConnections] = useState<ConnectionMap>({});
  const [isCloudOnline, setIsCloudOnline] = useState(false);
  const [activeProject, setActiveProject] = useState<Project | null>(null);
  const [isSidebarOpen, setIsSidebarOpen] = useState(true);
  const [darkMode, setDarkMode] = useState<boolean>(() => readDarkMode());
  const [isLoading, setIsLoading] = useState(true);
  const projectsRef = useRef<Project[]>([]);

  const replaceProjects = (list: Project[]) => {
    projectsRef.current = list;
    setProjects(list);
  };

  useEffect(() => applyDarkMode(darkMode), [darkMode]);

  useEffect(() => {
    let alive = true;
    (async () => {
      await importLegacyBrowserData();
      for (let pass = 0; pass < 20 && alive; pass += 1) {
        if (await checkBackendReachable()) break;
        await wait(500);
      }
      if (!alive) return;
      try {
        const answer = await getConnections();
        if (alive && answer.status === 'ok' && answer.connections) setConnections(answer.connections as ConnectionMap);
      } catch {
        /* ignored */
      }
      for (let attempt = 0; attempt < 2 && alive; attempt += 1) {
        try {
          const answer = await getProjects();
          if (alive && answer.status === 'ok' && Array.isArray(answer.projects)) {
            replaceProjects(sortProjectsByName(answer.projects as Project[]));
          }
          break;
        } catch {
          if (attempt === 0) await wait(750);
        }
      }
      if (alive) setIsLoading(false);
    })();
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    let alive = true;
    let state: ReachabilityState = { online: false, failures: 0 };
    const probe = async () => {
      let reachable = false;
      try {
        reachable = await checkBackendReachable();
      } catch {
        reachable = false;
      }
      if (!alive) return;
      state = nextReachability(state, reachable);
      if (reachable) setIsCloudOnline(true);
      else if (state.failures >= 2) setIsCloudOnline(false);
    };
    probe();
    const timer = setInterval(probe, REACHABILITY_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const handleAddProject = useCallback(async (project: Project) => {
    const list = sortProjectsByName([...projectsRef.current, project]);
    replaceProjects(list);
    await syncProjectsToMCP(list);
  }, []);

  const handleUpdateProject = useCallback(async (project: Project) => {
    const list = sortProjectsByName(projectsRef.current.map((p) => (p.id === project.id ? project : p)));
    replaceProjects(list);
    setActiveProject((active) => (active && active.id === project.id ? project : active));
    await syncProjectsToMCP(list);
  }, []);

  const handleDeleteProject = useCallback(async (projectId: string) => {
    const list = projectsRef.current.filter((p) => p.id !== projectId);
    await syncProjectsToMCP(list);
    replaceProjects(list);
    setActiveProject((active) => (active && active.id === projectId ? null : active));
  }, []);

  const handleSelectProject = useCallback((project: Project | null) => {
    setActiveProject(project);
    if (project && project.id) void prefetchDeployHistory(project.id);
  }, []);

  const handleUpdateConnections = useCallback(async (map: ConnectionMap) => {
    setConnections(map);
    try {
      const answer = await saveConnections(map);
      if (answer.status === 'ok' && answer.connections && typeof answer.connections === 'object') {
        setConnections(answer.connections as ConnectionMap);
      }
    } catch (error) {
      console.error('Failed to sync connections to backend:', error instanceof Error ? error.message : error);
    }
  }, []);

  const value = useMemo<AppState>(
    () => ({
      projects,
      connections,
      isCloudOnline,
      activeProject,
      isSidebarOpen,
      darkMode,
      isLoading,
      setIsSidebarOpen,
      setDarkMode,
      setIsCloudOnline,
      handleAddProject,
      handleUpdateProject,
      handleDeleteProject,
      handleSelectProject,
      handleUpdateConnections,
    }),
    [projects, connections, isCloudOnline, activeProject, isSidebarOpen, darkMode, isLoading, handleAddProject, handleUpdateProject, handleDeleteProject, handleSelectProject, handleUpdateConnections],
  );
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

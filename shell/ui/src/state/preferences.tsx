// Preferences of this browser profile: the colour theme and whether the sidebar is open.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { applyDarkMode, readDarkMode } from './theme';

export interface Preferences {
  darkMode: boolean;
  setDarkMode: (dark: boolean) => void;
  sidebarOpen: boolean;
  setSidebarOpen: (open: boolean) => void;
}

const PreferencesContext = createContext<Preferences | null>(null);

export function usePreferences(): Preferences {
  const value = useContext(PreferencesContext);
  if (!value) throw new Error('usePreferences must be used within a PreferencesProvider');
  return value;
}

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [darkMode, setDarkMode] = useState<boolean>(() => readDarkMode());
  const [sidebarOpen, setSidebarOpen] = useState(true);

  useEffect(() => applyDarkMode(darkMode), [darkMode]);

  const value = useMemo<Preferences>(() => ({ darkMode, setDarkMode, sidebarOpen, setSidebarOpen }), [darkMode, sidebarOpen]);
  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

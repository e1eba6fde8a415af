// Preferences of this browser profile: the colour theme and whether the sidebar is open.
import { createContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useRequired } from './useRequired';
import { applyDarkMode, readDarkMode } from './theme';

export interface Preferences {
  darkMode: boolean;
  setDarkMode: (dark: boolean) => void;
  sidebarOpen: boolean;
  setSidebarOpen: (open: boolean) => void;
}

const PreferencesContext = createContext<Preferences | null>(null);

export function usePreferences(): Preferences {
  return useRequired(PreferencesContext, 'usePreferences must be used within a PreferencesProvider');
}

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [darkMode, setDarkMode] = useState<boolean>(() => readDarkMode());
  const [sidebarOpen, setSidebarOpen] = useState(true);

  useEffect(() => applyDarkMode(darkMode), [darkMode]);

  const value = useMemo<Preferences>(() => ({ darkMode, setDarkMode, sidebarOpen, setSidebarOpen }), [darkMode, sidebarOpen]);
  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

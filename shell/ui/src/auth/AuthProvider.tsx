// Instance-mode and sign-in state of the page (`useAuth`).
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useRequired } from '../state/useRequired';
import {
  fetchProfileUser,
  getAppMode,
  login as apiLogin,
  logout as apiLogout,
  setSelfHostMode,
  storeAccessToken,
  type InstanceMode,
  type UserRecord,
} from '../api';
import { interpretModeAnswer, loginAnswerOutcome, loginErrorOutcome, type LoginResult } from './mode';

export interface AuthState {
  appMode: InstanceMode | null;
  canRevertToLocal: boolean;
  authRequired: boolean;
  user: UserRecord | null;
  isAuthReady: boolean;
  login: (identifier: string, password: string) => Promise<LoginResult>;
  logout: () => Promise<void>;
  refreshUser: (user?: UserRecord) => Promise<void>;
}

const AuthContext = createContext<AuthState | null>(null);

export function useAuth(): AuthState {
  return useRequired(AuthContext, 'useAuth must be used within AuthProvider');
}

export function useOptionalAuth(): AuthState | null {
  return useContext(AuthContext);
}

function markInstance(mode: InstanceMode) {
  document.documentElement.setAttribute('data-tessaryn-instance', mode === 'self-host' ? 'server' : 'local');
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [appMode, setAppMode] = useState<InstanceMode | null>(null);
  const [canRevertToLocal, setCanRevertToLocal] = useState(false);
  const [authRequired, setAuthRequired] = useState(false);
  const [user, setUser] = useState<UserRecord | null>(null);
  const [isAuthReady, setIsAuthReady] = useState(false);

  useEffect(() => {
    let alive = true;
    (async () => {
      let answer = null;
      try {
        answer = await getAppMode();
      } catch {
        answer = null;
      }
      if (!alive) return;
      const mode = interpretModeAnswer(answer);
      setSelfHostMode(mode.selfHost);
      setAppMode(mode.appMode);
      setCanRevertToLocal(mode.canRevertToLocal);
      setAuthRequired(mode.authRequired);
      markInstance(mode.appMode);
      if (mode.authRequired) {
        const profile = await fetchProfileUser();
        if (!alive) return;
        setUser(profile);
      }
      setIsAuthReady(true);
    })();
    return () => {
      alive = false;
    };
  }, []);

  const login = useCallback(async (identifier: string, password: string): Promise<LoginResult> => {
    let outcome: LoginResult;
    try {
      outcome = loginAnswerOutcome(await apiLogin(identifier, password));
    } catch (error) {
      outcome = loginErrorOutcome(error);
    }
    if (outcome.ok) {
      if (outcome.token) storeAccessToken(outcome.token);
      setUser(outcome.user);
    }
    return outcome;
  }, []);

  const logout = useCallback(async () => {
    await apiLogout();
    storeAccessToken(null);
    setUser(null);
  }, []);

  const refreshUser = useCallback(
    async (record?: UserRecord) => {
      if (record) {
        setUser(record);
        return;
      }
      if (!authRequired) return;
      try {
        setUser(await fetchProfileUser());
      } catch {
        /* ignored */
      }
    },
    [authRequired],
  );

  const value = useMemo<AuthState>(
    () => ({ appMode, canRevertToLocal, authRequired, user, isAuthReady, login, logout, refreshUser }),
    [appMode, canRevertToLocal, authRequired, user, isAuthReady, login, logout, refreshUser],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

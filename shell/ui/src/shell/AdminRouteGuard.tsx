// Lets only a signed-in administrator reach the wrapped route.
import type { ReactNode } from 'react';
import { Navigate } from 'react-router';
import { useAuth } from '../auth/AuthProvider';

export function AdminRouteGuard({ children }: { children: ReactNode }) {
  const { authRequired, user } = useAuth();
  if (!(authRequired && user?.is_admin === true)) return <Navigate to="/settings" replace />;
  return <>{children}</>;
}

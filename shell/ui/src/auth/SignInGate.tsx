// Shows the sign-in screens or the application, depending on the instance state.
import type { ReactNode } from 'react';
import { Navigate, Route, Routes } from 'react-router';
import { Spinner } from '../widgets/Spinner';
import { useAuth } from './AuthProvider';
import { SignInScreen } from './SignInScreen';
import { SignUpScreen } from './SignUpScreen';

export function SignInGate({ children }: { children: ReactNode }) {
  const { isAuthReady, authRequired, user } = useAuth();
  if (!isAuthReady) return <Spinner full label="Loading..." />;
  if (!authRequired || user) return <>{children}</>;
  return (
    <Routes>
      <Route path="/signup" element={<SignUpScreen />} />
      <Route path="/login" element={<SignInScreen />} />
      <Route path="/" element={<SignInScreen />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

// Sign-in screen.
import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { setAppMode } from '../api';
import { Button } from '../widgets/Button';
import { AuthCard, fieldClass, labelClass } from './AuthCard';
import { useAuth } from './AuthProvider';

export function SignInScreen() {
  const { login, canRevertToLocal } = useAuth();
  const navigate = useNavigate();
  const [identifier, setIdentifier] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [reverting, setReverting] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    if (!identifier.trim() || !password) {
      setError('Email or username and password are required.');
      return;
    }
    setBusy(true);
    const result = await login(identifier.trim(), password);
    setBusy(false);
    if (result.ok) navigate('/', { replace: true });
    else setError(result.error || 'Login failed');
  };

  const revert = async () => {
    setReverting(true);
    setError('');
    try {
      await setAppMode('local');
      window.location.reload();
    } catch (e) {
      setError((e instanceof Error && e.message) || 'Failed to switch back');
      setReverting(false);
    }
  };

  return (
    <AuthCard subtitle="Sign in to continue" background>
      <form onSubmit={submit} noValidate className="space-y-4">
        <fieldset disabled={busy} className="space-y-4">
          <div>
            <label htmlFor="signin-identifier" className={labelClass}>
              Email or username
            </label>
            <input
              id="signin-identifier"
              className={fieldClass}
              placeholder="you@example.com"
              autoComplete="username"
              autoFocus
              value={identifier}
              onChange={(e) => setIdentifier(e.target.value)}
            />
          </div>
          <div>
            <label htmlFor="signin-password" className={labelClass}>
              Password
            </label>
            <input
              id="signin-password"
              type="password"
              className={fieldClass}
              placeholder="••••••••"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
        </fieldset>
        {error && (
          <p role="alert" className="text-sm text-red-400">
            {error}
          </p>
        )}
        <Button type="submit" loading={busy} className="w-full py-2.5">
          Sign in
        </Button>
        <p className="text-center text-sm text-zinc-400">
          <Link to="/signup" className="text-[#57d68d] hover:underline">
            New server? Create the first account
          </Link>
        </p>
        {canRevertToLocal && (
          <Button variant="secondary" className="w-full" loading={reverting} onClick={revert}>
            Switch back to local mode
          </Button>
        )}
      </form>
    </AuthCard>
  );
}

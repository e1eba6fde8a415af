// Sign-in screen.
import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { setAppMode } from '../api';
import { errorText } from '../api/request';
import { Button } from '../widgets/Button';
import { AuthCard, AuthField, AuthFormEnd } from './AuthCard';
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
      setError(errorText(e, 'Failed to switch back'));
      setReverting(false);
    }
  };

  return (
    <AuthCard subtitle="Sign in to continue" background>
      <form onSubmit={submit} noValidate className="space-y-4">
        <fieldset disabled={busy} className="space-y-4">
          <AuthField
            id="signin-identifier"
            label="Email or username"
            placeholder="you@example.com"
            autoComplete="username"
            autoFocus
            value={identifier}
            onChange={setIdentifier}
          />
          <AuthField
            id="signin-password"
            label="Password"
            type="password"
            placeholder="••••••••"
            autoComplete="current-password"
            value={password}
            onChange={setPassword}
          />
        </fieldset>
        <AuthFormEnd
          error={error}
          busy={busy}
          submitLabel="Sign in"
          linkTo="/signup"
          linkText="New server? Create the first account"
        />
        {canRevertToLocal && (
          <Button variant="secondary" className="w-full" loading={reverting} onClick={revert}>
            Switch back to local mode
          </Button>
        )}
      </form>
    </AuthCard>
  );
}

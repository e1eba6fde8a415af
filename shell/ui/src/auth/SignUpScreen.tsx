// Sign-up screen: creates an account and signs in with it when the backend allows.
import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { signup } from '../api';
import { errorText } from '../api/request';
import { AuthCard, AuthField, AuthFormEnd } from './AuthCard';
import { useAuth } from './AuthProvider';

/** Checks of the sign-up form before any request; null when the input may be sent. */
export function signUpInputError(email: string, password: string): string | null {
  if (!email.trim() || !password) return 'Email and password are required.';
  if (password.length < 6) return 'Password must be at least 6 characters.';
  return null;
}

export function SignUpScreen() {
  const { login } = useAuth();
  const navigate = useNavigate();
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    setNotice('');
    const inputError = signUpInputError(email, password);
    if (inputError) {
      setError(inputError);
      return;
    }
    setBusy(true);
    try {
      const answer = await signup(email.trim(), password, name);
      if (!answer.success) {
        setError((typeof answer.message === 'string' && answer.message) || 'Signup failed');
        return;
      }
      const signupMessage = typeof answer.message === 'string' ? answer.message : '';
      const result = await login(email.trim(), password);
      if (result.ok) {
        navigate('/', { replace: true });
        return;
      }
      setNotice(signupMessage || result.error || 'Account created.');
    } catch (e) {
      setError(errorText(e, 'Signup failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard subtitle="Create your account">
      <p className="mb-5 text-sm leading-relaxed text-zinc-400">
        The <strong className="text-zinc-200">first</strong> person to register becomes the administrator and can sign in immediately.
        Additional accounts need an <strong className="text-zinc-200">administrator to approve</strong> them before sign-in.
      </p>
      <form onSubmit={submit} noValidate className="space-y-4">
        <fieldset disabled={busy} className="space-y-4">
          <AuthField id="signup-name" label="Name (optional)" placeholder="Your name" autoComplete="name" value={name} onChange={setName} />
          <AuthField
            id="signup-email"
            label="Email"
            type="email"
            placeholder="you@example.com"
            autoComplete="email"
            autoFocus
            value={email}
            onChange={setEmail}
          />
          <AuthField
            id="signup-password"
            label="Password"
            type="password"
            placeholder="At least 6 characters"
            autoComplete="new-password"
            value={password}
            onChange={setPassword}
          />
        </fieldset>
        <AuthFormEnd
          error={error}
          notice={notice}
          busy={busy}
          submitLabel="Sign up"
          linkTo="/"
          linkText="Already have an account? Sign in"
        />
      </form>
    </AuthCard>
  );
}

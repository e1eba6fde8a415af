// Sign-up screen: creates an account and signs in with it when the backend allows.
import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { signup } from '../api';
import { Button } from '../widgets/Button';
import { AuthCard, fieldClass, labelClass } from './AuthCard';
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
      setError((e instanceof Error && e.message) || 'Signup failed');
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
          <div>
            <label htmlFor="signup-name" className={labelClass}>
              Name (optional)
            </label>
            <input id="signup-name" className={fieldClass} placeholder="Your name" autoComplete="name" value={name} onChange={(e) => setName(e.target.value)} />
          </div>
          <div>
            <label htmlFor="signup-email" className={labelClass}>
              Email
            </label>
            <input
              id="signup-email"
              type="email"
              className={fieldClass}
              placeholder="you@example.com"
              autoComplete="email"
              autoFocus
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </div>
          <div>
            <label htmlFor="signup-password" className={labelClass}>
              Password
            </label>
            <input
              id="signup-password"
              type="password"
              className={fieldClass}
              placeholder="At least 6 characters"
              autoComplete="new-password"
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
        {notice && (
          <p role="status" className="text-sm text-emerald-400">
            {notice}
          </p>
        )}
        <Button type="submit" loading={busy} className="w-full py-2.5">
          Sign up
        </Button>
        <p className="text-center text-sm text-zinc-400">
          <Link to="/" className="text-[#57d68d] hover:underline">
            Already have an account? Sign in
          </Link>
        </p>
      </form>
    </AuthCard>
  );
}

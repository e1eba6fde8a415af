// Frame and form pieces shared by the sign-in and sign-up screens.
import type { InputHTMLAttributes, ReactNode } from 'react';
import { Link } from 'react-router';
import { Button } from '../widgets/Button';
import { ErrorLine } from '../widgets/ErrorLine';
import { useAuth } from './AuthProvider';

export function AuthCard({ subtitle, background, children }: { subtitle: string; background?: boolean; children: ReactNode }) {
  const { appMode } = useAuth();
  const host = window.location.host;
  return (
    <div
      className="min-h-screen flex items-center justify-center px-4 py-12 bg-[var(--pallox-bg)] bg-cover bg-center"
      style={background ? { backgroundImage: 'url(/assets/bg.jpg)' } : undefined}
    >
      <div className="w-full max-w-sm">
        <div className="flex flex-col items-center mb-8">
          <img src="/app-icon.png" alt="Tessaryn" className="w-16 h-16 rounded-2xl shadow-lg shadow-black/30 mb-4" />
          <h1 className="text-2xl font-semibold tracking-tight text-white">Tessaryn</h1>
          <p className="mt-1 text-sm text-zinc-300">{subtitle}</p>
          {appMode === 'self-host' && host && (
            <p className="mt-2 font-mono text-xs text-zinc-400" title={host}>
              {host}
            </p>
          )}
        </div>
        <div className="rounded-2xl border border-white/10 bg-[#121314]/85 backdrop-blur-xl p-6 shadow-2xl shadow-black/40 text-zinc-100">
          {children}
        </div>
      </div>
    </div>
  );
}

export const fieldClass =
  'w-full rounded-lg border border-white/10 bg-white/[.04] px-3 py-2.5 text-sm text-zinc-100 placeholder:text-zinc-500 outline-none focus:border-[#22c55e]/60 focus:ring-2 focus:ring-[#22c55e]/20 disabled:opacity-60';
export const labelClass = 'block mb-1.5 text-xs font-semibold text-zinc-400';

type AuthFieldProps = {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
} & Omit<InputHTMLAttributes<HTMLInputElement>, 'id' | 'value' | 'onChange' | 'className'>;

/** One labelled text input of a sign-in or sign-up form. */
export function AuthField({ id, label, value, onChange, ...input }: AuthFieldProps) {
  return (
    <div>
      <label htmlFor={id} className={labelClass}>
        {label}
      </label>
      <input id={id} className={fieldClass} {...input} value={value} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

/** The end of a sign-in or sign-up form: error and notice lines, the submit button, a link to the other screen. */
export function AuthFormEnd({
  error,
  notice,
  busy,
  submitLabel,
  linkTo,
  linkText,
}: {
  error: string;
  notice?: string;
  busy: boolean;
  submitLabel: string;
  linkTo: string;
  linkText: string;
}) {
  return (
    <>
      <ErrorLine text={error} className="text-sm text-red-400" />
      {notice && (
        <p role="status" className="text-sm text-emerald-400">
          {notice}
        </p>
      )}
      <Button type="submit" loading={busy} className="w-full py-2.5">
        {submitLabel}
      </Button>
      <p className="text-center text-sm text-zinc-400">
        <Link to={linkTo} className="text-[#57d68d] hover:underline">
          {linkText}
        </Link>
      </p>
    </>
  );
}

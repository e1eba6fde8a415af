// The form of one saved server connection (also in Settings), and the result box of its SSH test.
import { useState } from 'react';
import { CheckCircle2, XCircle } from 'lucide-react';
import { CollapsibleSection } from '../../widgets/CollapsibleSection';
import { CopyIconButton } from '../../widgets/CopyIconButton';
import { SelectMenu } from '../../widgets/SelectMenu';
import { FieldLabel, PortField, TextArea, TextField } from '../../widgets/TextField';
import { PROVIDERS, keyscanCommandIn, keyscanHint, portOfField, portProblem, shownPortText, type ConnectionFormValue, type TypedPort } from './rules';

export interface ConnectionFormProps {
  value: ConnectionFormValue;
  onChange: (value: ConnectionFormValue) => void;
  hasStoredPassword?: boolean;
  hasStoredKey?: boolean;
  /** What the backend refused, by field (name, host, port, username, password, privateKey). */
  errors?: Record<string, string[]>;
}

export function ConnectionForm({ value, onChange, hasStoredPassword, hasStoredKey, errors = {} }: ConnectionFormProps) {
  const set = (changes: Partial<ConnectionFormValue>) => onChange({ ...value, ...changes });
  const at = (field: string) => (errors[field]?.length ? errors[field].join(' ') : undefined);
  // The port as typed: the form holds its number, the field keeps the text (a cleared one shows 22)
  // until the form is given another port.
  const [port, setPort] = useState<TypedPort>({ text: String(value.port), unreadable: false });
  const shownPort = shownPortText(port, value.port);
  return (
    <div className="flex flex-col gap-4" data-testid="connection-form">
      <TextField label="Server Name" placeholder="My Production Server" value={value.name} error={at('name')} onChange={(e) => set({ name: e.target.value })} />
      <div className="grid grid-cols-[1fr_7rem] gap-3">
        <TextField label="Host / IP" placeholder="203.0.113.10" value={value.host} error={at('host')} onChange={(e) => set({ host: e.target.value })} />
        <PortField
          label="Port"
          value={shownPort}
          error={portProblem(value.port) || at('port')}
          onText={(text, unreadable) => {
            setPort({ text, unreadable });
            set({ port: portOfField(text, unreadable) });
          }}
        />
      </div>
      <div className="grid grid-cols-2 gap-3">
        <TextField label="Username" placeholder="root" value={value.username} error={at('username')} onChange={(e) => set({ username: e.target.value })} />
        <div>
          <FieldLabel>Provider</FieldLabel>
          <SelectMenu value={value.provider} onChange={(provider) => set({ provider })} options={PROVIDERS.map(({ value: v, label }) => ({ value: v, label }))} />
        </div>
      </div>
      <TextField
        label="Password"
        type="password"
        autoComplete="new-password"
        placeholder={hasStoredPassword ? 'Saved — leave blank to keep' : 'SSH password, or key passphrase if key is encrypted'}
        value={value.password}
        onChange={(e) => set({ password: e.target.value })}
      />
      <TextArea
        label="Private Key (optional)"
        rows={3}
        mono
        placeholder={hasStoredKey ? 'Saved — leave blank to keep' : 'RSA, ECDSA, or Ed25519 (OpenSSH PEM). Leave empty to use password only.'}
        value={value.privateKey}
        onChange={(e) => set({ privateKey: e.target.value })}
      />
      {value.host.trim() && (
        <CollapsibleSection title="First-time connection?">
          <p className="text-sm">Add the server host key before connecting:</p>
          <code className="mt-1 block break-all rounded bg-black/[.05] p-2 font-mono text-xs dark:bg-white/[.05]" data-testid="keyscan-hint">
            {keyscanHint(value.host, value.port)}
          </code>
        </CollapsibleSection>
      )}
    </div>
  );
}

export interface SshResult {
  ok: boolean;
  stdout: string;
  stderr: string;
}

export function SshTestResult({ result }: { result: SshResult }) {
  const stdout = result.stdout.trim().replace(/\s*\n\s*/g, ' ');
  const stderr = result.stderr.trim();
  const command = stderr.includes('ssh-keyscan') ? keyscanCommandIn(stderr) : null;
  return (
    <div
      role="status"
      data-testid="ssh-test-result"
      className={`rounded-lg border p-3 text-sm ${result.ok ? 'border-[#22c55e]/30 bg-[#22c55e]/10' : 'border-red-500/30 bg-red-500/10'}`}
    >
      <p className={`flex items-center gap-2 font-semibold ${result.ok ? 'text-[#16a34a] dark:text-[#22c55e]' : 'text-red-600 dark:text-red-300'}`}>
        {result.ok ? <CheckCircle2 size={15} /> : <XCircle size={15} />} {result.ok ? 'Connection Successful' : 'Connection Failed'}
      </p>
      {stdout && <p className="mt-1 truncate font-mono text-xs">{stdout}</p>}
      {stderr &&
        (command ? (
          <div className="mt-1 flex items-start gap-2">
            <pre className="whitespace-pre-wrap break-all font-mono text-xs">{stderr}</pre>
            <CopyIconButton text={command} label="Copy command" className="rounded p-1 hover:bg-black/10 dark:hover:bg-white/10" />
          </div>
        ) : (
          <p className="mt-1 font-mono text-xs">{stderr}</p>
        ))}
    </div>
  );
}

// Labelled text inputs in the shared look: a field, a text area and the label on its own.
import { forwardRef, useId, useState, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from 'react';
import { portNumber } from '../projects/rules';

// A field marked invalid keeps its amber border while it has the focus.
export const inputClass =
  'w-full rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] px-3 py-2 text-sm outline-none focus:border-[#22c55e]/60 aria-[invalid=true]:border-amber-500 aria-[invalid=true]:focus:border-amber-500 disabled:opacity-60';

export function FieldLabel({ children, htmlFor, required }: { children: ReactNode; htmlFor?: string; required?: boolean }) {
  return (
    <label htmlFor={htmlFor} className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">
      {children}
      {required && <span className="text-red-500"> *</span>}
    </label>
  );
}

interface Extra {
  label?: ReactNode;
  required?: boolean;
  /** A message under the field; the field is marked invalid, which turns its border amber. */
  error?: ReactNode;
  hint?: ReactNode;
  mono?: boolean;
}

/** The control's id (the caller's, else one of its own) and its classes: the shared look, mono. */
function useField(id: string | undefined, mono: boolean | undefined, className: string) {
  const own = useId();
  return { fieldId: id ?? own, fieldClass: `${inputClass} ${mono ? 'font-mono' : ''} ${className}` };
}

/** The label above, the hint and the message below: the frame shared by the field and the text area. */
function FieldFrame({ fieldId, label, required, error, hint, children }: Extra & { fieldId: string; children: ReactNode }) {
  return (
    <div>
      {label && (
        <FieldLabel htmlFor={fieldId} required={required}>
          {label}
        </FieldLabel>
      )}
      {children}
      {hint && <p className="mt-1 text-xs text-[var(--pallox-muted)]">{hint}</p>}
      {error && <p className="mt-1 text-xs text-amber-500">{error}</p>}
    </div>
  );
}

export const TextField = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement> & Extra>(function TextField(
  { label, required, error, hint, mono, className = '', id, ...rest },
  ref,
) {
  const { fieldId, fieldClass } = useField(id, mono, className);
  return (
    <FieldFrame fieldId={fieldId} label={label} required={required} error={error} hint={hint}>
      <input ref={ref} id={fieldId} aria-invalid={error ? true : undefined} className={fieldClass} {...rest} />
    </FieldFrame>
  );
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement> & Extra>(function TextArea(
  { label, required, error, hint, mono, className = '', id, ...rest },
  ref,
) {
  const { fieldId, fieldClass } = useField(id, mono, className);
  return (
    <FieldFrame fieldId={fieldId} label={label} required={required} error={error} hint={hint}>
      <textarea ref={ref} id={fieldId} aria-invalid={error ? true : undefined} className={fieldClass} {...rest} />
    </FieldFrame>
  );
});

/** A labelled choice from a short list in the shared look: the browser's own select. */
export function SelectField({
  id,
  label,
  value,
  onChange,
  options,
  disabled,
  className = '',
}: {
  id?: string;
  label?: ReactNode;
  value: string;
  onChange: (value: string) => void;
  /** The choices: texts that are their own value, or values with a label. */
  options: ReadonlyArray<string | { value: string; label: string }>;
  disabled?: boolean;
  className?: string;
}) {
  const { fieldId, fieldClass } = useField(id, false, className);
  return (
    <FieldFrame fieldId={fieldId} label={label}>
      <select id={fieldId} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)} className={fieldClass}>
        {options.map((o) => {
          const { value: v, label: text } = typeof o === 'string' ? { value: o, label: o } : o;
          return (
            <option key={v} value={v}>
              {text}
            </option>
          );
        })}
      </select>
    </FieldFrame>
  );
}

/**
 * What a port field says of its text: nothing when it is blank (the form decides) or a port, else the
 * rule, naming the field. `unreadable`: the field holds what the browser cannot read as a number (its
 * value is then blank).
 */
export function portFieldProblem(text: string, field = 'Port', unreadable = false): string {
  return !unreadable && (text.trim() === '' || portNumber(text) !== null) ? '' : `${field} must be a whole number from 1 to 65535`;
}

/** What a port field hands over: the text, and whether the browser could not read it as a number (the text is then blank). */
export type PortTextHandler = (text: string, unreadable: boolean) => void;

/**
 * A TCP port: a number field that offers only 1..65535. What it holds that is no port (0, 70000, 22.5,
 * or what the browser cannot read as a number) is said under it, naming the field, unless the caller
 * says something of its own; the text stays as typed.
 */
export const PortField = forwardRef<
  HTMLInputElement,
  Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'min' | 'max'> & Extra & { onText?: PortTextHandler }
>(function PortField({ error, onChange, onText, ...props }, ref) {
  const [unreadable, setUnreadable] = useState(false);
  const field = typeof props.label === 'string' ? props.label : (props['aria-label'] ?? 'Port');
  const own = portFieldProblem(String(props.value ?? ''), field, unreadable);
  return (
    <TextField
      ref={ref}
      type="number"
      min={1}
      max={65535}
      {...props}
      error={error || own || undefined}
      onChange={(e) => {
        setUnreadable(e.target.validity.badInput);
        onChange?.(e);
        onText?.(e.target.value, e.target.validity.badInput);
      }}
    />
  );
});

/** An on/off switch with a title and a line of help. */
export function Switch({ checked, onChange, label, help, disabled }: { checked: boolean; onChange: (v: boolean) => void; label: string; help?: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className="w-full flex items-start gap-3 rounded-lg border border-[var(--pallox-border)] px-3 py-2.5 text-left hover:bg-black/[.03] dark:hover:bg-white/[.03] disabled:opacity-50"
    >
      <span className={`mt-0.5 relative inline-flex h-5 w-9 shrink-0 rounded-full transition-colors ${checked ? 'bg-[#22c55e]' : 'bg-zinc-400/40'}`}>
        <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all ${checked ? 'left-[18px]' : 'left-0.5'}`} />
      </span>
      <span>
        <span className="block text-sm font-medium">{label}</span>
        {help && <span className="block text-xs text-[var(--pallox-muted)]">{help}</span>}
      </span>
    </button>
  );
}

// A row of pressed/unpressed buttons choosing one of a few values (a list's source tab, for example).

export interface SegmentedSwitchProps<T extends string> {
  /** Name of the group for assistive technology. */
  label: string;
  options: Array<[T, string]>;
  value: T;
  onChange: (value: T) => void;
}

export function SegmentedSwitch<T extends string>({ label, options, value, onChange }: SegmentedSwitchProps<T>) {
  return (
    <div role="group" aria-label={label} className="inline-flex self-start rounded-lg border border-[var(--pallox-border)] p-0.5 text-sm">
      {options.map(([key, text]) => (
        <button
          key={key}
          type="button"
          aria-pressed={value === key}
          onClick={() => onChange(key)}
          className={`rounded-md px-3 py-1.5 ${value === key ? 'bg-[#22c55e]/15 font-semibold text-[#15803d] dark:text-[#4ade80]' : 'text-[var(--pallox-muted)] hover:text-inherit'}`}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

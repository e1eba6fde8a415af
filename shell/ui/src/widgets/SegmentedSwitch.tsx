// A row of pressed/unpressed buttons choosing one of a few values (a list's source tab, an editor's
// mode, for example).

const SIZES = {
  normal: { group: 'text-sm', button: 'px-3 py-1.5' },
  small: { group: 'text-xs', button: 'px-2.5 py-1' },
};
const TONES = {
  green: 'bg-[#22c55e]/15 font-semibold text-[#15803d] dark:text-[#4ade80]',
  indigo: 'bg-indigo-500/15 font-semibold text-indigo-600 dark:text-indigo-300',
};

export interface SegmentedSwitchProps<T extends string> {
  /** Name of the group for assistive technology. */
  label: string;
  options: Array<[T, string]>;
  value: T;
  onChange: (value: T) => void;
  size?: keyof typeof SIZES;
  /** The colour of the pressed button. */
  tone?: keyof typeof TONES;
  /** Where the row sits in its parent (at the start of a column unless told). */
  placement?: string;
}

export function SegmentedSwitch<T extends string>({ label, options, value, onChange, size = 'normal', tone = 'green', placement = 'self-start' }: SegmentedSwitchProps<T>) {
  const sized = SIZES[size];
  return (
    <div role="group" aria-label={label} className={['inline-flex', placement, 'rounded-lg border border-[var(--pallox-border)] p-0.5', sized.group].filter(Boolean).join(' ')}>
      {options.map(([key, text]) => (
        <button
          key={key}
          type="button"
          aria-pressed={value === key}
          onClick={() => onChange(key)}
          className={`rounded-md ${sized.button} ${value === key ? TONES[tone] : 'text-[var(--pallox-muted)] hover:text-inherit'}`}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

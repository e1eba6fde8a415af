// A labelled list of ticks, one for each option: `onChange` hears which option was ticked or cleared.
import { FieldLabel } from './TextField';

export interface CheckListProps<K extends string> {
  heading: string;
  options: ReadonlyArray<readonly [K, string]>;
  checked: (key: K) => boolean;
  onChange: (key: K, checked: boolean) => void;
}

export function CheckList<K extends string>({ heading, options, checked, onChange }: CheckListProps<K>) {
  return (
    <div>
      <FieldLabel>{heading}</FieldLabel>
      {options.map(([key, label]) => (
        <label key={key} className="flex items-center gap-2 py-0.5 text-sm">
          <input type="checkbox" checked={checked(key)} onChange={(e) => onChange(key, e.target.checked)} />
          {label}
        </label>
      ))}
    </div>
  );
}

// A zone that takes dropped files, or opens the file picker on click, Enter or Space. Only files its
// `accept` list takes reach `onFiles`, dropped or picked alike.
import { useRef, useState, type ReactNode } from 'react';
import { acceptsFile } from '../files/fileKinds';

export interface FileDropZoneProps {
  onFiles: (files: File[]) => void;
  children: ReactNode;
  accept?: string;
  multiple?: boolean;
  label: string;
  className?: string;
  /** The camera a phone's picker offers first ("environment": the rear one). */
  capture?: 'environment' | 'user';
  /** Told the names of files the `accept` list refused; without it the zone says so itself. */
  onRefused?: (names: string[]) => void;
}

export function FileDropZone({ onFiles, children, accept, multiple = true, label, className = '', capture, onRefused }: FileDropZoneProps) {
  const [over, setOver] = useState(false);
  const [refused, setRefused] = useState<string[]>([]);
  const picker = useRef<HTMLInputElement>(null);
  const take = (files: File[]) => {
    const taken = files.filter((f) => acceptsFile(accept, f));
    const names = files.filter((f) => !taken.includes(f)).map((f) => f.name);
    if (onRefused) {
      if (names.length) onRefused(names);
    } else {
      setRefused(names);
    }
    if (taken.length) onFiles(taken);
  };
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={label}
      onClick={() => picker.current?.click()}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          picker.current?.click();
        }
      }}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        take(Array.from(e.dataTransfer.files));
      }}
      className={`cursor-pointer rounded-xl border-2 border-dashed p-6 text-center text-sm transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50 ${
        over ? 'border-[#22c55e] bg-[#22c55e]/5' : 'border-[var(--pallox-border)] text-[var(--pallox-muted)]'
      } ${className}`}
    >
      {children}
      {refused.length > 0 && (
        <p role="alert" className="mt-2 text-xs text-red-500" data-testid="file-drop-refused">
          {`Not taken: ${refused.join(', ')} (accepts ${(accept ?? '').split(',').map((a) => a.trim()).filter(Boolean).join(', ')})`}
        </p>
      )}
      <input
        ref={picker}
        type="file"
        hidden
        accept={accept}
        capture={capture}
        multiple={multiple}
        data-testid="file-drop-input"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = '';
          take(files);
        }}
      />
    </div>
  );
}

// A zone that takes dropped files, or opens the file picker on click, Enter or Space.
import { useRef, useState, type ReactNode } from 'react';

export interface FileDropZoneProps {
  onFiles: (files: File[]) => void;
  children: ReactNode;
  accept?: string;
  multiple?: boolean;
  label: string;
  className?: string;
}

export function FileDropZone({ onFiles, children, accept, multiple = true, label, className = '' }: FileDropZoneProps) {
  const [over, setOver] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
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
        onFiles(Array.from(e.dataTransfer.files));
      }}
      className={`cursor-pointer rounded-xl border-2 border-dashed p-6 text-center text-sm transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50 ${
        over ? 'border-[#22c55e] bg-[#22c55e]/5' : 'border-[var(--pallox-border)] text-[var(--pallox-muted)]'
      } ${className}`}
    >
      {children}
      <input
        ref={picker}
        type="file"
        hidden
        accept={accept}
        multiple={multiple}
        data-testid="file-drop-input"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = '';
          if (files.length) onFiles(files);
        }}
      />
    </div>
  );
}

// A small icon button that copies a text: a tick stands in for the copy icon for a moment after.
import { Check, Copy } from 'lucide-react';
import { useCopyMark } from './useBriefMark';

export function CopyIconButton({ text, label, className }: { text: string; label: string; className: string }) {
  const [copied, copy] = useCopyMark();
  return (
    <button type="button" title={label} aria-label={label} className={className} onClick={() => void copy(text)}>
      {copied ? <Check size={14} /> : <Copy size={14} />}
    </button>
  );
}

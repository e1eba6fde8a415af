// Where a screen's content lives on disk: the shown path, "Copy path" and a button that opens the folder.
import { useEffect, useState } from 'react';
import { Check, Copy, FolderOpen } from 'lucide-react';
import { ErrorLine } from './ErrorLine';
import { copyToClipboard } from './util';
import { useBriefMark } from './useBriefMark';

export interface DataLocation {
  path: string;
  display_path: string;
}

/** A folder as a data-location answer names it: a path, shown as `display_path` when that is given. */
export function readDataLocation(value: unknown): DataLocation | null {
  if (!value || typeof value !== 'object') return null;
  const { path, display_path } = value as Record<string, unknown>;
  if (typeof path !== 'string') return null;
  return { path, display_path: typeof display_path === 'string' && display_path !== '' ? display_path : path };
}

/** The user's folder that `ask` (a screen's data-location route) names, asked once; null until then and when it fails. */
export function useUserDataLocation(ask: () => Promise<{ status?: unknown; user?: unknown }>): DataLocation | null {
  const [location, setLocation] = useState<DataLocation | null>(null);
  useEffect(() => {
    ask()
      .then((answer) => {
        const user = answer.status === 'ok' ? readDataLocation(answer.user) : null;
        if (user) setLocation(user);
      })
      .catch(() => {});
    // Asked once, when the screen opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return location;
}

export interface DataLocationPanelProps {
  /** Heading of the panel ("My KB folder"); none gives a single line. */
  heading?: string;
  location: DataLocation;
  /** Asks the backend to open the folder; a refusal is shown under the buttons. None: no such button. */
  onReveal?: () => Promise<unknown>;
  /** How long "Copied" stays, in milliseconds. */
  copiedMs?: number;
}

export function DataLocationPanel({ heading, location, onReveal, copiedMs = 2000 }: DataLocationPanelProps) {
  const [copied, setCopied] = useBriefMark(false, copiedMs);
  const [error, setError] = useState('');

  const copy = async () => {
    setError('');
    try {
      await copyToClipboard(location.path);
      setCopied(true);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  };
  const reveal = async () => {
    setError('');
    try {
      await onReveal?.();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  };

  return (
    <section
      aria-label={heading ?? 'Folder'}
      data-testid="data-location"
      className="rounded-lg border border-zinc-900/10 dark:border-white/[.08] bg-zinc-900/[.03] dark:bg-white/[.03] px-3 py-2 text-sm"
    >
      {heading && <h3 className="text-xs font-semibold uppercase tracking-wide text-zinc-500 mb-1">{heading}</h3>}
      <div className="flex flex-wrap items-center gap-2">
        <code className="font-mono text-xs text-zinc-700 dark:text-zinc-300 break-all flex-1 min-w-[14rem]" title={location.path}>
          {location.display_path}
        </code>
        <button
          type="button"
          onClick={copy}
          className="inline-flex items-center gap-1 px-2 py-1 rounded text-xs text-zinc-600 hover:text-zinc-900 hover:bg-zinc-900/5 dark:text-zinc-400 dark:hover:text-zinc-50 dark:hover:bg-white/[.06]"
        >
          {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
          {copied ? 'Copied' : 'Copy path'}
        </button>
        {onReveal && (
          <button
            type="button"
            onClick={reveal}
            className="inline-flex items-center gap-1 px-2 py-1 rounded text-xs text-zinc-600 hover:text-zinc-900 hover:bg-zinc-900/5 dark:text-zinc-400 dark:hover:text-zinc-50 dark:hover:bg-white/[.06]"
          >
            <FolderOpen size={14} aria-hidden />
            Open folder
          </button>
        )}
      </div>
      <ErrorLine text={error} className="mt-1 text-xs text-red-600 dark:text-red-400" />
    </section>
  );
}

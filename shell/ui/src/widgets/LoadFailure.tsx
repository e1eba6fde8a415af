// What a screen shows when its stored data could not be read (with "Retry") or a change was not saved.
import { AlertTriangle } from 'lucide-react';
import { Button } from './Button';

export function LoadFailure({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div role="alert" className="flex flex-wrap items-center justify-between gap-3 rounded-xl border border-red-500/30 bg-red-500/10 p-4 text-sm text-red-600 dark:text-red-300">
      <span className="flex items-center gap-2">
        <AlertTriangle size={16} />
        {message}
      </span>
      <Button variant="secondary" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}

export function SaveFailure({ message }: { message: string | null }) {
  if (!message) return null;
  return (
    <div role="alert" className="mb-4 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
      {message}
    </div>
  );
}

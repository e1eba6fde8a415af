// A failure told in one red line (role "alert", so screen readers announce it); nothing while there is none.
export interface ErrorLineProps {
  text: string | null | undefined;
  /** The line's classes; a dialog's "text-sm text-red-500" unless given. */
  className?: string;
  testId?: string;
}

export function ErrorLine({ text, className = 'text-sm text-red-500', testId }: ErrorLineProps) {
  if (!text) return null;
  return (
    <p role="alert" className={className} data-testid={testId}>
      {text}
    </p>
  );
}

// The banner of a screen whose records live in the knowledge node while the node cannot be reached.
export function NodeOfflineBanner({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p role="status" data-testid="node-offline" className="mb-4 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-sm text-amber-800 dark:text-amber-200">
      {text}
    </p>
  );
}

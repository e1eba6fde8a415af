// A mark that clears itself: "Copied" or a test result shown for a moment after an action.
import { useCallback, useEffect, useState } from 'react';
import { copyToClipboard } from './util';

/** `[mark, setMark]`: a mark other than `none` goes back to `none` after `ms` milliseconds. */
export function useBriefMark<T>(none: T, ms = 2000): [T, (mark: T) => void] {
  const [mark, setMark] = useState<T>(none);
  useEffect(() => {
    if (mark === none) return;
    const timer = setTimeout(() => setMark(none), ms);
    return () => clearTimeout(timer);
  }, [mark, none, ms]);
  return [mark, setMark];
}

/**
 * `[copied, copy]`: `copy(text)` puts the text on the clipboard and then shows `copied` for `ms`
 * milliseconds; a copy the browser refuses shows no mark.
 */
export function useCopyMark(ms = 2000): [boolean, (text: string) => Promise<void>] {
  const [copied, setCopied] = useBriefMark(false, ms);
  const copy = useCallback(
    (text: string) =>
      copyToClipboard(text).then(
        () => setCopied(true),
        () => {},
      ),
    [setCopied],
  );
  return [copied, copy];
}

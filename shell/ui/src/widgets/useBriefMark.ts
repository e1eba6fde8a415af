// A mark that clears itself: "Copied" or a test result shown for a moment after an action.
import { useEffect, useState } from 'react';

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

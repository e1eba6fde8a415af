// Entrance and exit animation around the routed content.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, type Location } from 'react-router';
import { isKnowledgeHop, isKnowledgePath } from './navigation';

export const ROUTE_EXIT_MS = 180;

/**
 * The identity of the shown screen. It depends on the shown address alone, so a screen keeps its state
 * (and is not mounted again) while it plays its exit; the Knowledge Base pages share one surface.
 */
function surfaceKey(shown: Location): string {
  return isKnowledgePath(shown.pathname) ? 'knowledge-surface' : shown.key;
}

export function RouteTransition({ render }: { render: (location: Location) => ReactNode }) {
  const location = useLocation();
  const [shown, setShown] = useState<Location>(location);
  const [phase, setPhase] = useState<'enter' | 'exit'>('enter');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (timer.current) clearTimeout(timer.current);
    if (location.key === shown.key) {
      // Back at the shown address before its exit ended (the browser's Back, say): it stays.
      setPhase('enter');
      return;
    }
    if (isKnowledgeHop(shown.pathname, location.pathname)) {
      setShown(location);
      setPhase('enter');
      return;
    }
    setPhase('exit');
    timer.current = setTimeout(() => {
      setShown(location);
      setPhase('enter');
    }, ROUTE_EXIT_MS);
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [location]);

  // A leaving screen takes no input: a click there would land in a screen about to go.
  return (
    <div key={surfaceKey(shown)} className={`pallox-route-transition ${phase}`} inert={phase === 'exit'}>
      {render(shown)}
    </div>
  );
}

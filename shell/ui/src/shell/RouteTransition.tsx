// Entrance and exit animation around the routed content.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, type Location } from 'react-router';
import { isKnowledgeHop } from './navigation';

export const ROUTE_EXIT_MS = 180;

export function RouteTransition({ render }: { render: (location: Location) => ReactNode }) {
  const location = useLocation();
  const [shown, setShown] = useState<Location>(location);
  const [phase, setPhase] = useState<'enter' | 'exit'>('enter');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (location.key === shown.key) return;
    if (timer.current) clearTimeout(timer.current);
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

  const key = isKnowledgeHop(shown.pathname, location.pathname) ? 'knowledge-surface' : `${shown.key}-${phase}`;
  return (
    <div key={key} className={`pallox-route-transition ${phase}`}>
      {render(shown)}
    </div>
  );
}

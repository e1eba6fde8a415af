// The routed content's exit and entrance: a leaving screen keeps its state and takes no input, each
// screen is mounted once per visit, and a return before the exit ends keeps the screen as it was.
import { act, useEffect, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { createMemoryRouter, RouterProvider, type Location } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ROUTE_EXIT_MS, RouteTransition } from '../../src/shell/RouteTransition';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounts: string[] = [];

/** A screen with state of its own (a counter set by a click), recording each time it is mounted. */
function Screen({ name }: { name: string }) {
  const [clicks, setClicks] = useState(0);
  useEffect(() => {
    mounts.push(name);
  }, [name]);
  return (
    <button type="button" data-screen={name} onClick={() => setClicks((n) => n + 1)}>
      {name}:{clicks}
    </button>
  );
}

const content = (location: Location) => <Screen name={location.pathname} />;

let root: Root | null = null;
let host: HTMLDivElement;

function start(path: string) {
  const router = createMemoryRouter([{ path: '*', element: <RouteTransition render={content} /> }], { initialEntries: [path] });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root?.render(<RouterProvider router={router} />));
  return router;
}

const surface = () => host.querySelector('.pallox-route-transition') as HTMLElement;
const shownText = () => surface().textContent;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const go = (router: ReturnType<typeof start>, to: string | number) => act(() => (typeof to === 'number' ? router.navigate(to) : router.navigate(to)));

describe('route transition', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    mounts = [];
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    host.remove();
    vi.useRealTimers();
  });

  it('the leaving screen keeps its state and takes no input until the next one is mounted, once', async () => {
    const router = start('/settings');
    act(() => (host.querySelector('button') as HTMLButtonElement).click());
    expect(shownText()).toBe('/settings:1');

    await go(router, '/projects');
    expect(surface().className).toContain('exit');
    expect(surface().inert).toBe(true);
    expect(shownText()).toBe('/settings:1');
    expect(mounts).toEqual(['/settings']);

    await advance(ROUTE_EXIT_MS);
    expect(surface().className).toContain('enter');
    expect(surface().inert).toBe(false);
    expect(shownText()).toBe('/projects:0');
    expect(mounts).toEqual(['/settings', '/projects']);
  });

  it('a second address during the exit: only the last one is mounted', async () => {
    const router = start('/knowledge/a');
    await go(router, '/projects');
    await advance(ROUTE_EXIT_MS / 2);
    await go(router, '/settings');
    await advance(ROUTE_EXIT_MS / 2);
    expect(shownText()).toBe('/knowledge/a:0');
    await advance(ROUTE_EXIT_MS);
    expect(shownText()).toBe('/settings:0');
    expect(mounts).toEqual(['/knowledge/a', '/settings']);
  });

  it('Back before the exit ends: the screen stays as it was and takes input again', async () => {
    const router = start('/settings');
    await go(router, '/projects');
    await go(router, -1);
    await advance(ROUTE_EXIT_MS * 2);
    expect(surface().className).toContain('enter');
    expect(surface().inert).toBe(false);
    expect(mounts).toEqual(['/settings']);
  });

  it('between Knowledge Base pages the surface stays mounted and changes at once', async () => {
    const router = start('/knowledge');
    act(() => (host.querySelector('button') as HTMLButtonElement).click());
    await go(router, '/knowledge/entry-1');
    expect(surface().className).toContain('enter');
    // One surface: the screen is the same component, given the new address.
    expect(host.querySelectorAll('.pallox-route-transition')).toHaveLength(1);
    expect(shownText()).toBe('/knowledge/entry-1:1');
  });
});

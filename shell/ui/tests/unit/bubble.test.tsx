// The deployment bubble page (`?window=deploy-bubble`): what it polls, what it shows, and the shell
// commands its drag handle and buttons send through the page bridge.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUBBLE_POLL_MS, DeployBubblePage } from '../../src/bubble/DeployBubblePage';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Answer = Record<string, unknown> | Error;

/** The backend: `/api/deploy/active` answers `next` (an Error is a failed request); records every call. */
function backend(first: Answer) {
  const state = { next: first, asked: [] as string[] };
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    state.asked.push(`${init?.method ?? 'GET'} ${new URL(url).pathname}`);
    if (state.next instanceof Error) throw state.next;
    return new Response(JSON.stringify(state.next), { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
  return state;
}

/** A stand-in page bridge that records the commands it is given. */
function bridge(fail = false) {
  const commands: string[] = [];
  window.__TESSARYN_BRIDGE__ = {
    invoke: async (command: string) => {
      commands.push(command);
      if (fail) throw new Error('Deployment bubble is not open');
      return null;
    },
  };
  return commands;
}

const ACTIVE = {
  status: 'in_progress',
  active: true,
  job_id: 'job-1',
  progress: 42.4,
  current: 'Uploading release archive',
  namespace: 'Shop',
};

let root: Root | null = null;
let mount: HTMLElement;

async function render() {
  mount = document.createElement('div');
  document.body.appendChild(mount);
  root = createRoot(mount);
  const r = root;
  await act(async () => r.render(<DeployBubblePage />));
  await advance(0);
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const text = () => mount.textContent ?? '';
const progressbar = () => mount.querySelector('[role="progressbar"]') as HTMLElement;
const button = (label: string) => mount.querySelector(`button[aria-label="${label}"]`) as HTMLButtonElement;
const pointerDown = (el: Element) => act(() => el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
const click = (el: Element) => act(() => el.dispatchEvent(new MouseEvent('click', { bubbles: true })));

describe('the deployment bubble page', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    const r = root;
    root = null;
    act(() => r?.unmount());
    mount.remove();
    delete window.__TESSARYN_BRIDGE__;
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('asks GET /api/deploy/active at once, then every 1.5 s', async () => {
    const api = backend(ACTIVE);
    bridge();
    await render();
    expect(BUBBLE_POLL_MS).toBe(1500);
    expect(api.asked).toEqual(['GET /api/deploy/active']);
    await advance(1499);
    expect(api.asked).toHaveLength(1);
    await advance(1);
    expect(api.asked).toHaveLength(2);
    await advance(3000);
    expect(api.asked).toHaveLength(4);
    expect(new Set(api.asked)).toEqual(new Set(['GET /api/deploy/active']));
  });

  it('shows the active job: namespace, current step and progress, and follows it', async () => {
    const api = backend(ACTIVE);
    const commands = bridge();
    await render();
    expect(text()).toContain('Deploying Shop');
    expect(text()).toContain('Uploading release archive');
    expect(text()).toContain('In progress');
    expect(text()).toContain('42%');
    expect(progressbar().getAttribute('aria-valuenow')).toBe('42');
    expect((progressbar().firstElementChild as HTMLElement).style.width).toBe('42%');

    api.next = { ...ACTIVE, status: 'starting', progress: 80, current: 'Restarting the service' };
    await advance(BUBBLE_POLL_MS);
    expect(text()).toContain('Restarting the service');
    expect(text()).toContain('Starting');
    expect(progressbar().getAttribute('aria-valuenow')).toBe('80');

    // A failed request keeps what is shown.
    api.next = new TypeError('Failed to fetch');
    await advance(BUBBLE_POLL_MS);
    expect(text()).toContain('Restarting the service');
    expect(progressbar().getAttribute('aria-valuenow')).toBe('80');
    expect(commands).not.toContain('hide_deploy_bubble');
  });

  it('with no active job hides itself and keeps nothing of the finished one', async () => {
    const api = backend({ status: 'ok', active: false });
    const commands = bridge();
    await render();
    expect(commands).toEqual(['hide_deploy_bubble']);
    expect(text()).toContain('Preparing deployment...');
    expect(progressbar().getAttribute('aria-valuenow')).toBe('0');

    api.next = ACTIVE;
    await advance(BUBBLE_POLL_MS);
    expect(text()).toContain('Deploying Shop');

    // The job ends: the next deploy must not open on this one's name, step and progress.
    api.next = { status: 'ok', active: false };
    await advance(BUBBLE_POLL_MS);
    expect(commands).toEqual(['hide_deploy_bubble', 'hide_deploy_bubble']);
    expect(text()).not.toContain('Shop');
    expect(text()).not.toContain('Uploading release archive');
    expect(text()).toContain('Preparing deployment...');
    expect(progressbar().getAttribute('aria-valuenow')).toBe('0');
  });

  it('the card drags the window; its buttons focus the main window or hide the bubble, never drag', async () => {
    backend(ACTIVE);
    const commands = bridge();
    await render();
    await pointerDown(mount.querySelector('.deploy-bubble-card') as Element);
    await pointerDown(mount.querySelector('.deploy-bubble-progress') as Element);
    expect(commands).toEqual(['start_deploy_bubble_drag', 'start_deploy_bubble_drag']);

    commands.length = 0;
    await pointerDown(button('Open Tessaryn'));
    await click(button('Open Tessaryn'));
    expect(commands).toEqual(['focus_main_window']);
    await pointerDown(button('Hide deployment status').querySelector('svg') as Element);
    await click(button('Hide deployment status'));
    expect(commands).toEqual(['focus_main_window', 'hide_deploy_bubble']);
  });

  it('a shell that refuses a command, or no shell at all, leaves the page as it was', async () => {
    backend(ACTIVE);
    const commands = bridge(true);
    await render();
    await pointerDown(mount.querySelector('.deploy-bubble-card') as Element);
    await click(button('Open Tessaryn'));
    await advance(0);
    expect(commands).toEqual(['start_deploy_bubble_drag', 'focus_main_window']);

    delete window.__TESSARYN_BRIDGE__;
    await pointerDown(mount.querySelector('.deploy-bubble-card') as Element);
    await click(button('Open Tessaryn'));
    await advance(BUBBLE_POLL_MS);
    expect(text()).toContain('Deploying Shop');
  });
});

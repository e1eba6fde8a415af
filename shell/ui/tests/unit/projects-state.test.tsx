import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProjectsProvider, useProjects, type ProjectsState } from '../../src/state/projects';

// The registry as the backend answers it: each read waits until the test lets it answer.
interface Read {
  answer: (projects: object[], revision: string) => void;
}
const reads: Read[] = [];
const writes: { projects: unknown[]; baseRevision?: string }[] = [];

vi.mock('../../src/api', async (original) => ({
  ...(await original<typeof import('../../src/api')>()),
  prefetchDeployHistory: async () => true,
  getProjects: () =>
    new Promise((resolve) => {
      reads.push({ answer: (projects, revision) => resolve({ status: 'ok', projects, revision, revisions: {} }) });
    }),
  syncProjectsToMCP: async (projects: unknown[], baseRevision?: string) => {
    writes.push({ projects, baseRevision });
    return { status: 'ok', revision: `r${writes.length + 1}`, revisions: {} };
  },
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let state: ProjectsState;
function Probe() {
  state = useProjects();
  return null;
}

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  reads.length = 0;
  writes.length = 0;
  host = document.createElement('div');
  root = createRoot(host);
  act(() => root.render(<ProjectsProvider><Probe /></ProjectsProvider>));
});
afterEach(() => {
  act(() => root.unmount());
});

const names = () => state.projects.map((p) => p.name);

describe('the project list', () => {
  it('a read answered after a newer write or read leaves the newer list', async () => {
    // Two reads are sent (the first load and a reload after the backend answered again).
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = state.loadProjects();
      second = state.loadProjects();
    });
    await act(async () => {
      reads[1].answer([{ id: 'a', name: 'Atlas' }], 'r1');
      await second;
    });
    expect(names()).toEqual(['Atlas']);

    await act(async () => {
      await state.addProject({ id: 'b', name: 'Billing' });
    });
    expect(writes).toEqual([{ projects: [{ id: 'a', name: 'Atlas' }, { id: 'b', name: 'Billing' }], baseRevision: 'r1' }]);

    // The first read is answered only now, with the list from before the write.
    await act(async () => {
      reads[0].answer([{ id: 'a', name: 'Atlas' }], 'r1');
      await first;
    });
    expect(names()).toEqual(['Atlas', 'Billing']);

    // The next write is based on the written list and its revision.
    await act(async () => {
      await state.updateProject({ id: 'b', name: 'Billing', port: 8001 });
    });
    expect(writes[1].baseRevision).toBe('r2');
    expect(writes[1].projects).toEqual([{ id: 'a', name: 'Atlas' }, { id: 'b', name: 'Billing', port: 8001 }]);
  });

  it('a read sent after the last change is taken', async () => {
    let load!: Promise<void>;
    act(() => {
      load = state.loadProjects();
    });
    await act(async () => {
      reads[0].answer([{ id: 'a', name: 'Atlas' }], 'r1');
      await load;
    });
    await act(async () => {
      await state.addProject({ id: 'b', name: 'Billing' });
    });
    act(() => {
      load = state.loadProjects();
    });
    await act(async () => {
      reads[1].answer([{ id: 'c', name: 'Cairn' }], 'r5');
      await load;
    });
    expect(names()).toEqual(['Cairn']);
    expect(state.loaded).toBe(true);
  });
});

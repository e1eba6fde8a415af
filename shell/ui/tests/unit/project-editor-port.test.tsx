// The project editor's ZOM port: the port it suggests stays a free one while the project list changes
// under the open dialog; a port the user typed stays as typed.
import { act, useState, type Dispatch, type SetStateAction } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ProjectEditorDialog } from '../../src/screens/projects/ProjectEditorDialog';
import { emptyProjectForm, type ProjectForm } from '../../src/projects/rules';
import type { Project } from '../../src/state/projects';
import { pageArea, typeInto } from './dom';

vi.mock('../../src/auth/AuthProvider', () => ({ useAuth: () => ({ appMode: 'desktop' }) }));

const page = pageArea();

/** The form's setter, as the page's own code (an imported project) uses it. */
let setFormOutside: Dispatch<SetStateAction<ProjectForm>>;

function Editor({ projects, open }: { projects: Project[]; open: boolean }) {
  const [form, setForm] = useState<ProjectForm>({ ...emptyProjectForm(), name: 'Mine Again', folder: '/srv/apps/mine-again' });
  setFormOutside = setForm;
  return (
    <ProjectEditorDialog isOpen={open} onClose={() => {}} form={form} setForm={setForm} onSave={() => {}} isEditing={false} connections={[]} allProjects={projects} />
  );
}

const render = (projects: Project[], open = true) => act(() => page.root.render(<Editor projects={projects} open={open} />));
const port = () => document.getElementById('project-editor-port') as HTMLInputElement;
const save = () => document.querySelector('[data-testid="project-editor-save"]') as HTMLButtonElement;

const MINE: Project = { id: 'mine', name: 'Mine', projectFolder: '/srv/apps/mine', port: 8000 };

describe('the suggested ZOM port', () => {
  it('moves to the next free port when a project written meanwhile takes it', () => {
    render([]);
    expect(port().value).toBe('8000');
    render([MINE]);
    expect(port().value).toBe('8001');
    expect(save().disabled).toBe(false);
    render([MINE, { id: 'other', name: 'Other', port: '8001' }]);
    expect(port().value).toBe('8002');
    expect(save().disabled).toBe(false);
  });

  it('a typed port stays as typed, with the clash shown and the save held back', () => {
    render([]);
    typeInto(port(), '8005');
    render([{ id: 'other', name: 'Other', port: 8005 }]);
    expect(port().value).toBe('8005');
    expect(save().disabled).toBe(true);
    expect(document.body.textContent).toContain('Other');
  });

  it('a port that came with the form when it opened again is not taken for the earlier suggestion', () => {
    render([]);
    expect(port().value).toBe('8000');
    render([], false);
    act(() => setFormOutside((f) => ({ ...f, port: '8000' })));
    render([{ id: 'other', name: 'Other', port: 8000 }]);
    expect(port().value).toBe('8000');
    expect(save().disabled).toBe(true);
  });
});

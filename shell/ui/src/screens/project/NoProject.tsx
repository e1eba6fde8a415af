// A project tab's frame: its page for the tab's project, and what it shows without a project.
import type { ComponentType } from 'react';
import { useNavigate } from 'react-router';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { useTabProject } from './useProject';

export function NoProject() {
  const navigate = useNavigate();
  return (
    <div className="flex flex-col items-center justify-center text-center py-24 gap-4">
      <p className="text-[var(--pallox-muted)]">No project selected.</p>
      <Button variant="secondary" onClick={() => navigate('/projects')}>
        ← Back to Projects
      </Button>
    </div>
  );
}

/**
 * A project tab: `page` for the tab's project, made afresh when another project is shown (so no state
 * of one project's page is carried over to the next), else the note that no project is open.
 */
export function ProjectTab({ page: Page }: { page: ComponentType<{ project: Project }> }) {
  const project = useTabProject();
  if (!project) return <NoProject />;
  return <Page key={project.id} project={project} />;
}

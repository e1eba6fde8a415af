// Layout of the project routes: finds the project of the address and hands it to the child screens.
import { useEffect } from 'react';
import { Outlet, useNavigate, useParams } from 'react-router';
import { FolderX } from 'lucide-react';
import { prefetchDeployHistory } from '../api';
import { useConnectivity } from '../state/connectivity';
import { useProjects, type Project } from '../state/projects';
import { Button } from '../widgets/Button';

export function findProjectBySlug(projects: Project[], slug: string | undefined): Project | null {
  const wanted = (slug ?? '').toLowerCase();
  return projects.find((p) => (p.slug ?? '').toLowerCase() === wanted) ?? null;
}

export function ProjectLayout() {
  const { slug } = useParams();
  const { projects, activeProject, selectProject } = useProjects();
  const navigate = useNavigate();
  const { backendUnreachable } = useConnectivity();
  const project = findProjectBySlug(projects, slug);

  useEffect(() => {
    if (project && activeProject?.id !== project.id) selectProject(project);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project?.id, activeProject?.id]);

  useEffect(() => {
    if (project?.id) void prefetchDeployHistory(project.id);
  }, [project?.id, activeProject]);

  if (!project) {
    return (
      <div className="flex flex-col items-center justify-center text-center py-24 gap-4">
        <FolderX size={40} className="text-[var(--pallox-muted)]" />
        {/* Without the backend the project list cannot be known: say so rather than "not found". */}
        <h2 className="text-xl font-semibold">{backendUnreachable ? 'The backend cannot be reached' : 'Project not found'}</h2>
        <Button variant="secondary" onClick={() => navigate('/projects')}>
          Back to Projects
        </Button>
      </div>
    );
  }
  return <Outlet context={{ project }} />;
}

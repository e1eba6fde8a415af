// The project a project tab shows: the one of the project layout's route, else the active project.
import { useOutletContext } from 'react-router';
import { useProjects, type Project } from '../../state/projects';

export function useTabProject(): Project | null {
  const context = useOutletContext<{ project?: Project } | undefined>();
  const { activeProject } = useProjects();
  return context?.project ?? activeProject ?? null;
}

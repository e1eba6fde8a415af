// What a project tab shows without a project.
import { useNavigate } from 'react-router';
import { Button } from '../../widgets/Button';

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

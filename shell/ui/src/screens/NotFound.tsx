// Screen for an address that no route knows.
import { Compass, LayoutDashboard } from 'lucide-react';
import { useNavigate } from 'react-router';
import { Button } from '../widgets/Button';

export function NotFound() {
  const navigate = useNavigate();
  return (
    <div className="flex flex-col items-center justify-center text-center py-24 gap-4" data-testid="not-found">
      <Compass size={40} className="text-[var(--pallox-muted)]" />
      <h2 className="text-xl font-semibold">Page Not Found</h2>
      <p className="text-sm text-[var(--pallox-muted)]">The page you're looking for doesn't exist or may have been moved.</p>
      <Button variant="secondary" onClick={() => navigate('/')}>
        <LayoutDashboard size={15} /> Back to Dashboard
      </Button>
    </div>
  );
}

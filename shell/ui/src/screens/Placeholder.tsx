// Stand-in for a screen that is not built yet: says what the screen will be.
import { Construction } from 'lucide-react';
import { useOutletContext, useParams } from 'react-router';
import type { Project } from '../state/projects';
import { Card } from '../widgets/Card';
import { PageHeader } from '../widgets/PageHeader';

export interface PlaceholderProps {
  title: string;
  purpose: string;
  inProject?: boolean;
}

function ProjectName() {
  const context = useOutletContext<{ project?: Project } | undefined>();
  return context?.project?.name ? <span className="text-[var(--pallox-muted)]"> · {context.project.name}</span> : null;
}

export function Placeholder({ title, purpose, inProject }: PlaceholderProps) {
  const params = useParams();
  const detail = params.entryId || params.serverId || params.pluginId;
  return (
    <div data-testid="placeholder-screen">
      <PageHeader
        title={
          <>
            {title}
            {inProject && <ProjectName />}
          </>
        }
        subtitle={detail ? `Item: ${detail}` : undefined}
      />
      <Card className="p-8">
        <div className="flex items-start gap-4">
          <div className="p-3 rounded-xl bg-[var(--pallox-green-soft)] text-[var(--pallox-green)]">
            <Construction size={22} />
          </div>
          <div>
            <h2 className="font-semibold">Coming soon</h2>
            <p className="mt-1 text-sm text-[var(--pallox-muted)] max-w-2xl leading-relaxed">{purpose}</p>
          </div>
        </div>
      </Card>
    </div>
  );
}

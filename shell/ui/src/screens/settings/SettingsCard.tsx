// One card of the Settings screen: an icon and a heading, actions on the right, then its content.
import type { ReactNode } from 'react';
import { Card } from '../../widgets/Card';

export function SettingsCard({ title, icon, children, testId, actions }: { title: string; icon?: ReactNode; children: ReactNode; testId?: string; actions?: ReactNode }) {
  return (
    <Card className="p-6" data-testid={testId}>
      <div className="mb-3 flex flex-wrap items-center justify-between gap-3">
        <h2 className="flex items-center gap-2 text-lg font-semibold">
          {icon} {title}
        </h2>
        {actions}
      </div>
      {children}
    </Card>
  );
}

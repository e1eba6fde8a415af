// The row under an agent page's introduction: back to Settings, then the links to the other agent pages.
import { Link } from 'react-router';
import { ArrowLeft } from 'lucide-react';

export function SettingsLinks({ links, className }: { links: ReadonlyArray<readonly [to: string, label: string]>; className: string }) {
  return (
    <div className={`${className} flex flex-wrap gap-4 text-sm`}>
      <Link to="/settings" className="inline-flex items-center gap-1 text-indigo-500 hover:underline">
        <ArrowLeft size={14} /> Back to Settings
      </Link>
      {links.map(([to, label]) => (
        <Link key={to} to={to} className="text-indigo-500 hover:underline">
          {label}
        </Link>
      ))}
    </div>
  );
}

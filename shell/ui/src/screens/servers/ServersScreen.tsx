// Servers: the saved server connections, with the form to add, edit and remove them.
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { Pencil, Plus, Search, Server, Trash2 } from 'lucide-react';
import { useProjects } from '../../state/projects';
import { ConfirmRemoveOf } from '../../widgets/ConfirmRemoveDialog';
import { PageHeader } from '../../widgets/PageHeader';
import { linkCard } from '../../widgets/linkCard';
import { ConnectionEditDialog } from './ConnectionEditDialog';
import { editOfConnection, newConnectionEdit, providerColour } from './rules';
import { useConnectionEditing } from './useConnectionEditing';

export function ServersScreen() {
  const navigate = useNavigate();
  const { connections, entries, open, dialog, removing, setRemoving, remove } = useConnectionEditing();
  const { projects } = useProjects();
  const linked = (id: string) => projects.filter((p) => p.serverId === id);

  return (
    <div className="p-8" data-testid="servers-screen">
      <PageHeader title="Servers" icon={<Server size={26} />} />
      <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-3">
        {entries.map((c) => {
          const mine = linked(c.id);
          const colour = providerColour(c.provider);
          return (
            <div
              key={c.id}
              {...linkCard(() => navigate(`/servers/${encodeURIComponent(c.id)}`))}
              data-testid="server-card"
              className="group relative cursor-pointer rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-5 transition-colors hover:border-[#22c55e]/25 focus:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50"
              style={{ backgroundImage: `linear-gradient(135deg, ${colour}14, transparent 60%)` }}
            >
              <div className="flex items-start justify-between gap-2">
                <span className="rounded px-2 py-0.5 text-[10px] font-bold uppercase text-white" style={{ background: colour }}>
                  {c.provider || 'custom'}
                </span>
                <div className="flex gap-1 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
                  <CardIconButton label="Edit server" className="rounded p-1.5 hover:bg-black/5 dark:hover:bg-white/10" onClick={() => open(editOfConnection(c))}>
                    <Pencil size={14} />
                  </CardIconButton>
                  <CardIconButton label="Remove server" className="rounded p-1.5 text-red-500 hover:bg-red-500/10" onClick={() => setRemoving(c.id)}>
                    <Trash2 size={14} />
                  </CardIconButton>
                </div>
              </div>
              <h2 className="mt-3 font-semibold">{c.name}</h2>
              <p className="font-mono text-xs text-[var(--pallox-muted)]">
                {c.username}@{c.host}
              </p>
              <p className="mt-2 text-sm">
                {mine.length} project{mine.length === 1 ? '' : 's'} · Port {String(c.port ?? 22)}
              </p>
              {mine.length > 0 && (
                <p className="mt-1 text-xs text-[var(--pallox-muted)]">
                  {mine.slice(0, 3).map((p) => p.name).join(', ')}
                  {mine.length > 3 ? ` +${mine.length - 3} more` : ''}
                </p>
              )}
              <button
                type="button"
                className="mt-3 inline-flex items-center gap-1 text-xs text-indigo-500 hover:underline"
                onClick={(e) => {
                  e.stopPropagation();
                  navigate(`/servers/${encodeURIComponent(c.id)}/inspect`);
                }}
              >
                Inspect server directly <Search size={12} />
              </button>
            </div>
          );
        })}
        <button
          type="button"
          onClick={() => open(newConnectionEdit())}
          className="flex min-h-40 items-center justify-center gap-2 rounded-xl border-2 border-dashed border-[var(--pallox-border)] text-[var(--pallox-muted)] hover:border-[#22c55e]/40 hover:text-inherit"
        >
          <Plus size={16} /> Add Server
        </button>
      </div>

      <ConnectionEditDialog {...dialog} titles={{ add: 'Add Server', edit: 'Edit Server' }} saveLabels={{ add: 'Add Server', edit: 'Save Changes' }} />

      <ConfirmRemoveOf item={removing} title="Remove Server" onClose={() => setRemoving(null)} onRemove={remove}>
        <p>Are you sure you want to remove {removing ? (connections[removing]?.name ?? entries.find((c) => c.id === removing)?.name) : ''}?</p>
        <p className="text-sm text-[var(--pallox-muted)]">This will unlink any projects assigned to this server. No data on the remote server will be affected.</p>
      </ConfirmRemoveOf>
    </div>
  );
}

/** A button on a server's card: it acts without opening the card's page. */
function CardIconButton({ label, className, onClick, children }: { label: string; className: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      className={className}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}

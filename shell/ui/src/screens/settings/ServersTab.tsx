// The Servers tab (the shared saved connections, edited as on the Servers screen) and the
// Notifications tab (the default channels).
import { Bell, Pencil, Plus, Server, Trash2 } from 'lucide-react';
import { NotificationChannelsEditor } from '../../notifications/NotificationChannelsEditor';
import { Button } from '../../widgets/Button';
import { ConfirmRemoveOf } from '../../widgets/ConfirmRemoveDialog';
import { ConnectionEditDialog } from '../servers/ConnectionEditDialog';
import { editOfConnection, newConnectionEdit, providerColour } from '../servers/rules';
import { useConnectionEditing } from '../servers/useConnectionEditing';
import { SettingsCard } from './SettingsCard';

export function ServersTab() {
  const { entries, open, dialog, removing, setRemoving, remove } = useConnectionEditing();

  return (
    <SettingsCard
      title="Server Connections"
      icon={<Server size={18} />}
      testId="server-connections-card"
      actions={
        <Button variant="secondary" onClick={() => open(newConnectionEdit())}>
          <Plus size={14} /> Add
        </Button>
      }
    >
      {entries.length === 0 ? (
        <div className="py-6 text-center">
          <p className="font-medium">No server connections yet</p>
          <p className="text-sm text-[var(--pallox-muted)]">Add your first SSH connection to get started with deployments.</p>
        </div>
      ) : (
        <ul className="flex flex-col gap-2">
          {entries.map((c) => (
            <li key={c.id} data-testid="settings-connection" className="group flex items-center gap-3 rounded-lg border border-[var(--pallox-border)] px-3 py-2">
              <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: providerColour(c.provider) }} title={c.provider || 'custom'} />
              <span className="min-w-0 flex-1">
                <span className="block font-medium">{c.name}</span>
                <span className="block font-mono text-xs text-[var(--pallox-muted)]">
                  {c.username}@{c.host}:{String(c.port ?? 22)}
                </span>
              </span>
              <span className="flex gap-1 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
                <button type="button" title="Edit" aria-label={`Edit ${c.name ?? ''}`} className="rounded p-1.5 hover:bg-black/5 dark:hover:bg-white/10" onClick={() => open(editOfConnection(c))}>
                  <Pencil size={14} />
                </button>
                <button type="button" title="Delete" aria-label={`Delete ${c.name ?? ''}`} className="rounded p-1.5 text-red-500 hover:bg-red-500/10" onClick={() => setRemoving(c.id)}>
                  <Trash2 size={14} />
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}

      <ConnectionEditDialog {...dialog} titles={{ add: 'New Connection', edit: 'Edit Connection' }} saveLabels={{ add: 'Save', edit: 'Update' }} />

      <ConfirmRemoveOf item={removing} title="Remove Server" onClose={() => setRemoving(null)} onRemove={remove}>
        <p>Are you sure you want to remove {entries.find((c) => c.id === removing)?.name ?? ''}?</p>
        <p className="text-sm text-[var(--pallox-muted)]">Its stored credentials are removed with it. No data on the remote server will be affected.</p>
      </ConfirmRemoveOf>
    </SettingsCard>
  );
}

export function NotificationsTab() {
  return (
    <SettingsCard title="Default Notification Channel" icon={<Bell size={18} />} testId="default-notifications-card">
      <p className="mb-4 text-sm text-[var(--pallox-muted)]">
        Used as a fallback by any project that doesn't have its own notification channels configured under Deploy → Outbound Notifications.
      </p>
      <NotificationChannelsEditor />
    </SettingsCard>
  );
}

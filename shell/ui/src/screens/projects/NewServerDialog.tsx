// "Add New Server" from the project editor: a saved connection made with a name, host, port, user,
// password and provider; the backend makes its id, which the project form then takes.
import { useEffect, useState } from 'react';
import { saveRefusalOf, useConnections, type ConnectionMap } from '../../state/connections';
import { Button } from '../../widgets/Button';
import { DialogActions } from '../../widgets/DialogActions';
import { Modal } from '../../widgets/Modal';
import { SelectMenu } from '../../widgets/SelectMenu';
import { PortField, TextField } from '../../widgets/TextField';
import type { SavedConnection } from '../../widgets/util';
import { portOfField, portProblem } from '../servers/rules';

const PROVIDERS = [
  { value: 'hetzner', label: 'Hetzner' },
  { value: 'gcp', label: 'Google Cloud' },
  { value: 'aws', label: 'AWS' },
  { value: 'custom', label: 'Custom / Other' },
];

interface ServerForm {
  name: string;
  host: string;
  port: string;
  username: string;
  password: string;
  provider: string;
}

const EMPTY_SERVER: ServerForm = { name: '', host: '', port: '22', username: 'root', password: '', provider: 'hetzner' };

export interface NewServerDialogProps {
  open: boolean;
  onClose: () => void;
  /** The connections shown, to which the new one is added. */
  connections: ConnectionMap;
  /** After the save: the id the backend made. */
  onAdded: (id: string | undefined) => void;
}

export function NewServerDialog({ open, onClose, connections, onAdded }: NewServerDialogProps) {
  const { updateConnections } = useConnections();
  const [serverForm, setServerForm] = useState<ServerForm>(EMPTY_SERVER);
  const [serverError, setServerError] = useState('');
  const [portUnreadable, setPortUnreadable] = useState(false);
  useEffect(() => {
    if (open) setServerError('');
  }, [open]);

  const addServer = async () => {
    const record: SavedConnection = {
      name: serverForm.name.trim(),
      host: serverForm.host.trim(),
      port: portOfField(serverForm.port, portUnreadable),
      username: serverForm.username.trim(),
      provider: serverForm.provider,
    };
    if (serverForm.password) record.password = serverForm.password;
    try {
      const id = await updateConnections({ ...connections, '': record });
      onClose();
      setServerForm(EMPTY_SERVER);
      setServerError('');
      onAdded(id);
    } catch (error) {
      setServerError(saveRefusalOf(error).message);
    }
  };

  // The saved connection's port rule; a blank port is 22.
  const serverPortProblem = portProblem(portOfField(serverForm.port, portUnreadable));
  const serverReady = serverForm.name.trim() && serverForm.host.trim() && serverForm.username.trim() && !serverPortProblem;
  const setServer = (key: keyof ServerForm, value: string) => setServerForm((f) => ({ ...f, [key]: value }));
  return (
    <Modal open={open} onClose={onClose} title="Add New Server">
      <div className="space-y-4">
        <TextField label="Connection Name" autoFocus value={serverForm.name} placeholder="My Production Server" onChange={(e) => setServer('name', e.target.value)} />
        <TextField label="Host / IP" value={serverForm.host} placeholder="203.0.113.10" onChange={(e) => setServer('host', e.target.value)} />
        <div className="grid grid-cols-2 gap-3">
          <PortField
            label="Port"
            value={serverForm.port}
            error={serverPortProblem || undefined}
            onText={(text, unreadable) => {
              setPortUnreadable(unreadable);
              setServer('port', text);
            }}
          />
          <TextField label="Username" value={serverForm.username} placeholder="root" onChange={(e) => setServer('username', e.target.value)} />
        </div>
        <TextField label="Password" type="password" autoComplete="new-password" value={serverForm.password} placeholder="••••••••" onChange={(e) => setServer('password', e.target.value)} />
        <div>
          <span className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Provider</span>
          <SelectMenu value={serverForm.provider} onChange={(v) => setServer('provider', v)} options={PROVIDERS} />
        </div>
        {serverError && (
          <p role="alert" className="text-sm text-red-500" data-testid="server-save-error">
            Not saved: {serverError}
          </p>
        )}
        <DialogActions onCancel={onClose} variant="ghost">
          <Button disabled={!serverReady} onClick={() => void addServer()}>
            Add Server
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}

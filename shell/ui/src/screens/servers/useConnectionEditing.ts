// The editing of the saved connections that the Servers screen and the Settings tab share: the
// connection in the dialog, its save (the backend's refusal kept for the dialog to show) and the
// connection the user is asked to remove.
import { useState } from 'react';
import { saveRefusalOf, useConnections } from '../../state/connections';
import type { ConnectionEditDialogProps } from './ConnectionEditDialog';
import { connectionMapWithEdit, connectionMapWithout, type ConnectionEdit } from './rules';

export function useConnectionEditing() {
  const { connections, updateConnections } = useConnections();
  const [editing, setEditing] = useState<ConnectionEdit | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<ReturnType<typeof saveRefusalOf> | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const entries = Object.entries(connections).map(([key, c]) => ({ ...c, id: c.id ?? key }));

  /** Opens the dialog on a new or a saved connection, without the last refusal. */
  const open = (next: ConnectionEdit) => {
    setSaveError(null);
    setEditing(next);
  };

  const save = async () => {
    if (!editing) return;
    const next = connectionMapWithEdit(connections, editing);
    if (!next) return;
    setSaving(true);
    setSaveError(null);
    try {
      await updateConnections(next);
      setEditing(null);
    } catch (error) {
      setSaveError(saveRefusalOf(error));
    } finally {
      setSaving(false);
    }
  };

  /** Removes a saved connection; a refusal is told in an alert. */
  const remove = (id: string) => {
    updateConnections(connectionMapWithout(connections, id)).catch((error) => window.alert(`The server could not be removed: ${saveRefusalOf(error).message}`));
  };

  /** What the connection dialog needs but its titles and button labels. */
  const dialog: Omit<ConnectionEditDialogProps, 'titles' | 'saveLabels'> = {
    editing,
    onChange: (next) => {
      if (next === null) setSaveError(null);
      setEditing(next);
    },
    onSave: () => void save(),
    saving,
    error: saveError,
  };

  return { connections, entries, open, dialog, removing, setRemoving, remove };
}

// The dialog that adds or edits one saved connection: the connection form, the SSH test and its
// result, "Cancel" and the save button. Used by the Servers screen and the Settings tab.
import { useEffect, useState } from 'react';
import { testSsh } from '../../api/deploy/runs';
import { errorText } from '../../api/request';
import { Button } from '../../widgets/Button';
import { Modal } from '../../widgets/Modal';
import { SubmitForm } from '../../widgets/SubmitForm';
import { ConnectionForm, SshTestResult, type SshResult } from './ConnectionForm';
import { connectionFormComplete, type ConnectionEdit, type ConnectionFormValue } from './rules';

/** Runs the SSH test of a form: typed secrets only, the saved connection's id when editing. */
export async function runSshTest(form: ConnectionFormValue, connectionId: string | null): Promise<SshResult> {
  const body: Record<string, unknown> = { host: form.host.trim(), port: form.port, username: form.username.trim() };
  if (form.password.trim()) body.password = form.password;
  if (form.privateKey.trim()) body.private_key = form.privateKey;
  if (connectionId) body.connection_id = connectionId;
  try {
    const answer = await testSsh(body);
    return { ok: answer.status === 'ok', stdout: String(answer.stdout ?? ''), stderr: String(answer.stderr ?? '') };
  } catch (error) {
    return { ok: false, stdout: '', stderr: errorText(error, 'Connection failed') };
  }
}

export interface ConnectionEditDialogProps {
  editing: ConnectionEdit | null;
  onChange: (editing: ConnectionEdit | null) => void;
  onSave: () => void;
  /** Dialog titles and save-button labels for a new and an edited connection. */
  titles: { add: string; edit: string };
  saveLabels: { add: string; edit: string };
  saving?: boolean;
  /** The backend's refusal of the last save: shown in the dialog, the fields it named at the fields. */
  error?: { message: string; fields: Record<string, string[]> } | null;
}

export function ConnectionEditDialog({ editing, onChange, onSave, titles, saveLabels, saving, error }: ConnectionEditDialogProps) {
  const [test, setTest] = useState<SshResult | null>(null);
  const [testing, setTesting] = useState(false);
  const openedFor = editing === null ? null : (editing.id ?? '');
  useEffect(() => setTest(null), [openedFor]);

  return (
    <Modal open={editing !== null} onClose={() => onChange(null)} title={editing?.id ? titles.edit : titles.add}>
      {editing && (
        <SubmitForm className="flex flex-col gap-4" onSubmit={() => onSave()}>
          <ConnectionForm value={editing.form} onChange={(form) => onChange({ ...editing, form })} hasStoredPassword={editing.hasPassword} hasStoredKey={editing.hasPrivateKey} errors={error?.fields} />
          {error && (
            <p role="alert" className="text-sm text-red-500" data-testid="connection-save-error">
              Not saved: {error.message}
            </p>
          )}
          {test && <SshTestResult result={test} />}
          <div className="flex justify-between gap-2">
            <Button
              variant="secondary"
              loading={testing}
              disabled={!editing.form.host.trim() || !editing.form.username.trim()}
              onClick={async () => {
                setTesting(true);
                setTest(await runSshTest(editing.form, editing.id));
                setTesting(false);
              }}
            >
              Test SSH
            </Button>
            <div className="flex gap-2">
              <Button variant="secondary" onClick={() => onChange(null)}>
                Cancel
              </Button>
              <Button type="submit" loading={saving} disabled={!connectionFormComplete(editing.form)}>
                {editing.id ? saveLabels.edit : saveLabels.add}
              </Button>
            </div>
          </div>
        </SubmitForm>
      )}
    </Modal>
  );
}

// The Slack, Discord and webhook channels told about deploys and server health: a project's own, or,
// without a project, the default ones.
import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { Check, Loader2, Pencil, Plus, Send, Trash2, X } from 'lucide-react';
import {
  createNotificationChannel, deleteNotificationChannel, getNotificationChannels, testNotificationChannel, updateNotificationChannel,
} from '../api/deploy/triggers';
import { errorText } from '../api/request';
import { useLoadedList } from '../state/useLoadedList';
import { Button } from '../widgets/Button';
import { FormDialogFoot } from '../widgets/DialogActions';
import { Modal } from '../widgets/Modal';
import { SelectMenu } from '../widgets/SelectMenu';
import { SubmitForm } from '../widgets/SubmitForm';
import { CheckList } from '../widgets/CheckList';
import { FieldLabel, TextField } from '../widgets/TextField';
import {
  EVENTS, TYPES, blankChannelForm, channelBody, channelFormError, eventsText, formOfChannel, isInheritedDefault, typeLabel,
  type Channel, type ChannelForm, type ChannelType,
} from './channels';


export function NotificationChannelsEditor({ projectId = null }: { projectId?: string | null }) {
  const readChannels = async () => {
    const answer = await getNotificationChannels(projectId ?? undefined);
    return Array.isArray(answer.channels) ? (answer.channels as Channel[]) : [];
  };
  const { items: channels, loading, error: listError, setError: setListError, load } = useLoadedList(readChannels, 'Failed to load notification channels', projectId);
  const [editing, setEditing] = useState<{ channel: Channel | null; form: ChannelForm } | null>(null);
  const [saving, setSaving] = useState(false);
  const [dialogError, setDialogError] = useState('');
  const [tests, setTests] = useState<Record<string, 'sending' | 'ok' | 'error'>>({});
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);


  const save = async () => {
    if (!editing) return;
    const problem = channelFormError(editing.form, !editing.channel);
    if (problem) {
      setDialogError(problem);
      return;
    }
    setSaving(true);
    setDialogError('');
    try {
      const body = channelBody(editing.form, projectId);
      if (editing.channel) await updateNotificationChannel(editing.channel.id, body);
      else await createNotificationChannel(body);
      setEditing(null);
      await load();
    } catch (e) {
      setDialogError(errorText(e, 'Failed to save notification channel'));
    } finally {
      setSaving(false);
    }
  };

  const test = async (channel: Channel) => {
    setTests((t) => ({ ...t, [channel.id]: 'sending' }));
    let outcome: 'ok' | 'error' = 'error';
    try {
      outcome = (await testNotificationChannel(channel.id)).status === 'ok' ? 'ok' : 'error';
    } catch {
      outcome = 'error';
    }
    setTests((t) => ({ ...t, [channel.id]: outcome }));
    timers.current.push(
      setTimeout(() =>
        setTests((t) => {
          const next = { ...t };
          delete next[channel.id];
          return next;
        }), 2000),
    );
  };

  const remove = async (channel: Channel) => {
    if (!window.confirm(`Remove notification channel "${channel.label}"?`)) return;
    try {
      await deleteNotificationChannel(channel.id);
      await load();
    } catch (e) {
      setListError(errorText(e, 'Failed to delete notification channel'));
    }
  };

  const setForm = (changes: Partial<ChannelForm>) => setEditing((e) => (e ? { ...e, form: { ...e.form, ...changes } } : e));

  return (
    <div className="flex flex-col gap-3" data-testid="notification-channels">
      <div>
        <h3 className="font-semibold">Outbound Notifications</h3>
        <p className="text-sm text-[var(--pallox-muted)]">
          {projectId
            ? 'Alert Slack, Discord, or a webhook when this project deploys, fails, or its health degrades.'
            : 'Default channel used by any project without its own notification channels configured.'}
        </p>
      </div>
      {listError && <p className="text-sm text-red-500">{listError}</p>}
      {loading ? (
        <p className="text-sm text-[var(--pallox-muted)]">Loading…</p>
      ) : channels.length === 0 ? (
        <p className="text-sm text-[var(--pallox-muted)]">No notification channels yet.</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {channels.map((channel) => {
            const inherited = isInheritedDefault(channel, projectId);
            const state = tests[channel.id];
            return (
              <li key={channel.id} className="flex flex-wrap items-center gap-3 rounded-lg border border-[var(--pallox-border)] p-3 text-sm" data-testid="notification-channel">
                <div className="min-w-0 flex-1">
                  <p className="font-medium">
                    {channel.label} <span className="text-xs text-[var(--pallox-muted)]">{typeLabel(channel.type)}</span>
                    {!channel.enabled && <span className="ml-2 text-xs text-amber-500">disabled</span>}
                    {inherited && <span className="ml-2 rounded bg-indigo-500/15 px-1.5 text-[10px] text-indigo-500">Default</span>}
                  </p>
                  <p className="text-xs text-[var(--pallox-muted)]">{eventsText(channel.events ?? [])}</p>
                </div>
                <Button variant="secondary" className="!px-2 !py-1 text-xs" title="Send test notification" disabled={state === 'sending'} onClick={() => void test(channel)}>
                  {state === 'sending' ? <Loader2 size={13} className="animate-spin" /> : state === 'ok' ? <Check size={13} /> : state === 'error' ? <X size={13} /> : <Send size={13} />} Test
                </Button>
                {inherited ? (
                  <Link to="/settings?tab=notifications" className="text-xs text-indigo-500 hover:underline">
                    Edit in Settings → Notifications
                  </Link>
                ) : (
                  <>
                    <Button
                      variant="ghost"
                      className="!px-2 !py-1 text-xs"
                      onClick={() => {
                        setDialogError('');
                        setEditing({ channel, form: formOfChannel(channel) });
                      }}
                    >
                      <Pencil size={13} /> Edit
                    </Button>
                    <Button variant="ghost" className="!px-2 !py-1 text-xs text-red-500" aria-label={`Delete ${channel.label}`} onClick={() => void remove(channel)}>
                      <Trash2 size={13} />
                    </Button>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <div>
        <Button
          variant="secondary"
          onClick={() => {
            setDialogError('');
            setEditing({ channel: null, form: blankChannelForm() });
          }}
        >
          <Plus size={14} /> Add channel
        </Button>
      </div>

      <Modal open={editing !== null} onClose={() => setEditing(null)} title={editing?.channel ? 'Edit notification channel' : 'Add notification channel'}>
        {editing && (
          <SubmitForm noValidate className="flex flex-col gap-4" onSubmit={() => void save()}>
            <div>
              <FieldLabel>Type</FieldLabel>
              <SelectMenu value={editing.form.type} onChange={(type) => setForm({ type: type as ChannelType })} options={TYPES.map(([value, label]) => ({ value, label }))} />
            </div>
            <TextField label="Label" placeholder="e.g. #deploys" value={editing.form.label} onChange={(e) => setForm({ label: e.target.value })} />
            <TextField
              label={editing.channel ? 'Webhook URL (leave blank to keep the current one)' : 'Webhook URL'}
              type="password"
              autoComplete="off"
              placeholder={editing.channel ? editing.channel.targetUrlPreview || '••••••••' : 'https://hooks.slack.com/services/T000/B000/XXXX'}
              value={editing.form.targetUrl}
              onChange={(e) => setForm({ targetUrl: e.target.value })}
            />
            <CheckList
              heading="Notify on"
              options={EVENTS}
              checked={(kind) => editing.form.events.includes(kind)}
              onChange={(kind, on) => setForm({ events: on ? [...editing.form.events, kind] : editing.form.events.filter((k) => k !== kind) })}
            />
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={editing.form.enabled} onChange={(e) => setForm({ enabled: e.target.checked })} /> Enabled
            </label>
            <FormDialogFoot error={dialogError} saving={saving} onCancel={() => setEditing(null)} />
          </SubmitForm>
        )}
      </Modal>
    </div>
  );
}

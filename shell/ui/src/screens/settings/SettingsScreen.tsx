// Settings: the instance-wide settings in five tabs, over a backend status check that every tab's
// actions wait for.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Globe, Monitor, Settings, Users } from 'lucide-react';
import { setAppMode, type InstanceMode } from '../../api/app';
import { getBackendBase } from '../../api/address';
import { checkMcpConfig } from '../../api/mcp';
import { errorText } from '../../api/request';
import { readBackendOverride, writeBackendOverride } from '../../api/storage';
import { checkBackendReachable, fetchBackendVersion } from '../../api/system';
import { useAuth } from '../../auth/AuthProvider';
import { Button } from '../../widgets/Button';
import { PageHeader } from '../../widgets/PageHeader';
import { SubmitForm } from '../../widgets/SubmitForm';
import { TextField } from '../../widgets/TextField';
import { TabStrip } from '../../widgets/TabStrip';
import { useBriefMark } from '../../widgets/useBriefMark';
import { AgentsTab, type McpSetupState } from './AgentsTab';
import { NotificationsTab, ServersTab } from './ServersTab';
import { SettingsCard } from './SettingsCard';
import { SystemTab, type UpdateState } from './SystemTab';
import {
  UPDATE_FROM_KEY, UPDATE_IN_PROGRESS_KEY, backendAddressToStore, isAdministratorView, lostUpdateOutcome, readVersionMark, type BackendStatus,
} from './rules';

/**
 * A self-update whose answer was lost when the backend restarted leaves its mark in browser storage:
 * the next opening compares the version read before it with the version now, and removes the mark.
 * Null without a mark; undefined while the backend cannot say its version (still restarting, say):
 * the mark stays for the next check, as "done" cannot be told from "never happened" yet.
 */
async function lostUpdateResult(): Promise<UpdateState | null | undefined> {
  let store: Storage | null = null;
  try {
    store = window.localStorage;
  } catch {
    return null;
  }
  if (!store?.getItem(UPDATE_IN_PROGRESS_KEY)) return null;
  const before = readVersionMark(store.getItem(UPDATE_FROM_KEY));
  const now = before ? await fetchBackendVersion() : undefined;
  if (before && !now) return undefined;
  store.removeItem(UPDATE_IN_PROGRESS_KEY);
  store.removeItem(UPDATE_FROM_KEY);
  return lostUpdateOutcome(before, now ?? null);
}

const TABS = [
  { id: 'general', label: 'General' },
  { id: 'agents', label: 'Agents' },
  { id: 'servers', label: 'Servers' },
  { id: 'notifications', label: 'Notifications' },
  { id: 'system', label: 'System' },
] as const;
type TabId = (typeof TABS)[number]['id'];

export function SettingsScreen() {
  const { appMode, user } = useAuth();
  const [tab, setTab] = useState<TabId>('general');
  const [status, setStatus] = useState<BackendStatus>('checking');
  const [mcpSetup, setMcpSetup] = useState<McpSetupState>({ state: 'idle', error: '' });
  const [update, setUpdate] = useState<UpdateState>({ state: 'idle', message: '' });
  const alive = useRef(true);
  const currentUpdate = useRef(update);
  currentUpdate.current = update;
  // The mark of a lost self-update is settled by the first check that finds the backend online, and
  // never while this screen's own update request is under way.
  const lostPending = useRef(true);

  const settleLostUpdate = useCallback(async () => {
    if (!lostPending.current || currentUpdate.current.state === 'updating') return;
    const result = await lostUpdateResult();
    if (result === undefined) return;
    lostPending.current = false;
    if (result && alive.current) setUpdate(result);
  }, []);

  const checkStatus = useCallback(async () => {
    setStatus('checking');
    const online = await checkBackendReachable();
    if (!alive.current) return;
    setStatus(online ? 'online' : 'offline');
    if (!online) {
      setMcpSetup({ state: 'idle', error: '' });
      return;
    }
    void settleLostUpdate();
    try {
      const answer = await checkMcpConfig();
      if (alive.current) setMcpSetup({ state: answer.status === 'ok' && answer.isConfigured === true ? 'ok' : 'idle', error: '' });
    } catch {
      if (alive.current) setMcpSetup({ state: 'idle', error: '' });
    }
  }, [settleLostUpdate]);

  useEffect(() => {
    alive.current = true;
    void checkStatus();
    return () => {
      alive.current = false;
    };
  }, [checkStatus]);

  const online = status === 'online';
  const adminView = isAdministratorView(appMode, user);

  return (
    <div className="p-8" data-testid="settings-screen">
      <PageHeader title="Settings" icon={<Settings size={26} />} />
      <TabStrip label="Settings sections" tabs={TABS} active={tab} onChoose={setTab} focusIds="settings" />
      <div role="tabpanel" aria-labelledby={`settings-tab-${tab}`} className="flex max-w-4xl flex-col gap-6">
        {tab === 'general' && <GeneralTab status={status} onCheck={() => void checkStatus()} />}
        {tab === 'agents' && <AgentsTab online={online} mcpSetup={mcpSetup} setMcpSetup={setMcpSetup} />}
        {tab === 'servers' && <ServersTab />}
        {tab === 'notifications' && <NotificationsTab />}
        {tab === 'system' && <SystemTab online={online} adminView={adminView} update={update} setUpdate={setUpdate} />}
      </div>
    </div>
  );
}

function StatusPill({ status, onClick }: { status: BackendStatus; onClick: () => void }) {
  const look =
    status === 'online'
      ? 'border-[#22c55e]/30 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#22c55e]'
      : status === 'offline'
        ? 'border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-300'
        : 'border-[var(--pallox-border)] text-[var(--pallox-muted)]';
  return (
    <button type="button" onClick={onClick} data-testid="backend-status" title="Check again" className={`rounded-full border px-3 py-1 text-xs font-semibold ${look}`}>
      {status === 'online' ? 'Connected' : status === 'offline' ? 'Offline' : 'Checking...'}
    </button>
  );
}

function GeneralTab({ status, onCheck }: { status: BackendStatus; onCheck: () => void }) {
  const navigate = useNavigate();
  const { appMode, user } = useAuth();
  const current: InstanceMode = appMode ?? 'local';
  const [choice, setChoice] = useState<InstanceMode>(current);
  const [applying, setApplying] = useState(false);
  const [applied, setApplied] = useState(false);
  // The address the page talks to now (the desktop window's injected port included), or the stored override.
  const [address, setAddress] = useState(() => readBackendOverride() ?? getBackendBase());
  const [addressSaved, setAddressSaved] = useBriefMark(false);

  useEffect(() => setChoice(current), [current]);

  const applyMode = async () => {
    setApplying(true);
    try {
      await setAppMode(choice);
      setApplied(true);
      setTimeout(() => window.location.reload(), 1500);
    } catch (error) {
      window.alert(errorText(error, 'Failed to update instance mode'));
    } finally {
      setApplying(false);
    }
  };

  const applyAddress = () => {
    const value = backendAddressToStore(address);
    if (!value) {
      window.alert('Enter a valid backend URL (example: http://localhost:8000)');
      return;
    }
    writeBackendOverride(value);
    setAddress(value);
    setAddressSaved(true);
    onCheck();
  };

  const modeChoice = (value: InstanceMode, label: string, help: string) => (
    <label className={`flex cursor-pointer items-start gap-3 rounded-lg border p-3 ${choice === value ? 'border-[#22c55e]/50 bg-[#22c55e]/5' : 'border-[var(--pallox-border)]'}`}>
      <input type="radio" name="instance-mode" className="mt-1" checked={choice === value} onChange={() => setChoice(value)} />
      <span>
        <span className="block font-medium"> {label}</span>
        <span className="block text-sm text-[var(--pallox-muted)]">{help}</span>
      </span>
    </label>
  );

  return (
    <>
      {appMode === 'self-host' && user?.is_admin === true && (
        <SettingsCard title="Team & users" icon={<Users size={18} />} testId="team-users-card">
          <p className="mb-3 text-sm text-[var(--pallox-muted)]">
            Approve new signups, invite accounts, and assign administrator access. The button below opens the same <b>Users</b> screen as <b>Manage → Users</b> in
            the sidebar — not a separate tool.
          </p>
          <Button variant="secondary" onClick={() => navigate('/settings/users')}>
            Open Users
          </Button>
        </SettingsCard>
      )}
      <SettingsCard title="Instance Mode" icon={<Monitor size={18} />} testId="instance-mode-card">
        <p className="mb-3 text-sm text-[var(--pallox-muted)]">Choose how this Tessaryn instance is used. Self-host enables login for team access.</p>
        <div role="radiogroup" aria-label="Instance mode" className="grid gap-2 md:grid-cols-2">
          {modeChoice('local', 'Local', 'No login required. Single-user or personal use.')}
          {modeChoice('self-host', 'Self-Host', 'Login required. For teams and shared deployments.')}
        </div>
        {choice !== current && (
          <div className="mt-3 flex flex-wrap items-center gap-3">
            <Button loading={applying} disabled={applied} onClick={() => void applyMode()}>
              {applied ? 'Saved — refreshing...' : 'Apply'}
            </Button>
            {choice === 'self-host' && <span className="text-sm text-amber-600 dark:text-amber-400">You will need to sign in after the page refreshes.</span>}
          </div>
        )}
      </SettingsCard>
      <SettingsCard title="Backend Connection" icon={<Globe size={18} />} testId="backend-card" actions={<StatusPill status={status} onClick={onCheck} />}>
        <SubmitForm className="flex items-end gap-2" onSubmit={() => applyAddress()}>
          <div className="flex-1">
            <TextField label="API Base URL" mono placeholder="http://localhost:8000" value={address} onChange={(e) => setAddress(e.target.value)} />
          </div>
          <Button type="submit" variant="secondary">
            {addressSaved ? 'Saved' : 'Apply'}
          </Button>
        </SubmitForm>
        <p className="mt-2 text-sm text-[var(--pallox-muted)]">Points to the Tessaryn ZOM backend. Deploy, SSH, and server management endpoints live here.</p>
      </SettingsCard>
    </>
  );
}

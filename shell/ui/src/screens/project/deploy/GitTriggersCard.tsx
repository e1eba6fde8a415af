// The GitHub card of the Advanced tab: an inbound webhook (for an instance Git hosts can reach) and
// commit polling (local instance), each storing a copy of the deploy form with its mapping.
import { useCallback, useEffect, useState } from 'react';
import { Check, Copy, Loader2 } from 'lucide-react';
import {
  deleteGithubPollMapping, deleteWebhookMapping, getGithubPollMappings, getWebhookMappings, saveGithubPollMapping, saveWebhookMapping, webhookUrl, webhooksReachable,
} from '../../../api';
import { errorText } from '../../../api/request';
import { pollIntervalOf, triggerMappingBody, triggersOfProject, type TriggerMapping } from '../../../deploy/triggers';
import type { DeployForm } from '../../../deploy/form';
import type { Project } from '../../../state/projects';
import { Button } from '../../../widgets/Button';
import { CollapsibleSection } from '../../../widgets/CollapsibleSection';
import { DialogActions } from '../../../widgets/DialogActions';
import { ExternalLink } from '../../../widgets/ExternalLink';
import { Modal } from '../../../widgets/Modal';
import { TextField } from '../../../widgets/TextField';
import { localDateTime } from '../../../widgets/time';
import { useBriefMark } from '../../../widgets/useBriefMark';
import { copyToClipboard } from '../../../widgets/util';

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export interface GitTriggersCardProps {
  project: Project;
  form: DeployForm;
  branch: string;
  service: string;
  localInstance: boolean;
}

export function GitTriggersCard({ project, form, branch, service, localInstance }: GitTriggersCardProps) {
  const [webhooks, setWebhooks] = useState<TriggerMapping[]>([]);
  const [polls, setPolls] = useState<TriggerMapping[]>([]);
  const [webhookOpen, setWebhookOpen] = useState(false);
  const [pollOpen, setPollOpen] = useState(false);
  const reachable = webhooksReachable();
  const folder = form.projectFolder.trim();

  const load = useCallback(async () => {
    try {
      const answer = await getWebhookMappings();
      setWebhooks(triggersOfProject(answer.mappings, folder, project.id));
    } catch {
      /* the list stays */
    }
    if (!localInstance) return;
    try {
      const answer = await getGithubPollMappings();
      setPolls(triggersOfProject(answer.mappings, folder, project.id));
    } catch {
      setPolls([]);
    }
  }, [folder, project.id, localInstance]);

  useEffect(() => {
    void load();
  }, [load, form.sourceMode]);

  const remove = async (kind: 'webhook' | 'poll', id: string) => {
    if (!window.confirm(kind === 'webhook' ? 'Remove this webhook?' : 'Remove GitHub polling for this mapping?')) return;
    try {
      await (kind === 'webhook' ? deleteWebhookMapping(id) : deleteGithubPollMapping(id));
    } catch {
      return;
    }
    await load();
  };

  const body = (repo: string, typedBranch: string) => triggerMappingBody(project, form, service, repo, typedBranch);
  const canCreate = !!form.selectedConnId && folder !== '' && form.domain.trim() !== '';
  const repoUrl = text(project.repoUrl);

  return (
    <CollapsibleSection title="GitHub (optional)" subtitle="Webhook when this Tessaryn has a public HTTPS API, or polling when you run locally">
      <div className="space-y-5 text-sm" data-testid="git-triggers">
        <section className="space-y-2">
          <h3 className="font-semibold">Inbound webhook</h3>
          {reachable ? (
            <p className="text-xs text-[var(--pallox-muted)]">Adds a signing secret tied to server + branch from the modal.</p>
          ) : (
            <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-3 text-xs text-amber-700 dark:text-amber-300" data-testid="webhook-unreachable">
              <p className="font-semibold">Needs a public HTTPS origin</p>
              <p className="mt-1">
                GitHub and GitLab cannot reach localhost. Deploy this Tessaryn on the internet, or point a tunnel at it and set the build-time public webhook base
                to the tunnel&apos;s HTTPS origin, then reload.
              </p>
            </div>
          )}
          {webhooks.length === 0 ? (
            <p className="text-xs text-[var(--pallox-muted)]">No webhooks yet.</p>
          ) : (
            webhooks.map((m) => (
              <div key={m.id} className="flex items-center justify-between gap-2 rounded-lg border border-[var(--pallox-border)] px-3 py-2" data-testid="webhook-row">
                <span className="font-mono text-xs truncate">
                  {m.repo} <span className="text-[var(--pallox-muted)]">@{m.branch}</span>
                </span>
                <button type="button" onClick={() => void remove('webhook', m.id)} className="text-xs text-red-500 hover:underline">
                  Remove
                </button>
              </div>
            ))
          )}
          {reachable && (
            <Button variant="secondary" className="!px-3 !py-1.5 text-xs" onClick={() => setWebhookOpen(true)}>
              Add webhook
            </Button>
          )}
        </section>

        {localInstance && (
          <section className="space-y-2">
            <h3 className="font-semibold">Commit polling</h3>
            <p className="text-xs text-[var(--pallox-muted)]">Polls GitHub over HTTPS—no tunnel. Reuses the server + folder + domain from the card above.</p>
            <details className="text-xs text-[var(--pallox-muted)]">
              <summary className="cursor-pointer">Token + setup checklist</summary>
              <ol className="mt-1 list-decimal pl-5 space-y-0.5">
                <li>
                  Create a <ExternalLink href="https://github.com/settings/tokens" className="underline">GitHub token</ExternalLink> (repo scope or fine-grained read access).
                </li>
                <li>Open Add polling, enter owner/repo, branch, interval, paste token.</li>
                <li>First save records baseline SHA; later polls trigger deploy when SHA advances.</li>
              </ol>
            </details>
            {polls.length === 0 ? (
              <p className="text-xs text-[var(--pallox-muted)]">No polling jobs yet.</p>
            ) : (
              polls.map((m) => (
                <div key={m.id} className="rounded-lg border border-[var(--pallox-border)] px-3 py-2 space-y-0.5 text-xs" data-testid="poll-row">
                  <div className="flex items-center justify-between gap-2">
                    <span className="font-mono truncate">{m.repo}</span>
                    <button type="button" onClick={() => void remove('poll', m.id)} className="text-red-500 hover:underline">
                      Remove
                    </button>
                  </div>
                  <p className="text-[var(--pallox-muted)]">{`Branch ${m.branch} · every ${m.interval || 120}s`}</p>
                  {m.lastSha && (
                    <p title={m.lastSha} className="text-[var(--pallox-muted)]">
                      {`Last seen: ${m.lastSha.slice(0, 7)}${m.lastPollAt ? ` · ${localDateTime(m.lastPollAt)}` : ''}`}
                    </p>
                  )}
                  {m.lastError && (
                    <p title={m.lastError} className="text-amber-600 dark:text-amber-400 truncate">
                      {m.lastError}
                    </p>
                  )}
                </div>
              ))
            )}
            <Button variant="secondary" className="!px-3 !py-1.5 text-xs" onClick={() => setPollOpen(true)}>
              Add polling
            </Button>
          </section>
        )}
      </div>
      {webhookOpen && (
        <WebhookDialog
          initialRepo={repoUrl}
          domain={form.domain.trim()}
          service={service}
          canCreate={canCreate}
          create={(repo, b) => saveWebhookMapping(body(repo, b))}
          onClose={(created) => {
            setWebhookOpen(false);
            if (created) void load();
          }}
        />
      )}
      {pollOpen && (
        <PollDialog
          initialRepo={repoUrl}
          initialBranch={branch || 'main'}
          canCreate={canCreate}
          save={(repo, b, token, interval) => saveGithubPollMapping({ ...body(repo, b), github_token: token, poll_interval_seconds: interval, enabled: true })}
          onClose={(saved) => {
            setPollOpen(false);
            if (saved) void load();
          }}
        />
      )}
    </CollapsibleSection>
  );
}

function CopyField({ label, value }: { label: string; value: string }) {
  const [copied, setCopied] = useBriefMark(false);
  return (
    <div className="flex items-end gap-2">
      <div className="flex-1">
        <TextField label={label} value={value} readOnly mono />
      </div>
      <button
        type="button"
        title="Copy to clipboard"
        aria-label={`Copy ${label}`}
        onClick={() => void copyToClipboard(value).then(() => setCopied(true))}
        className="mb-1 rounded p-2 text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]"
      >
        {copied ? <Check size={14} /> : <Copy size={14} />}
      </button>
    </div>
  );
}

function WebhookDialog(p: {
  initialRepo: string;
  domain: string;
  service: string;
  canCreate: boolean;
  create: (repo: string, branch: string) => Promise<Record<string, unknown>>;
  onClose: (created: boolean) => void;
}) {
  const [repo, setRepo] = useState(p.initialRepo);
  const [branch, setBranch] = useState('main');
  const [secret, setSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const create = async () => {
    setBusy(true);
    try {
      const answer = await p.create(repo, branch);
      const mapping = (answer.mapping ?? {}) as Record<string, unknown>;
      if (text(mapping.secret)) setSecret(text(mapping.secret));
    } catch (error) {
      window.alert(errorText(error) || 'Failed to create webhook');
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal open onClose={() => p.onClose(secret !== '')} title="Add Git Webhook">
      <div className="space-y-3 text-sm" data-testid="webhook-dialog">
        {secret ? (
          <>
            <p>Webhook created. Add these to your GitHub or GitLab repo:</p>
            <CopyField label="Webhook URL" value={webhookUrl()} />
            <CopyField label="Secret (GitHub) or Token (GitLab)" value={secret} />
            <p className="text-xs text-[var(--pallox-muted)]">
              GitHub: Settings → Webhooks → Add webhook. Payload URL = above. Secret = above. Content type: application/json. Events: Just the push event.
            </p>
            <div className="flex justify-end">
              <Button onClick={() => p.onClose(true)}>Done</Button>
            </div>
          </>
        ) : (
          <>
            <TextField label="Repository (owner/repo or full URL)" value={repo} onChange={(e) => setRepo(e.target.value)} placeholder="acme/shop or https://github.com/acme/shop" autoFocus />
            <TextField label="Branch" value={branch} onChange={(e) => setBranch(e.target.value)} placeholder="main" />
            <p className="text-xs text-[var(--pallox-muted)]">
              {`Uses current deploy settings: ${p.domain}, ${p.service}. `}For local development GitHub needs a tunnel pointed at the API port, and the build-time public
              webhook base set to the tunnel&apos;s HTTPS origin, so the payload address matches what GitHub can reach.
            </p>
            <DialogActions onCancel={() => p.onClose(false)}>
              <Button onClick={() => void create()} loading={busy} disabled={busy || !p.canCreate || !repo.trim()}>
                Create Webhook
              </Button>
            </DialogActions>
          </>
        )}
      </div>
    </Modal>
  );
}

function PollDialog(p: {
  initialRepo: string;
  initialBranch: string;
  canCreate: boolean;
  save: (repo: string, branch: string, token: string, interval: number) => Promise<unknown>;
  onClose: (saved: boolean) => void;
}) {
  const [repo, setRepo] = useState(p.initialRepo);
  const [branch, setBranch] = useState(p.initialBranch);
  const [interval, setIntervalText] = useState('120');
  const [token, setToken] = useState('');
  const [saving, setSaving] = useState(false);
  const seconds = pollIntervalOf(interval);
  const save = async () => {
    setSaving(true);
    try {
      await p.save(repo, branch, token.trim(), seconds);
      setToken('');
      p.onClose(true);
    } catch (error) {
      window.alert(errorText(error) || 'Failed to enable polling');
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal open onClose={() => p.onClose(false)} title="Add GitHub commit polling">
      <div className="space-y-3 text-sm" data-testid="poll-dialog">
        <p className="text-xs text-[var(--pallox-muted)]">
          Repository must match the GitHub repo you push to. The deploy uses Target Server, Local Project Folder, and options from this page. First save stores the current
          branch tip; later polls deploy only when that SHA changes.
        </p>
        <TextField label="Repository (GitHub URL or owner/repo)" value={repo} onChange={(e) => setRepo(e.target.value)} placeholder="acme/shop or https://github.com/acme/shop" autoFocus />
        <TextField label="Branch" value={branch} onChange={(e) => setBranch(e.target.value)} placeholder="main" />
        <TextField label="Poll interval (seconds)" type="number" min={60} max={3600} value={interval} onChange={(e) => setIntervalText(e.target.value)} />
        <TextField
          label="GitHub personal access token"
          type="password"
          autoComplete="new-password"
          value={token}
          onChange={(e) => setToken(e.target.value)}
          placeholder="ghp_…"
        />
        <DialogActions onCancel={() => p.onClose(false)}>
          <Button onClick={() => void save()} disabled={saving || !p.canCreate || !repo.trim() || !token.trim() || seconds < 60}>
            {saving && <Loader2 size={14} className="animate-spin" />} Enable polling
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}


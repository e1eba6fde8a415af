// "Team server (collaboration)": a local instance pairs with a server Tessaryn by its address and a
// pairing token, pushes the local folder to the server's repository (checking first that the server
// has not moved on since the last exchange), pulls the server's latest through its own backend (which
// keeps a backup), and shows the server's recent commits. The token stays in this card's state and the
// sealed project record: it is sent only to the paired server and to the own backend for a pull.
import { useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { downloadSnapshot, getPairedTeamInfo, getTeamGitHead, getTeamGitLog, pullFromServer, receiveAndCommitOnServer, sameCommit, teamServerUrlProblem } from '../../../api';
import { errorText } from '../../../api/request';
import { gitSourceServerFolder } from '../../../deploy/form';
import type { DeploySettingsState } from '../../../deploy/useDeployForm';
import type { GitWorkingCopy } from '../../../deploy/useGitWorkingCopy';
import { Button } from '../../../widgets/Button';
import { CollapsibleSection } from '../../../widgets/CollapsibleSection';
import { DialogActions } from '../../../widgets/DialogActions';
import { Modal } from '../../../widgets/Modal';
import { TextField } from '../../../widgets/TextField';
import { numericDate } from '../../../widgets/time';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const NO_BRANCH = 'Initialize the Git repository first so Tessaryn can determine the branch.';

interface Commit {
  sha: string;
  short_sha: string;
  message: string;
  author: string;
  date: string;
}

export function TeamServerCard({ settings, git, pusherName }: { settings: DeploySettingsState; git: GitWorkingCopy; pusherName?: string }) {
  const { paired, setPaired, latest } = settings;
  const url = paired.teamServerUrl ?? '';
  const token = paired.teamServerToken ?? '';
  const project = settings.latest.current.project;
  const stored = (project.deployConfig ?? {}) as Rec;
  const workingCopy = gitSourceServerFolder(project, settings.form.projectFolder) ?? '';
  const folder = settings.form.projectFolder.trim();

  const [verify, setVerify] = useState<{ ok: boolean; text: string } | null>(null);
  const [pushMsg, setPushMsg] = useState('');
  const [pushErr, setPushErr] = useState('');
  const [pullErr, setPullErr] = useState('');
  const [busy, setBusy] = useState<'' | 'verify' | 'push' | 'pull'>('');
  const [log, setLog] = useState<Commit[]>([]);
  const [conflict, setConflict] = useState<{ shortCommit: string; message: string } | null>(null);
  const [messageOpen, setMessageOpen] = useState(false);
  const [afterConflict, setAfterConflict] = useState(false);
  const [commitMessage, setCommitMessage] = useState('');

  const projectId = project.id;
  const seen = useRef(projectId);
  useEffect(() => {
    if (seen.current === projectId) return;
    seen.current = projectId;
    setVerify(null);
    setLog([]);
    setPushMsg('');
    setPushErr('');
    setPullErr('');
  }, [projectId]);

  const edit = (change: { teamServerUrl?: string; teamServerToken?: string }) => {
    setPaired(change);
    setVerify(null);
  };

  const saveCommit = async (commit: string) => {
    setPaired({ lastKnownServerCommit: commit });
    await settings.saveForm(latest.current.form);
  };

  const loadLog = async () => {
    const p = latest.current.paired;
    if (!p.teamServerUrl?.trim() || !p.teamServerToken?.trim() || !workingCopy) return;
    const branch = await git.resolveBranch();
    if (!branch) return;
    try {
      const answer = (await getTeamGitLog({ serverBase: p.teamServerUrl, token: p.teamServerToken, project_folder: workingCopy, branch, limit: 8 })) as Rec;
      if (answer?.status === 'ok' && Array.isArray(answer.commits)) setLog(answer.commits as Commit[]);
    } catch {
      /* the log stays */
    }
  };

  const handleVerify = async () => {
    if (!url.trim() || !token.trim()) return setVerify({ ok: false, text: 'Enter server URL and pairing token first.' });
    const problem = teamServerUrlProblem(url);
    if (problem) return setVerify({ ok: false, text: problem });
    setBusy('verify');
    try {
      const info = (await getPairedTeamInfo(url, token.trim())) as Rec;
      setVerify({ ok: true, text: `Connected to "${text(info?.instance_name)}" (v${text(info?.version)}, ${text(info?.mode)})` });
    } catch (error) {
      setVerify({ ok: false, text: errorText(error) || 'Could not connect to server.' });
    } finally {
      setBusy('');
    }
  };

  const handlePush = async () => {
    setPushErr('');
    if (!url.trim() || !token.trim()) return setPushErr('Team server URL and pairing token are required. Configure and Save first.');
    const problem = teamServerUrlProblem(url);
    if (problem) return setPushErr(problem);
    if (!workingCopy) return setPushErr('Server project folder not set. Run "Setup repo on server" first.');
    if (!folder) return setPushErr('Local project folder is required.');
    const branch = await git.resolveBranch();
    if (!branch) return setPushErr(NO_BRANCH);
    const known = (latest.current.paired.lastKnownServerCommit ?? '').trim();
    try {
      const head = (await getTeamGitHead({ serverBase: url, token: token.trim(), project_folder: workingCopy, branch })) as Rec;
      const commit = text(head?.commit);
      if (head?.status === 'ok' && commit && known && !sameCommit(commit, known)) {
        setConflict({ shortCommit: text(head.short_commit) || commit.slice(0, 7), message: text(head.message) });
        setAfterConflict(false);
        return;
      }
    } catch {
      /* a failed head read does not stop the push */
    }
    setCommitMessage('');
    setMessageOpen(true);
  };

  const executePush = async () => {
    setMessageOpen(false);
    setBusy('push');
    setPushMsg('');
    setPushErr('');
    try {
      const branch = await git.resolveBranch();
      if (!branch) return setPushErr(NO_BRANCH);
      const archive = await downloadSnapshot(folder, branch);
      const answer = (await receiveAndCommitOnServer({
        serverBase: url, token: token.trim(), project_folder: workingCopy, branch, commit_message: commitMessage.trim(), pusher_name: pusherName, archive,
      })) as Rec;
      if (answer?.status !== 'ok') return setPushErr(text(answer?.error) || 'Push to server failed.');
      const commit = text(answer.commit);
      setPushMsg(`Pushed${commit ? ` @ ${commit}` : ''} to ${url.trim()}`);
      // The push answers the short id: the head read after it gives the full one to keep.
      let full = '';
      try {
        const head = (await getTeamGitHead({ serverBase: url, token: token.trim(), project_folder: workingCopy, branch })) as Rec;
        if (sameCommit(text(head?.commit), commit)) full = text(head.commit);
      } catch {
        /* the short id is kept */
      }
      if (full || commit) await saveCommit(full || commit);
      await loadLog();
    } catch (error) {
      setPushErr(errorText(error) || 'Push failed.');
    } finally {
      setBusy('');
      setAfterConflict(false);
    }
  };

  const handlePull = async () => {
    setPullErr('');
    if (!url.trim() || !token.trim() || !workingCopy) {
      return setPullErr('Team server URL, token, and server project folder are required. Run "Setup repo" first if the server folder is blank.');
    }
    const problem = teamServerUrlProblem(url);
    if (problem) return setPullErr(problem);
    if (!folder) return setPullErr('Local project folder is required.');
    if (!window.confirm(`This will replace the contents of:\n${folder}\n\nwith the latest from the server.\n\nA backup .tgz will be created next to the folder first. Continue?`)) return;
    setBusy('pull');
    setPushMsg('');
    try {
      const branch = await git.resolveBranch();
      if (!branch) return setPullErr(NO_BRANCH);
      const answer = (await pullFromServer({ local_project_folder: folder, server_base_url: url.trim(), team_token: token.trim(), server_project_folder: workingCopy, branch })) as Rec;
      if (answer?.status !== 'ok') return setPullErr(text(answer?.error) || 'Pull failed.');
      setPushMsg(`Pulled latest from server into ${folder}${text(answer.backup_path) ? ` (backup: ${text(answer.backup_path)})` : ''}`);
      try {
        const head = (await getTeamGitHead({ serverBase: url, token: token.trim(), project_folder: workingCopy, branch })) as Rec;
        if (text(head?.commit)) await saveCommit(text(head.commit));
      } catch {
        /* the last known commit stays */
      }
      await loadLog();
    } catch (error) {
      setPullErr(errorText(error) || 'Pull failed.');
    } finally {
      setBusy('');
    }
  };

  const blank = !url.trim() || !token.trim();
  return (
    <CollapsibleSection
      title="Team server (collaboration)"
      subtitle="Connect this local instance to a server Tessaryn to push/pull code without GitHub"
      defaultOpen
      badge={text(stored.teamServerUrl) ? <span className="rounded-full bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] px-2 py-0.5 text-[10px] font-semibold uppercase">Paired</span> : undefined}
    >
      <div className="space-y-3 text-sm" data-testid="team-server">
        <p className="text-xs text-[var(--pallox-muted)]">
          Enter the URL of your server Tessaryn and a pairing token (server Settings → Team Tokens → Generate). Once connected, <b>Push</b> sends your local files to the
          server repo. <b>Pull</b> replaces your local folder with the server&apos;s latest (backup created automatically).
        </p>
        <TextField label="Server Tessaryn URL" value={url} onChange={(e) => edit({ teamServerUrl: e.target.value })} placeholder="https://tessaryn.example.com:8000" mono />
        <TextField
          label="Pairing token"
          type="password"
          autoComplete="new-password"
          value={token}
          onChange={(e) => edit({ teamServerToken: e.target.value })}
          placeholder="Token from server Tessaryn → Settings → Team Tokens"
          mono
        />
        <div className="space-y-1">
          <p className="text-xs font-semibold">Step 1 — Verify connection</p>
          <Button variant="secondary" className="!px-3 !py-1.5 text-xs" disabled={blank || busy === 'verify'} loading={busy === 'verify'} onClick={() => void handleVerify()}>
            Connect &amp; verify
          </Button>
          {verify && (
            <p className={`text-xs ${verify.ok ? 'text-[#16a34a] dark:text-[#57d68d]' : 'text-red-500'}`} data-testid="team-verify">
              {`${verify.ok ? '✓' : '✗'} ${verify.text}`}
            </p>
          )}
        </div>
        <div className="space-y-1">
          <p className="text-xs font-semibold">Step 2 — Sync code</p>
          <div className="flex flex-wrap gap-2">
            <Button className="!px-3 !py-1.5 text-xs" title="Package local files and push to server bare repo" disabled={blank || !workingCopy || !folder || !!busy} loading={busy === 'push'} onClick={() => void handlePush()}>
              Push to server
            </Button>
            <Button variant="secondary" className="!px-3 !py-1.5 text-xs" title="Replace local folder with server's latest (auto-backup first)" disabled={blank || !workingCopy || !folder || !!busy} loading={busy === 'pull'} onClick={() => void handlePull()}>
              Pull from server
            </Button>
            <Button variant="ghost" className="!px-3 !py-1.5 text-xs" title="Show recent commits on the server" disabled={blank || !workingCopy} onClick={() => void loadLog()}>
              View log
            </Button>
          </div>
        </div>
        <p className="text-xs text-[var(--pallox-muted)] font-mono break-all">
          {workingCopy ? `Server folder: ${workingCopy}` : 'Server project folder not set. On the server Tessaryn, go to Deploy → Setup repo, or SSH bootstrap first.'}
        </p>
        {pushMsg && <p className="text-xs text-[#16a34a] dark:text-[#57d68d] break-all" data-testid="team-message">{pushMsg}</p>}
        {pushErr && <p className="text-xs text-red-500" role="alert" data-testid="team-push-error">{pushErr}</p>}
        {pullErr && <p className="text-xs text-red-500" role="alert" data-testid="team-pull-error">{pullErr}</p>}
        {log.length > 0 && (
          <div data-testid="team-log">
            <p className="text-xs font-semibold">Server commit history</p>
            <ul className="mt-1 space-y-1">
              {log.map((c) => (
                <li key={c.sha || c.short_sha} className="text-xs">
                  <span className="font-mono text-[var(--pallox-muted)]">{c.short_sha}</span> {c.message}
                  <span className="block text-[11px] text-[var(--pallox-muted)]">{`${c.author} · ${numericDate(c.date)}`}</span>
                </li>
              ))}
            </ul>
          </div>
        )}
        <p className="text-[11px] text-[var(--pallox-muted)]">Save deploy settings after verifying to persist the URL and token for this project.</p>
      </div>

      <Modal open={!!conflict} onClose={() => setConflict(null)} title="Server has unpulled changes">
        {conflict && (
          <div className="space-y-3 text-sm" data-testid="team-conflict">
            <p>The server has commits you haven&apos;t pulled yet.</p>
            <p className="font-mono text-xs">{`${conflict.shortCommit}${conflict.message ? ` · "${conflict.message}"` : ''}`}</p>
            <p className="text-xs text-[var(--pallox-muted)]">Pushing now will overwrite those changes on the server. Pull first to merge, or push anyway to override.</p>
            <DialogActions onCancel={() => setConflict(null)}>
              <Button
                variant="secondary"
                onClick={() =>
                  void handlePull().finally(() => {
                    setConflict(null);
                  })
                }
              >
                Pull first
              </Button>
              <Button
                variant="danger"
                onClick={() => {
                  setConflict(null);
                  setAfterConflict(true);
                  setCommitMessage('');
                  setMessageOpen(true);
                }}
              >
                Push anyway
              </Button>
            </DialogActions>
          </div>
        )}
      </Modal>

      <Modal open={messageOpen} onClose={() => setMessageOpen(false)} title={afterConflict ? 'Push anyway — commit message' : 'Push to server'}>
        <div className="space-y-3 text-sm" data-testid="team-message-dialog">
          {afterConflict && <p className="text-xs text-red-500">This push will overwrite server changes.</p>}
          <TextField
            label="Commit message (optional)"
            value={commitMessage}
            onChange={(e) => setCommitMessage(e.target.value)}
            placeholder="Describe your changes…"
            autoFocus
            onKeyDown={(e) => {
              if (e.key === 'Enter') void executePush();
            }}
          />
          <DialogActions onCancel={() => setMessageOpen(false)}>
            <Button onClick={() => void executePush()}>{busy === 'push' ? <Loader2 size={14} className="animate-spin" /> : null}Push</Button>
          </DialogActions>
        </div>
      </Modal>
    </CollapsibleSection>
  );
}

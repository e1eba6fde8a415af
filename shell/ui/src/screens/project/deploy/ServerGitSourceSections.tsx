// The Git source sections of the Deploy screen: the Git setup wizard, the clone card, "Bootstrap & sync
// on server", and on a server instance the repository made without SSH and the suggested order.
import type { ServerGitSource } from '../../../deploy/useServerGitSource';
import type { Project } from '../../../state/projects';
import { Button } from '../../../widgets/Button';
import { Card } from '../../../widgets/Card';
import { CollapsibleSection } from '../../../widgets/CollapsibleSection';
import { ErrorLine } from '../../../widgets/ErrorLine';
import { connectionHasCredentials, type SavedConnection } from '../../../widgets/util';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

const READY = <span className="rounded-full bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d] px-2 py-0.5 text-[10px] font-semibold uppercase">Ready</span>;

function Lines({ line, error }: { line: string; error: string }) {
  if (!line && !error) return null;
  return (
    <div className="space-y-1 text-xs" data-testid="server-source-lines">
      {line && <p className="font-mono whitespace-pre-wrap text-[#16a34a] dark:text-[#57d68d]">{line}</p>}
      <ErrorLine text={error} className="text-red-500 whitespace-pre-wrap" />
    </div>
  );
}

export interface SectionsProps {
  project: Project;
  source: ServerGitSource;
  connection?: SavedConnection;
  hasConnections: boolean;
  folder: string;
  gitMode: boolean;
  localInstance: boolean;
  line: string;
  error: string;
}

export function GitWizardCard({ project, source, connection, folder, gitMode, line, error }: SectionsProps) {
  const ready = (project.deployConfig as Rec | undefined)?.gitSourceReady === true;
  const off = !connection || !folder.trim() || source.loading;
  return (
    <Card className="p-5 space-y-3 text-sm" data-testid="git-wizard">
      <div className="flex items-center gap-2">
        <h2 className="font-semibold flex-1">Git setup wizard</h2>
        {gitMode && <span className="rounded-full bg-sky-500/15 text-sky-600 dark:text-sky-400 px-2 py-0.5 text-[10px] font-semibold uppercase">Git mode</span>}
      </div>
      <p className="text-xs text-[var(--pallox-muted)]">Convert or finish this project&apos;s Git Source setup by choosing which copy has the latest correct files.</p>
      <ol className="list-decimal pl-5 text-xs text-[var(--pallox-muted)] space-y-0.5">
        <li>Choose the copy that already has the latest files.</li>
        <li>If the local folder is latest, let Tessaryn create or sync the server repo first.</li>
        <li>Only after the repository is ready should Auto-pull be used.</li>
      </ol>
      <div className="grid grid-cols-1 sm:grid-cols-2 gap-3">
        <div>
          <Button className="w-full text-xs" disabled={off} loading={source.loading} title="Use this computer's folder as the source of truth and create/sync the server Git repo" onClick={() => void source.useLocalLatest()}>
            Local folder is latest
          </Button>
          <p className="mt-1 text-[11px] text-[var(--pallox-muted)]">Initialize Git if needed, create the server repo, push this folder, and sync the server copy.</p>
        </div>
        <div>
          <Button variant="secondary" className="w-full text-xs" disabled={off} title="Clone the selected server's repository into the configured local folder" onClick={() => void source.useServerLatest()}>
            Server repo is latest
          </Button>
          <p className="mt-1 text-[11px] text-[var(--pallox-muted)]">Clone the shared repository into an empty local folder, then save and turn on auto-pull later if needed.</p>
        </div>
      </div>
      <p className="text-xs">
        {!connection || !folder.trim()
          ? 'Select a server and enter the project folder before running the wizard.'
          : ready
            ? 'Repository is ready. You can now use Pull, Commit & push, or enable Auto-pull.'
            : 'The repository is not initialized yet. Use one of the two wizard choices above, then Save.'}
      </p>
      <Lines line={line} error={error} />
    </Card>
  );
}

export function CloneCard({ source, connection, folder, line, error }: SectionsProps) {
  const credentials = connectionHasCredentials(connection);
  const title = !folder.trim() ? 'Enter a local project folder first' : !credentials ? 'Add SSH credentials to the selected server first' : 'Clone the shared repository from the selected server';
  return (
    <Card className="p-5 space-y-3 text-sm" data-testid="clone-card">
      <h2 className="font-semibold">Clone Project from Server</h2>
      <p className="text-xs text-[var(--pallox-muted)]">This folder is empty or not initialized. Pull the entire repository from the selected server to get started.</p>
      {connection && !credentials && (
        <p className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-2 text-xs text-amber-700 dark:text-amber-300" data-testid="clone-no-credentials">
          The selected server has no SSH password or private key saved. Open Servers, edit this server, add credentials, test SSH, then save.
        </p>
      )}
      <Button disabled={!connection || !folder.trim() || !credentials || source.loading} loading={source.loading} title={title} onClick={() => void source.clone()}>
        Clone Project from Server
      </Button>
      <Lines line={line} error={error} />
    </Card>
  );
}

export function BootstrapSection({ project, source, connection, folder, line, error }: SectionsProps) {
  const ready = (project.deployConfig as Rec | undefined)?.gitSourceReady === true;
  const repo = (text(project.slug) || text(project.name) || 'app').trim();
  return (
    <CollapsibleSection title="Bootstrap & sync on server" subtitle="Rarely needed once the bare repo exists—use Sync before deploy when commits landed on origin" defaultOpen badge={ready ? READY : undefined}>
      <div className="space-y-3" data-testid="bootstrap-section">
        <div className="flex flex-wrap gap-2">
          <Button variant="secondary" className="text-xs" disabled={!connection || source.loading} loading={source.loading} title={`Create /srv/git/${repo}.git and /opt/projects/${repo} on selected server`} onClick={() => void source.runSetup()}>
            {ready ? 'Re-run server setup' : 'Setup repo on server'}
          </Button>
          <Button variant="secondary" className="text-xs" disabled={!connection || !folder.trim() || source.syncing} loading={source.syncing} title="Pull latest commit from origin into this server working copy" onClick={() => void source.syncServerCopy()}>
            Sync server copy (manual)
          </Button>
        </div>
        <Lines line={line} error={error} />
      </div>
    </CollapsibleSection>
  );
}

export function InitHereSection({ project, source }: SectionsProps) {
  const config = (project.deployConfig ?? {}) as Rec;
  const ready = config.gitSourceReady === true;
  return (
    <CollapsibleSection title="Initialize repo (no SSH needed)" subtitle="Create the bare repo and working copy directly on this server" defaultOpen={!ready} badge={ready ? READY : undefined}>
      <div className="space-y-3 text-sm" data-testid="init-here">
        <p className="text-xs text-[var(--pallox-muted)]">
          Since this Tessaryn is already running on the server, it can create the git repo locally — no SSH keys or credentials needed. Use this instead of (or after) the SSH
          Bootstrap section above.
        </p>
        <Button className="text-xs" disabled={source.initBusy} loading={source.initBusy} onClick={() => void source.initHere()}>
          {ready ? 'Re-initialize repo' : 'Initialize repo on this server'}
        </Button>
        {source.initMessage && <p className="font-mono text-xs text-[#16a34a] dark:text-[#57d68d]">{source.initMessage}</p>}
        <ErrorLine text={source.initError} className="text-xs text-red-500" />
        {text(config.gitSourceBareRepoPath) && (
          <p className="font-mono text-xs text-[var(--pallox-muted)] break-all">
            {`Bare repo: ${text(config.gitSourceBareRepoPath)}${text(config.gitSourceCloneUrl) ? ` · SSH clone URL: ${text(config.gitSourceCloneUrl)}` : ''}`}
          </p>
        )}
      </div>
    </CollapsibleSection>
  );
}

export function SuggestedOrder() {
  return (
    <details className="rounded-xl border border-[var(--pallox-border)] p-4 text-xs" data-testid="suggested-order">
      <summary className="cursor-pointer font-semibold">Server Tessaryn · Git Source — suggested order</summary>
      <ol className="mt-2 list-decimal pl-5 space-y-1">
        <li>
          Trust SSH keys for Tessaryn’s backend.{' '}
          <span className="text-[var(--pallox-muted)]">
            Add the deploy host key to known_hosts for the Unix user that runs the Tessaryn process (not necessarily your laptop). Servers → Test SSH uses the same check.
          </span>
        </li>
        <li>Deploy mode → Git and choose server above.</li>
        <li>Bootstrap &amp; sync → Setup repo on server (once creates bare repo + /opt/projects/…).</li>
        <li>Toolbar → Save (persist folder/domain/settings).</li>
        <li>Land code on the checkout: laptop git push or Bridge / upload, then Sync server copy before deploy when needed.</li>
        <li>Deploy.</li>
      </ol>
      <p className="mt-2 italic text-[var(--pallox-muted)]">Note: GitHub polling is intentionally off on server-hosted Tessaryn — use webhook or outbound Git elsewhere; stray 403s are avoided now.</p>
    </details>
  );
}
